/*
 * Turns a user's runtime record into something that can be detected and launched, merging its
 * settings with those of the session. The args_only flag decides how the prompt travels, so the
 * capabilities, the command line and feeds_prompt_via_stdin must agree on it.
 */
#include "adapters/custom_cli.hpp"

#include <system_error>

namespace velmora::adapters {

CustomCliLaunch launch_of(const discovery::CustomCliConfig& c) {
    // Filled by position, so the order must match the fields of CustomCliLaunch.
    return {c.kind, c.name, c.command, c.args, c.working_dir, c.env,
            c.input_mode == discovery::CustomInputMode::ArgsOnly};
}

std::vector<std::string> CustomCliAdapter::capabilities() const {
    if (l_.args_only) return {"stream"};
    return {"stream", "stdin"};
}

AdapterDetection CustomCliAdapter::detect_now() const {
    // Only a bare name is searched on PATH; "./tool" has a slash but is not absolute, so it is
    // reported unavailable.
    if (l_.command.find('/') == std::string::npos) {
        if (auto p = core::find_executable(l_.command)) return AdapterDetection::found(p->string());
    }
    std::filesystem::path p(l_.command);
    std::error_code ec;
    if (p.is_absolute() && std::filesystem::is_regular_file(p, ec)) return AdapterDetection::found(p.string());
    return AdapterDetection::unavailable(fmt::format("command {} not found on PATH", l_.command));
}

boost::asio::awaitable<AdapterDetection> CustomCliAdapter::detect() const { co_return detect_now(); }

core::Result<CommandSpec> CustomCliAdapter::build_command(const SessionContext& ctx) const {
    CommandSpec cmd(l_.command);
    cmd.args(l_.args).args(ctx.extra_args);
    // Added after the configured and session arguments, so the prompt comes last.
    if (l_.args_only && !ctx.prompt.empty()) cmd.arg(ctx.prompt);
    cmd.cwd(l_.working_dir ? std::filesystem::path(*l_.working_dir) : ctx.cwd);
    cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    for (const auto& [k, v] : l_.env) cmd.env(k, v);
    for (const auto& [k, v] : ctx.env) cmd.env(k, v);
    return cmd;
}

}  // namespace velmora::adapters
