#include "adapters/one_shot.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::adapters {

core::Result<std::string> flatten_turn_input(const std::vector<model::TurnInputItem>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back('\n');
        const auto& it = items[i];
        if (it.type == model::TurnInputItem::Type::InputText)
            out += it.text;
        else
            out += fmt::format("[image: {}]", it.text);
    }
    if (core::trim_unicode(out).empty()) return core::fail("empty turn input");
    return out;
}

boost::asio::awaitable<core::Result<void>> spawn_cli_oneshot(std::string program, std::vector<std::string> args,
                                                             std::string label,
                                                             std::optional<std::filesystem::path> cwd,
                                                             std::chrono::milliseconds limit, Confine confine) {
    // A name that PATH lacks is the system's not-found error, as a failed exec would report it.
    if (program.find('/') == std::string::npos && !core::find_executable(program))
        co_return core::failf("{}: spawn `{}`: {}", label, program, std::strerror(ENOENT));
    core::Command cmd(program);
    cmd.args(args);
    if (cwd) cmd.cwd(*cwd);
    if (confine) {
        // Never outside the sandbox it asks for.
        if (auto boxed = confine(cmd); !boxed)
            co_return core::failf("{}: the sandbox of the session that worked in this folder: {}", label,
                                  boxed.error().full());
    }
    // Its own session: no terminal to read from, and the time limit kills the whole group.
    cmd.new_session(true);
    core::CaptureOptions opts;
    opts.time_limit = limit;
    opts.max_bytes = 256 * 1024;
    auto ex = co_await boost::asio::this_coro::executor;
    auto ran = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
    if (!ran) co_return core::failf("{}: spawn `{}`: {}", label, program, ran.error().root());
    if (ran->timed_out)
        co_return core::failf("{}: `{}` did not finish within {}s", label, program,
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    if (ran->status.success()) co_return core::Result<void>{};
    // A child killed by a signal has no code of its own; -1 keeps the message's shape.
    int code = ran->status.code().value_or(-1);
    co_return core::failf("{}: `{}` exited {}: {}", label, program, code,
                          core::trim_unicode(core::utf8_lossy(ran->err)));
}

}  // namespace velmora::adapters
