// Sessions in tmux panes on a private tmux server, and a sandboxed session through bwrap.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "support/tmux_server.hpp"

namespace velmora::runtime {
namespace {

// Runs sessions in panes of a private tmux server. As a member of the derived class, the server is
// built after the base fixture and destroyed before it, and each test's local manager is gone
// before either.
class TmuxSessionTest : public ManagerTest {
protected:
    test_support::PrivateTmux server;

    // Checks the panes every 100 ms so that ends are noticed quickly. A stall limit is counted in
    // these checks, so 3 means about 0.3 s; without an argument the limit is left unset.
    std::shared_ptr<RuntimeManager> make_fast(std::optional<uint64_t> stall = std::nullopt) {
        RuntimeServices s;
        s.tmux_check_interval = std::chrono::milliseconds(100);
        s.tmux_stall_checks = stall;
        s.sandbox = os_sandbox();
        return make(std::move(s));
    }

    CreateSessionArgs pane(std::string prompt) {
        auto a = shell(std::move(prompt), ws());
        a.tmux = true;
        return a;
    }

    // Copies out the first event of kind T, or gives nullopt when the session ended another way,
    // so callers assert on it before reading its fields.
    template <class T>
    std::optional<T> terminal(const std::vector<model::SessionEvent>& evs) {
        for (auto& e : evs)
            if (auto* x = std::get_if<T>(&e.kinds())) return *x;
        return std::nullopt;
    }
};

TEST_F(TmuxSessionTest, ExitCodesDecideTheEnd) {
    auto m = make_fast();
    struct Case {
        std::string prompt;
        std::string state;
        std::optional<int32_t> code;
    };
    // The shell runs its prompt as the script; the typed copy of the prompt is not read.
    const std::vector<Case> cases{{"exit 0", "completed", 0}, {"exit 3", "failed", 3}, {"kill -9 $$", "failed", 137}};
    // The events are awaited before the session is read, because state and exit code are final
    // only after the end. For "kill -9 $$" the code is 128 + 9 = 137: the shell dies by the
    // signal, yet a code is still recorded, unlike a pane that is killed whole.
    for (const auto& c : cases) {
        auto s = run(m->start_session(pane(c.prompt), nullptr));
        ASSERT_TRUE(s) << s.error().full();
        auto evs = finished_events(*m, s->id);
        auto got = run(m->get_session(s->id));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->state, c.state) << c.prompt;
        EXPECT_EQ(got->exit_code, c.code) << c.prompt;
        if (c.state == "failed") {
            auto f = terminal<model::Failed>(evs);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->message, fmt::format("exited with code Some({})", *c.code));
        }
    }
}

