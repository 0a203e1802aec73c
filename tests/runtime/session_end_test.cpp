// How a piped session ends: output that never ends a line, and the terminal event after all that
// the child wrote.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "model/event_rules.hpp"
#include "runtime/manager_fixture.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::SessionEvent;

// ---- This process's memory ----

// Starts a new measure of this process's peak resident memory.
bool reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return f.good();
}

// The peak resident memory since the reset, in bytes.
size_t peak_rss() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// The last line of the events file is a terminal event (looked up without reading the whole file).
bool ends_with_terminal(const fs::path& log) {
    std::ifstream f(log, std::ios::binary | std::ios::ate);
    if (!f) return false;
    const auto size = static_cast<size_t>(f.tellg());
    const size_t tail = std::min<size_t>(size, 4096);
    std::string text(tail, '\0');
    f.seekg(static_cast<std::streamoff>(size - tail));
    f.read(text.data(), static_cast<std::streamsize>(tail));
    if (text.empty() || text.back() != '\n') return false;
    text.pop_back();
    const size_t nl = text.rfind('\n');
    if (nl == std::string::npos && tail < size) return false;
    auto ev = model::read_event(nl == std::string::npos ? text : text.substr(nl + 1));
    return ev && (ev->type_name() == "completed" || ev->type_name() == "failed" || ev->type_name() == "stopped");
}

// ---- Output that never ends a line ----

TEST_F(ManagerTest, OutputWithoutLineFeedsComesInPiecesInBoundedMemory) {
    constexpr size_t kTotal = 200u * 1024 * 1024;
    const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto m = make();
    ASSERT_TRUE(reset_peak_rss());
    auto s = run(m->start_session(shell(fmt::format("yes {} | tr -d '\\n' | head -c {}", pattern, kTotal), ws()),
                                  nullptr));
    ASSERT_TRUE(s) << s.error().full();
    const auto log = base / "runtime_sessions" / s->id / "events.jsonl";
    ASSERT_TRUE(eventually([&] { return !m->live_handle(s->id) && ends_with_terminal(log); }, 110s));
    const size_t peak = peak_rss();
    std::printf("peak resident memory for %zu bytes without a line feed: %.1f MiB\n", kTotal, peak / 1048576.0);

    // Every byte, in order, in pieces of the cap; the terminal event last.
    std::ifstream in(log);
    size_t offset = 0, pieces = 0, mismatches = 0;
    std::vector<std::string> types;
    for (std::string line; std::getline(in, line);) {
        auto ev = model::read_event(line);
        ASSERT_TRUE(ev) << ev.error().full();
        if (types.empty() || types.back() != ev->type_name()) types.emplace_back(ev->type_name());
        auto* out = std::get_if<model::Stdout>(&ev->kinds());
        if (!out) continue;
        EXPECT_LE(out->line.size(), model::kLineCap);
        for (size_t i = 0; i < out->line.size(); ++i)
            if (out->line[i] != pattern[(offset + i) % pattern.size()]) ++mismatches;
        offset += out->line.size();
        ++pieces;
    }
    EXPECT_EQ(offset, kTotal);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(pieces, kTotal / model::kLineCap);
    EXPECT_EQ(types, (std::vector<std::string>{"session_started", "stdout", "completed"}));
    EXPECT_LT(peak, 100u * 1024 * 1024) << "peak resident memory " << peak;
}

// Holds up one output line longer than a grandchild holding a pipe would be waited for.
class SlowLine : public model::SessionEventSink {
public:
    explicit SlowLine(std::string line) : line_(std::move(line)) {}
    asio::awaitable<void> handle(const SessionEvent& e) override {
        auto* out = std::get_if<model::Stdout>(&e.kinds());
        if (out && out->line == line_) co_await core::sleep_for(3s);
    }

private:
    std::string line_;
};

TEST_F(ManagerTest, TerminalEventFollowsAllTheChildWroteHoweverLongEmittingTakes) {
    // A line held up while the child goes on and ends; the last piece, without a line feed, held up
    // after the pipe has ended.
    auto m = make();
    std::vector<std::string> ids;
    for (std::string slow : {"a", "rest"}) {
        auto s = run(m->start_session_with_sink(shell("echo a; sleep 0.2; echo b; printf rest", ws()), nullptr,
                                                std::make_shared<SlowLine>(slow)));
        ASSERT_TRUE(s) << s.error().full();
        ids.push_back(s->id);
    }
    for (auto& id : ids) {
        auto evs = finished_events(*m, id);
        std::vector<std::string_view> types;
        for (auto& e : evs) types.push_back(e.type_name());
        EXPECT_EQ(types, (std::vector<std::string_view>{"session_started", "stdout", "stdout", "stdout", "completed"}));
        EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"a", "b", "rest"}));
    }
}

}  // namespace
}  // namespace velmora::runtime
