#pragma once
// What the process tests share: running a coroutine to its end, looking at processes from outside, and
// small scripts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/process.hpp"

namespace velmora::core::process_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::use_awaitable;

// Only a guard against hangs: every test here normally finishes in well under a second.
inline constexpr auto kHangGuard = 30s;

template <class T>
inline T run_until_done(asio::io_context& ctx, asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
    });
    ctx.restart();
    ctx.run_for(kHangGuard);
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("did not finish within the hang guard");
    return std::move(*result);
}

// Gone, or dead and waiting for its parent (an orphan's zombie is init's to reap, not ours).
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Our child has been reaped by someone (checked without reaping it ourselves).
inline bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

inline Command sh(std::string script) {
    Command cmd("/bin/sh");
    cmd.args({"-c"}).arg(std::move(script));
    return cmd;
}

inline asio::awaitable<std::string> read_all(Child::Stream stream) {
    std::string data;
    co_await asio::async_read(stream, asio::dynamic_buffer(data), asio::as_tuple(use_awaitable));
    co_return data;
}

inline asio::awaitable<std::string> read_line(Child::Stream* stream) {
    std::string data;
    auto [ec, n] =
        co_await asio::async_read_until(*stream, asio::dynamic_buffer(data), '\n', asio::as_tuple(use_awaitable));
    co_return data.substr(0, n);
}

struct Outcome {
    pid_t pid = -1;
    std::string out;
    ExitStatus status;
};

// Reads stdout (when piped) to its end and waits for the exit.
inline asio::awaitable<Outcome> finish(Child child) {
    Outcome o;
    o.pid = child.pid();
    if (auto out = child.take_stdout()) o.out = co_await read_all(std::move(*out));
    o.status = co_await child.wait();
    co_return o;
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

inline constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
inline constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;

class ProcessTest : public ::testing::Test {
protected:
    asio::io_context ctx;
};

}  // namespace velmora::core::process_test
