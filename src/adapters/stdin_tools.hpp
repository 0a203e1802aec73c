#pragma once
// Tools that need nothing beyond the shared detection and the stdin launch command.
#include "adapters/profile.hpp"

namespace velmora::adapters {

// A built-in kind: its profile gives kind, name, capabilities and the stdin rule. Unless the tool says
// otherwise it is detected through the scan and launched by the shared stdin command.
class StdinToolAdapter : public RuntimeAdapter {
public:
    explicit StdinToolAdapter(std::string_view kind);
    std::string_view kind() const override { return k_.kind; }
    std::string_view display_name() const override { return k_.display_name; }
    std::vector<std::string> capabilities() const override { return {k_.capabilities.begin(), k_.capabilities.end()}; }
    boost::asio::awaitable<AdapterDetection> detect() const override;
    core::Result<CommandSpec> build_command(const SessionContext& ctx) const override;
    bool feeds_prompt_via_stdin() const override { return k_.feeds_prompt_via_stdin; }

private:
    const ToolProfile& k_;
};

class HermesAdapter final : public StdinToolAdapter {
public:
    HermesAdapter() : StdinToolAdapter("hermes") {}
};

class OpenClawAdapter final : public StdinToolAdapter {
public:
    OpenClawAdapter() : StdinToolAdapter("openclaw") {}
};

}  // namespace velmora::adapters