TEST_F(TmuxSessionTest, HostileArgumentsAndEnvironmentRoundTripAndThePromptIsTypedOnce) {
    auto m = make_fast();
    // The first read takes the typed prompt. The second waits one second for another line and
    // would print a second "typed<" if the prompt were typed twice. The closing "exit 0" keeps
    // that read's expected timeout from becoming the exit status.
    auto a = pane("IFS= read -r l; printf 'typed<%s>\\n' \"$l\"; printf 'arg<%s>\\n' \"$@\"; "
                  "printf 'env<%s>\\n' \"$HOSTILE\"; IFS= read -r -t 1 more && printf 'typed<%s>\\n' \"$more\"; exit 0");
    // "zero" becomes $0 of the script and so is not part of "$@", which is why no "arg<zero>" is
    // expected below. The others would change if a shell or tmux parsed them again on the way.
    a.args = std::vector<std::string>{"zero", "a b", "it's", "$HOME", ";ls", "\"q\""};
    a.env = std::map<std::string, std::string>{{"HOSTILE", "x'y $(id) \"z\" `w`"}};
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->tmux_session_name, "velmora-" + s->id);
    auto lines = lines_of(finished_events(*m, s->id), "stdout");
    auto count = [&](std::string_view prefix) {
        // Matching at the start of the line leaves out the pane's echo of the prompt, which
        // contains "typed<" further in.
        return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(count("typed<"), 1);
    for (auto want : {"arg<a b>", "arg<it's>", "arg<$HOME>", "arg<;ls>", "arg<\"q\">", "env<x'y $(id) \"z\" `w`>"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
    EXPECT_EQ(run(m->get_session(s->id))->state, "completed");
}

TEST_F(TmuxSessionTest, OutputWithoutFinalLineFeedIsOneLine) {
    auto m = make_fast();
    // The 0.5 s pause spans several 100 ms checks, so the log is looked at while it ends in
    // "part-". Passing that unfinished tail on at once would give two lines instead of one.
    auto s = run(m->start_session(pane("sleep 1; printf 'part-'; sleep 0.5; printf 'two'; exit 0"), nullptr));
    ASSERT_TRUE(s);
    auto lines = lines_of(finished_events(*m, s->id), "stdout");
    // The pane's echo of the typed prompt may share the line; what matters is that it is not cut.
    auto ends = [&](std::string_view tail) {
        return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.ends_with(tail); });
    };
    EXPECT_EQ(ends("part-two"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(ends("part-"), 0);
}

TEST_F(TmuxSessionTest, StallExternalKillAndStop) {
    {
        // Three checks without output fail the silent sleep long before its 60 s are over.
        auto m = make_fast(3);
        auto s = run(m->start_session(pane("sleep 60"), nullptr));
        ASSERT_TRUE(s);
        auto evs = finished_events(*m, s->id);
        auto f = terminal<model::Failed>(evs);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->message, "exited with code None");
        // The "=" makes tmux match the whole name; without it a target may also match as a prefix.
        // A stalled session must not leave its pane behind.
        EXPECT_FALSE(server.run({"has-session", "-t", "=velmora-" + s->id}));
    }
    auto m = make_fast();
    {
        auto s = run(m->start_session(pane("sleep 60"), nullptr));
        ASSERT_TRUE(s);
        // The tmux session has to exist before it can be killed from outside.
        ASSERT_TRUE(eventually([&] { return server.run({"has-session", "-t", "=velmora-" + s->id}); }));
        ASSERT_TRUE(server.run({"kill-session", "-t", "=velmora-" + s->id}));
        finished_events(*m, s->id);
        auto got = run(m->get_session(s->id));
        EXPECT_EQ(got->state, "completed");
        // Nobody asked for this end and no status was written, so it counts as completed without a
        // code, neither failed nor stopped.
        EXPECT_EQ(got->exit_code, std::nullopt);
    }
    {
        auto s = run(m->start_session(pane("sleep 60"), nullptr));
        ASSERT_TRUE(s);
        ASSERT_TRUE(run(m->stop_session(s->id)));
        auto evs = finished_events(*m, s->id);
        auto st = terminal<model::Stopped>(evs);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->reason, "user_request");
        EXPECT_EQ(run(m->get_session(s->id))->state, "stopped");
        EXPECT_FALSE(server.run({"has-session", "-t", "=velmora-" + s->id}));
    }
}

TEST_F(TmuxSessionTest, InputThroughTheManagerFailsAndBadEnvRefusesTheStart) {
    auto m = make_fast();
    auto a = pane("exit 0");
    // A hyphen is not allowed in a shell variable name, so the start is refused with an error and
    // no session comes of it.
    a.env = std::map<std::string, std::string>{{"A-B", "1"}};
    auto bad = run(m->start_session(a, nullptr));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "invalid env var name: A-B");
    auto s = run(m->start_session(pane("sleep 60"), nullptr));
    ASSERT_TRUE(s);
    // Input sent through the manager is refused even while the pane is running, so the session is
    // still there to be stopped next.
    EXPECT_FALSE(run(m->send_input(s->id, "x")));
    ASSERT_TRUE(run(m->stop_session(s->id)));
    finished_events(*m, s->id);
}

TEST_F(TmuxSessionTest, SandboxedPaneWritesOnlyInItsWorkspace) {
    if (!core::find_executable("bwrap")) GTEST_SKIP() << "bwrap is not installed";
    auto m = make_fast();
    // The second redirection is meant to fail, but the shell carries on to "exit 0", so the files
    // on disk are the evidence, not the exit code.
    auto a = pane("echo in > inside.txt; echo out > ../outside.txt; exit 0");
    a.sandbox = true;
    a.sandbox_profile = "linux-bwrap";
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->sandbox_profile, "linux-bwrap");
    finished_events(*m, s->id);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ws()) / "inside.txt"));
    // This path is the script's "../outside.txt" only as long as the workspace lies directly in
    // the temporary home; if it moved deeper, the check would pass without testing anything.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "outside.txt"));
}

}  // namespace
}  // namespace velmora::runtime
