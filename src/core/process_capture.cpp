/*
 * Runs a child process to its end while keeping the last part of its stdout and stderr. Two sides
 * run at once: one feeds stdin and drains both outputs into tail buffers, the other waits for the
 * exit, kills the process group at the deadline and then allows a short grace. Whichever side ends
 * first cancels the other, so the exit status and the timeout flag live in the calling coroutine,
 * where they outlast that cancellation. The blocking variant drives the same coroutine on a
 * private io_context.
 */
#include "core/process_capture.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

namespace velmora::core {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// ---------------------------------------------------------------------------------------------------
// run_capture

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kExitGrace = 200ms;
// Both the size of one read and the least excess that Tail lets build up before it trims.
constexpr size_t kReadChunk = 64 * 1024;

// Keeps the last max bytes of what is appended.
class Tail {
public:
    explicit Tail(size_t max) : max_(max) {}

    // The buffer may hold more than max_ between calls: with max_ 1000 it is cut back only once it
    // reaches 66536 bytes, with 1 MiB once it reaches 2 MiB.
    void append(const char* data, size_t n) {
        buf_.append(data, n);
        // Trim only once the excess is as large as what is kept, so that long output is not moved on
        // every read.
        if (buf_.size() > max_ && buf_.size() - max_ >= std::max(max_, kReadChunk)) trim();
    }

    // Call this before truncated(): 1500 bytes with max_ 1000 stay uncut until this trim, which is
    // what sets the flag.
    std::string take() {
        trim();
        return std::move(buf_);
    }
    bool truncated() const { return truncated_; }

private:
    void trim() {
        if (buf_.size() <= max_) return;
        buf_.erase(0, buf_.size() - max_);
        truncated_ = true;
    }

    std::string buf_;
    size_t max_;
    bool truncated_ = false;
};

// Reads to the end of the stream (or its error, or cancellation).
awaitable<void> pump(Child::Stream& stream, Tail& tail) {
    std::vector<char> buf(kReadChunk);
    for (;;) {
        // The error comes back as a value, so end of file on one stream does not throw and make &&
        // cancel the other pump.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        // Append before looking at ec, so that bytes delivered together with an error are kept.
        if (n > 0) tail.append(buf.data(), n);
        if (ec) co_return;
    }
}

// Writes the text and closes the stream; a child that does not read it is not an error.
awaitable<void> feed(Child::Stream& stream, const std::string& text) {
    co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    stream.close(ignored);
}

// All streams are served concurrently; taken one after another, a child blocked on a full stderr
// pipe would never reach the end of its stdout.
awaitable<void> transfer(Child::Stream* in, const std::string* input, Child::Stream& out, Child::Stream& err,
                         Tail& out_tail, Tail& err_tail) {
    if (in != nullptr)
        co_await (pump(out, out_tail) && pump(err, err_tail) && feed(*in, *input));
    else
        co_await (pump(out, out_tail) && pump(err, err_tail));
}

// The exit status; past the deadline the whole group is killed first.
awaitable<ExitStatus> supervise(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline,
                                bool& timed_out) {
    if (deadline) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        // The first to finish cancels the other. Index 0 is the exit; otherwise the deadline has
        // passed and the wait is started again below, after the kill, to collect the status.
        auto first = co_await (child.wait() || timer.async_wait(use_awaitable));
        if (first.index() == 0) co_return std::get<0>(first);
        timed_out = true;
        if (auto r = child.kill_group(SIGKILL); !r) spdlog::warn("process: {}", r.error().full());
    }
    co_return co_await child.wait();
}

awaitable<void> exit_then_grace(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline,
                                bool& timed_out, std::optional<ExitStatus>& status) {
    // Stored before the grace starts, so the status survives if the streams end and cancel the
    // timer.
    status = co_await supervise(child, deadline, timed_out);
    asio::steady_timer grace(co_await asio::this_coro::executor, kExitGrace);
    co_await grace.async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace

awaitable<Result<Captured>> run_capture(asio::any_io_executor ex, Command cmd, CaptureOptions opts) {
    cmd.stdin_mode(opts.input ? Stdio::pipe : Stdio::null).stdout_mode(Stdio::pipe).stderr_mode(Stdio::pipe);
    auto spawned = spawn(ex, cmd);
    if (!spawned) co_return std::unexpected(std::move(spawned).error());
    Child child = std::move(*spawned);
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();

    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A fixed point in time, not a duration, so a second supervise call does not restart the
    // limit.
    if (opts.time_limit) deadline = std::chrono::steady_clock::now() + *opts.time_limit;
    Tail out_tail(opts.max_bytes), err_tail(opts.max_bytes);
    bool timed_out = false;
    // Still empty after the transfer if both streams closed before the exit was seen.
    std::optional<ExitStatus> status;

    // Reading ends at the end of both streams, or a grace after the exit, whichever comes first.
    co_await (transfer(in ? &*in : nullptr, opts.input ? &*opts.input : nullptr, *out, *err, out_tail, err_tail) ||
              exit_then_grace(child, deadline, timed_out, status));
    // The streams may end before the child does.
    if (!status) status = co_await supervise(child, deadline, timed_out);

    Captured c;
    c.status = *status;
    c.out = out_tail.take();
    c.err = err_tail.take();
    c.out_truncated = out_tail.truncated();
    c.err_truncated = err_tail.truncated();
    c.timed_out = timed_out;
    co_return c;
}

Result<Captured> run_capture_blocking(Command cmd, CaptureOptions opts) {
    asio::io_context ctx(1);
    // Copied first because cmd is moved into the coroutine, while the error messages still need
    // the name.
    std::string program = cmd.program();
    std::optional<Result<Captured>> result;
    asio::co_spawn(ctx, run_capture(ctx.get_executor(), std::move(cmd), std::move(opts)),
                   [&result, &program](std::exception_ptr e, Result<Captured> r) {
                       if (!e) {
                           result = std::move(r);
                           return;
                       }
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           result = failf("running {}: {}", program, x.what());
                       } catch (...) {
                           result = failf("running {}: unknown error", program);
                       }
                   });
    // Returns once the coroutine has completed and no work is left, so the handler's references to
    // result and program stay valid throughout.
    ctx.run();
    if (!result) return failf("running {}: did not finish", program);
    return std::move(*result);
}

}  // namespace velmora::core
