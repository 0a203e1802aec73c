// How a piped session ends: output that never ends a line, the terminal event after all that the
// child wrote, and stops that leave nothing of the session running.
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/process_table.hpp"
#include "model/event_rules.hpp"
#include "runtime/manager_fixture.hpp"
#include "runtime/session_end.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::SessionEvent;

// ---- This process's memory and other processes ----

// Starts a new measure of this process's peak resident memory.
bool reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return f.good();
}

// One memory field of this process ("VmHWM:", the peak since the reset; "VmRSS:", now), in bytes.
size_t resident(std::string_view field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(field)) return std::stoul(line.substr(field.size())) * 1024;
    return 0;
}

// The processes of a process group that still run (zombies waiting for their reaper do not).
std::vector<pid_t> survivors(pid_t group) {
    std::vector<pid_t> out;
    for (const auto& p : core::process_table())
        if (p.pgrp == group && p.state != 'Z') out.push_back(p.pid);
    return out;
}

std::optional<pid_t> pid_in(const fs::path& file) {
    std::ifstream f(file);
    long pid = 0;
    if (!(f >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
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
    return ev && ev->is_terminal();
}

// ---- Output that never ends a line ----

TEST_F(ManagerTest, OutputWithoutLineFeedsComesInPiecesInBoundedMemory) {
#ifndef __SANITIZE_ADDRESS__
    constexpr size_t kTotal = 200u * 1024 * 1024;
#else
    // The memory bound is the plain build's alone (below); the sanitized build checks the road's lifetimes on
    // less output, so that a busy two-core machine stays inside the test's time.
    constexpr size_t kTotal = 32u * 1024 * 1024;
#endif
    const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto m = make();
    ASSERT_TRUE(reset_peak_rss());
    // What the tests before this one left resident in the same process is not this session's.
    const size_t before = resident("VmRSS:");
    auto s = run(m->start_session(shell(fmt::format("yes {} | tr -d '\\n' | head -c {}", pattern, kTotal), ws()),
                                  nullptr));
    ASSERT_TRUE(s) << s.error().full();
    const auto log = base / "runtime_sessions" / s->id / "events.jsonl";
    ASSERT_TRUE(eventually([&] { return !m->live_handle(s->id) && ends_with_terminal(log); }, 110s));
    const size_t peak = resident("VmHWM:") - std::min(before, resident("VmHWM:"));
    std::printf("peak resident growth for %zu bytes without a line feed: %.1f MiB\n", kTotal, peak / 1048576.0);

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
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine (256 MiB by default): the bound is the plain build's.
    EXPECT_LT(peak, 100u * 1024 * 1024) << "peak resident growth " << peak;
#endif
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

// Holds up the terminal event, as a mirror still posting its last batch does.
class SlowEnd : public model::SessionEventSink {
public:
    asio::awaitable<void> handle(const SessionEvent& e) override {
        if (!e.is_terminal()) co_return;
        co_await core::sleep_for(1500ms);
        ended = true;
    }
    std::atomic<bool> ended{false};
};

TEST_F(ManagerTest, AnExitWaitsUntilEverySessionHasEndedWithItsSinksAndItsLog) {
    auto m = make();
    auto sink = std::make_shared<SlowEnd>();
    auto s = run(m->start_session_with_sink(shell("echo up; exec sleep 600", ws()), nullptr, sink));
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(eventually([&] { return !lines_of(logged(s->id), "stdout").empty(); }));
    run(m->shutdown_all());
    EXPECT_TRUE(sink->ended) << "the exit went on while a sink still had the terminal event";
    EXPECT_FALSE(m->live_handle(s->id));
    auto evs = logged(s->id);
    ASSERT_FALSE(evs.empty());
    EXPECT_TRUE(evs.back().is_terminal()) << evs.back().type_name();
}

// Quitting the program stops its sessions: a tool that the exit's SIGTERM ends was stopped, not failed with
// "exited with code None"; one that answers the signal by exiting ends as it exited.
TEST_F(ManagerTest, ASessionEndedByQuittingTheProgramEndsStopped) {
    struct Case {
        std::string tool;
        std::string state, terminal;
    } cases[] = {
        {"echo up; exec sleep 600", "stopped", "stopped"},
        {"trap 'exit 0' TERM; echo up; while :; do sleep 0.1; done", "completed", "completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto m = make();
        auto s = run(m->start_session(shell(c.tool, ws()), nullptr));
        ASSERT_TRUE(s) << s.error().full();
        ASSERT_TRUE(eventually([&] { return !lines_of(logged(s->id), "stdout").empty(); }));
        run(m->shutdown_all());
        auto evs = finished_events(*m, s->id);
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(evs.back().type_name(), c.terminal);
        auto view = run(m->get_session(s->id));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, c.state);
        EXPECT_FALSE(view->exit_code.has_value() && c.state == "stopped");
    }
}

// The terminal event as the table below writes it.
std::string terminal_of(const SessionEvent& e) {
    if (auto* c = std::get_if<model::Completed>(&e.kinds()))
        return c->exit_code ? fmt::format("completed {}", *c->exit_code) : "completed null";
    if (auto* f = std::get_if<model::Failed>(&e.kinds())) return "failed: " + f->message;
    if (auto* st = std::get_if<model::Stopped>(&e.kinds())) return "stopped: " + st->reason;
    return std::string(e.type_name());
}

// How a tool's end becomes the session's, piped or in a pane. A signal once the stop was asked is a stop, also
// when the pipeline sees the end before the stop (the exit's SIGTERM on a machine too busy to run the stop
// first); a pane gone once the stop was asked too. An exit is what it was, stop or not, and a stall fails. What
// no stop explains differs by kind: a piped process ended by a signal (or whose status is lost) failed, a pane
// gone without its status file (killed from outside) completed with no code.
TEST(SessionOutcome, TheToolsEndDecidesTheStateAndTerminalEventOfBothKinds) {
    const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
    using S = model::SessionState;
    struct Case {
        const char* name;
        ToolEnd end;
        S state;
        std::optional<int32_t> code;
        std::string terminal;
    };
    const Case cases[] = {
        // Piped: the process's status and whether the stop was asked.
        {"piped: signal after the stop", ToolEnd::piped(core::ExitStatus::signaled(SIGTERM), true), S::Stopped,
         std::nullopt, "stopped: user_request"},
        {"piped: signal nobody asked for", ToolEnd::piped(core::ExitStatus::signaled(SIGKILL), false), S::Failed,
         std::nullopt, "failed: exited with code None"},
        {"piped: exit 0", ToolEnd::piped(core::ExitStatus::exited(0), false), S::Completed, 0, "completed 0"},
        {"piped: exit 0 after the stop", ToolEnd::piped(core::ExitStatus::exited(0), true), S::Completed, 0,
         "completed 0"},
        {"piped: exit 3 after the stop", ToolEnd::piped(core::ExitStatus::exited(3), true), S::Failed, 3,
         "failed: exited with code Some(3)"},
        {"piped: status lost after the stop", ToolEnd::piped(core::ExitStatus{}, true), S::Failed, std::nullopt,
         "failed: exited with code None"},
        {"piped: wait failed", ToolEnd::piped(core::fail("no child"), true), S::Failed, std::nullopt,
         "failed: wait failed: no child"},
        {"piped: the stop killed the group", {.way = ToolEnd::Way::signaled, .stop_asked = true}, S::Stopped,
         std::nullopt, "stopped: user_request"},
        // Pane: the code of its status file, whether the watcher stopped it, whether it stalled.
        {"pane: exit 0", ToolEnd::pane(0, false, false), S::Completed, 0, "completed 0"},
        {"pane: exit 3", ToolEnd::pane(3, false, false), S::Failed, 3, "failed: exited with code Some(3)"},
        {"pane: gone without a status", ToolEnd::pane(std::nullopt, false, false), S::Completed, std::nullopt,
         "completed null"},
        {"pane: stopped", ToolEnd::pane(std::nullopt, true, false), S::Stopped, std::nullopt,
         "stopped: user_request"},
        {"pane: status 0 before the stop", ToolEnd::pane(0, true, false), S::Completed, 0, "completed 0"},
        {"pane: status 2 before the stop", ToolEnd::pane(2, true, false), S::Failed, 2,
         "failed: exited with code Some(2)"},
        {"pane: stalled", ToolEnd::pane(std::nullopt, false, true), S::Failed, std::nullopt,
         "failed: exited with code None"},
        {"pane: stalled as it wrote status 0", ToolEnd::pane(0, false, true), S::Failed, 0,
         "failed: exited with code Some(0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = outcome_of(id, c.end);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.exit_code, c.code);
        EXPECT_EQ(terminal_of(o.terminal), c.terminal);
        EXPECT_EQ(o.terminal.session_id(), id);
    }
}

// A grandchild that keeps the output pipe after the tool has exited holds the end up only for the
// grace: then the output ends on our side, so the session finishes with the terminal event last and
// whatever the grandchild writes afterwards is refused, not logged behind the terminal event.
TEST_F(ManagerTest, AGrandchildHoldingThePipeCannotWriteBehindTheEnd) {
    auto m = make();
    const fs::path dir = home.path() / "held";
    fs::create_directories(dir);
    auto a = shell(R"((trap '' PIPE; while [ ! -e "$0/go" ]; do sleep 0.05; done; echo late; echo $? > "$0/rc") &
echo early)",
                   ws());
    a.args = std::vector<std::string>{dir.string()};
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    auto evs = finished_events(*m, s->id, 60s);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().type_name(), "completed");
    EXPECT_EQ(lines_of(evs, "stdout"), std::vector<std::string>{"early"});

    std::ofstream(dir / "go") << "";
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "rc"); }, 60s));
    std::string rc;
    std::ifstream(dir / "rc") >> rc;
    EXPECT_NE(rc, "0") << "the late write reached an open pipe";
    auto after = logged(s->id);
    EXPECT_EQ(after.size(), evs.size());
    EXPECT_EQ(after.back().type_name(), "completed");
}

