/*
 * Finds /bin/sh and turns a session's prompt into a "/bin/sh -c" command with all three standard
 * streams piped.
 */
#include "adapters/shell_kimi.hpp"

#include <system_error>

#include "core/text.hpp"

namespace velmora::adapters {

AdapterDetection ShellAdapter::detect_at(const std::filesystem::path& sh) {
    // With an error code, a failed lookup counts as not found instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(sh, ec)) return AdapterDetection::unavailable("/bin/sh not found");
    return AdapterDetection::found(sh.string());
}

boost::asio::awaitable<AdapterDetection> ShellAdapter::detect() const { co_return detect_at("/bin/sh"); }

core::Result<CommandSpec> ShellAdapter::build_command(const SessionContext& ctx) const {
    if (core::trim_unicode(ctx.prompt).empty()) return core::fail("shell adapter requires a non-empty prompt");
    CommandSpec cmd("/bin/sh");
    // After "-c" and the script, sh takes the first extra argument as $0 and the next as $1.
    cmd.arg("-c").arg(ctx.prompt).args(ctx.extra_args);
    cmd.cwd(ctx.cwd);
    cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    for (const auto& [k, v] : ctx.env) cmd.env(k, v);
    return cmd;
}

}  // namespace velmora::adapters
