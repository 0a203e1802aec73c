#pragma once
// A user-defined runtime as an adapter: the configured program, arguments, working folder and
// environment, with the prompt on standard input or as the last argument.
#include "adapters/adapter.hpp"
#include "discovery/custom_config.hpp"

namespace velmora::adapters {

// What the adapter reads of a custom runtime's record.
struct CustomCliLaunch {
    std::string kind;  // "custom:" + slug
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> working_dir;
    std::map<std::string, std::string> env;
    bool args_only = false;  // input_mode "args_only": the prompt is the last argument
};

CustomCliLaunch launch_of(const discovery::CustomCliConfig& c);

class CustomCliAdapter final : public RuntimeAdapter {
public:
    explicit CustomCliAdapter(CustomCliLaunch launch) : l_(std::move(launch)) {}

    std::string_view kind() const override { return l_.kind; }
    std::string_view display_name() const override { return l_.name; }
    std::vector<std::string> capabilities() const override;
    bool is_custom() const override { return true; }
    // On PATH, else an absolute path of a regular file, else "command {} not found on PATH".
    boost::asio::awaitable<AdapterDetection> detect() const override;
    AdapterDetection detect_now() const;
    core::Result<CommandSpec> build_command(const SessionContext& ctx) const override;
    bool feeds_prompt_via_stdin() const override { return !l_.args_only; }

    const CustomCliLaunch& launch() const { return l_; }

private:
    CustomCliLaunch l_;
};

}  // namespace velmora::adapters