// ---- Stops ----

TEST_F(ManagerTest, StopLeavesNothingOfTheSessionRunning) {
    struct Case {
        std::string name;
        std::string script;  // $0 is the case's folder; it writes its leader's pid to "leader"
        bool go_after_stop;  // the test writes "go" right after the stop
        std::string state;
        bool saved;  // wrote "saved" on SIGTERM
    };
    const std::vector<Case> cases = {
        // The shell ends by itself inside the grace and the session completes; its background job
        // must not outlive it. It ends on the test's word right after the stop, not after a fixed
        // sleep that a busy machine could stretch past the grace.
        {"leader ends inside the grace",
         R"(echo $$ > "$0/leader"; sleep 300 & echo $! > "$0/pid"; while [ ! -e "$0/go" ]; do sleep 0.05; done)", true,
         "completed", false},
        {"saves its state on SIGTERM",
         R"(echo $$ > "$0/leader"; trap 'echo saved > "$0/saved"; exit 0' TERM; sleep 300 & echo $! > "$0/pid"; while :; do sleep 0.1; done)",
         false, "stopped", true},
        {"leader ends on SIGTERM, a grandchild ignores it",
         R"(echo $$ > "$0/leader"; sh -c "trap '' TERM; exec sleep 300" & echo $! > "$0/pid"; while :; do sleep 0.1; done)",
         false, "stopped", false},
        {"the whole group ignores SIGTERM",
         R"(echo $$ > "$0/leader"; trap '' TERM; sleep 300 & echo $! > "$0/pid"; while :; do sleep 0.1; done)", false,
         "stopped", false},
    };
    auto m = make();
    std::vector<std::string> ids;
    std::vector<fs::path> dirs;
    for (size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(home.path() / fmt::format("case{}", i));
        fs::create_directories(dirs.back());
        auto a = shell(cases[i].script, ws());
        a.args = std::vector<std::string>{dirs.back().string()};
        auto s = run(m->start_session(a, nullptr));
        ASSERT_TRUE(s) << s.error().full();
        ids.push_back(s->id);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Every case stops once its background job runs.
        eventually([&] { return pid_in(dirs[i] / "pid").has_value(); });
        ASSERT_TRUE(run(m->stop_session(ids[i])));
        if (cases[i].go_after_stop) std::ofstream(dirs[i] / "go") << "";
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto evs = finished_events(*m, ids[i]);
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(evs.back().type_name(), cases[i].state);
        auto view = run(m->get_session(ids[i]));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, cases[i].state);
        EXPECT_EQ(view->exit_code, cases[i].state == "completed" ? std::optional<int32_t>(0) : std::nullopt);
        EXPECT_EQ(fs::exists(dirs[i] / "saved"), cases[i].saved);

        const auto leader = pid_in(dirs[i] / "leader");
        ASSERT_TRUE(leader);
        ASSERT_TRUE(pid_in(dirs[i] / "pid"));  // the background job did start
        std::vector<pid_t> left;
        EXPECT_TRUE(eventually([&] { return (left = survivors(*leader)).empty(); }))
            << left.size() << " processes of the session's group still run";
    }
}

}  // namespace
}  // namespace velmora::runtime
