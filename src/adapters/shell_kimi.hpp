#pragma once
// The shell runtime (the prompt is a /bin/sh script) and the Kimi command-line tool.
#include "adapters/adapter.hpp"

namespace velmora::adapters {

class ShellAdapter final : public RuntimeAdapter {
public:
    std::string_view kind() const override { return "shell"; }
    std::string_view display_name() const override { return "Shell"; }
    std::vector<std::string> capabilities() const override { return {"stream", "stdin"}; }
    // Available with "/bin/sh" when the file exists, else "/bin/sh not found".
    boost::asio::awaitable<AdapterDetection> detect() const override;
    // "/bin/sh" "-c" prompt extra_args...; every env entry, VELMORA_RUNTIME_BIN included. A blank
    // prompt fails with "shell adapter requires a non-empty prompt".
    core::Result<CommandSpec> build_command(const SessionContext& ctx) const override;
    bool feeds_prompt_via_stdin() const override { return false; }

    // The file detect looks at; a test points it elsewhere.
    static AdapterDetection detect_at(const std::filesystem::path& sh);
};

class KimiAdapter final : public RuntimeAdapter {
public:
    std::string_view kind() const override { return "kimi"; }
    std::string_view display_name() const override { return "Kimi ACP"; }
    std::vector<std::string> capabilities() const override { return {"stream", "stdin", "interactive"}; }
    boost::asio::awaitable<AdapterDetection> detect() const override;
    core::Result<CommandSpec> build_command(const SessionContext& ctx) const override;
    bool feeds_prompt_via_stdin() const override { return true; }
};

}  // namespace velmora::adapters
