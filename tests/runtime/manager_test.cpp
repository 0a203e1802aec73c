/*
 * Runs child processes through a RuntimeManager, feeds or stops them through their live handles,
 * and compares the event log, the session view and meta.json on disk. Further tests cover adapters
 * read from a file, when a tool's input is closed, refused starts, the concurrency limit, records
 * found at construction, and shutdown. Logs and handles change on the runtime's threads, so events
 * are compared after the session has finished. Files that the manager should find at construction
 * are written before make() is called.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "runtime/manager.hpp"
#include "support/temp_home.hpp"
#include "runtime/manager_fixture.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::SessionEvent;

TEST_F(ManagerTest, ShellSessionsEndToEnd) {
    // An empty input sends nothing to the child. An empty exit_code is itself an expectation: the
    // view and the record must hold no code, as after a kill by signal.
    struct Case {
        std::string name, prompt;
        std::optional<std::string> input;
        bool stop = false;
        std::string state;
        std::optional<int32_t> exit_code;
        std::string terminal_text;  // message or reason
        std::vector<std::string> out, err;
        bool terminal_last = true;
    };
    // In crlf one carriage return is dropped before a line feed, so b, CR, CR, LF is logged as b
    // and CR; the unterminated text last is logged too. In grandchild the background job keeps the
    // output pipe open for 4 seconds after the shell exits: the session completes without the line
    // late, and the position of its terminal event is left open.
    std::vector<Case> cases = {
        {"exit 0", "echo out; echo err >&2", {}, false, "completed", 0, "", {"out"}, {"err"}},
        {"exit 3", "echo before; exit 3", {}, false, "failed", 3, "exited with code Some(3)", {"before"}, {}},
        {"signal", "kill -9 $$", {}, false, "failed", std::nullopt, "exited with code None", {}, {}},
        {"yes/no", "echo 'Continue? (y/n)'", {}, false, "completed", 0, "", {"Continue? (y/n)"}, {}},
        {"input", "read x; echo got $x", "hello", false, "completed", 0, "", {"got hello"}, {}},
        {"stop", "echo started; sleep 10", {}, true, "stopped", std::nullopt, "user_request", {"started"}, {}},
        {"crlf", "printf 'a\\r\\nb\\r\\r\\nlast'", {}, false, "completed", 0, "", {"a", "b\r", "last"}, {}},
        {"grandchild", "(sleep 4; echo late) & echo first", {}, false, "completed", 0, "", {"first"}, {}, false},
    };
    auto m = make();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case. The name yes/no contains a slash, so there the start has to create
        // two nested levels.
        auto ws = (home.path() / "ws" / c.name).string();  // created by the start
        auto started = core::block_on(rt, m->start_session(shell(c.prompt, ws), nullptr));
        ASSERT_TRUE(started) << started.error().full();
        // A quick child can already have ended when the view is taken.
        EXPECT_TRUE(started->state == "running" || started->state == c.state) << started->state;
        EXPECT_TRUE(started->started_at);
        auto id = started->id;
        if (c.input) {
            // The handle is sure to be live here: the script blocks in read until this line
            // arrives.
            auto h = m->live_handle(id);
            ASSERT_TRUE(h);
            auto a = m->adapter("shell");
            EXPECT_TRUE(core::block_on(rt, h->stdin_tx.send(a->encode_input(*c.input))));
        }
        // Taken before the wait for the first line, so the 2.9 seconds checked below include that
        // wait. The lower bound shows that a stop gives the script time to end before it is
        // killed.
        auto t0 = std::chrono::steady_clock::now();
        if (c.stop) {
            // Let the script print before it is stopped.
            eventually([&] { return !lines_of(logged(id), "stdout").empty(); });
            m->live_handle(id)->cancel.cancel();
        }
        auto evs = finished_events(*m, id);
        if (c.stop) {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
        }
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(evs.front().type_name(), "session_started");
        EXPECT_EQ(lines_of(evs, "stdout"), c.out);
        EXPECT_EQ(lines_of(evs, "stderr"), c.err);
        // The state names double as the type names of the terminal events, so c.state finds the
        // event. The pointer refers into evs, which lets it be compared with the address of the
        // last element.
        const SessionEvent* terminal = nullptr;
        for (auto& e : evs)
            if (e.type_name() == c.state) terminal = &e;
        ASSERT_TRUE(terminal) << "no " << c.state << " event";
        if (c.terminal_last) {
            EXPECT_EQ(terminal, &evs.back());
        }
        if (auto* f = std::get_if<model::Failed>(&terminal->kinds())) {
            EXPECT_EQ(f->message, c.terminal_text);
        }
        if (auto* s = std::get_if<model::Stopped>(&terminal->kinds())) {
            EXPECT_EQ(s->reason, c.terminal_text);
        }
        if (auto* d = std::get_if<model::Completed>(&terminal->kinds())) {
            EXPECT_EQ(d->exit_code, 0);
        }

        auto view = core::block_on(rt, m->get_session(id));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, c.state);
        EXPECT_EQ(view->exit_code, c.exit_code);
        EXPECT_TRUE(view->ended_at);
        // The view comes from the manager and this record from disk; both must agree on state and
        // exit code.
        auto meta = core::read_file(base / "runtime_sessions" / id / "meta.json");
        ASSERT_TRUE(meta);
        auto rec = core::json::read_text<model::Session>(*meta);
        ASSERT_TRUE(rec);
        EXPECT_EQ(model::name_of(rec->state), c.state);
        EXPECT_EQ(rec->exit_code, c.exit_code);

        if (c.name == "yes/no") {
            std::vector<std::string_view> types;
            for (auto& e : evs) types.push_back(e.type_name());
            // The prompt text alone triggers the two extra events. The script does not really wait
            // for an answer, so completed follows them directly.
            EXPECT_EQ(types, (std::vector<std::string_view>{"session_started", "stdout", "approval_requested",
                                                            "waiting_for_input", "completed"}));
            auto& ar = std::get<model::ApprovalRequested>(evs[2].kinds());
            EXPECT_EQ(ar.kind, "shell_y_n");
            // The request can still be looked up after its session has completed.
            auto pending = m->approvals().pending_approval(ar.request_id);
            ASSERT_TRUE(pending);
            EXPECT_EQ(pending->session_id, id);
        }
    }
}

TEST_F(ManagerTest, CustomRuntimeFromTheFileRunsWithItsPromptOnStdin) {
    ASSERT_TRUE(core::create_dirs(base));
    // Kinds from the file are lowercased and prefixed, so Echoer becomes custom:echoer, and an
    // entry named claude cannot displace the built-in adapter. In args, the sh after the script
    // becomes $0, which makes the next argument $1.
    ASSERT_TRUE(core::write_file_atomic(base / "runtime_custom.json", R"({"adapters":[
        {"kind":"Echoer","name":"Echoer","command":"/bin/sh","args":["-c","cat; echo \"arg=$1 var=$VAR\"","sh"],
         "env":{"VAR":"from-record"}},
        {"kind":"claude","name":"Args","command":"/bin/sh","args":["-c","echo \"prompt=$1\"","sh"],"input_mode":"args_only"}]})"));
    auto m = make();
    EXPECT_TRUE(m->adapter("custom:echoer"));
    EXPECT_TRUE(m->adapter("custom:claude"));
    EXPECT_FALSE(m->adapter("claude")->is_custom());
    auto configs = core::block_on(rt, m->custom_runtimes().list()).value();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].kind, "custom:echoer");

    CreateSessionArgs a;
    a.runtime_kind = "custom:echoer";
    a.workspace_path = (home.path() / "ws").string();
    a.prompt = "the prompt";
    // Appended after the record's own args, so extra arrives as $1. The arg line is printed once
    // cat has seen the end of its input, which is why stdin must be closed after the prompt.
    a.args = std::vector<std::string>{"extra"};
    a.close_stdin_after_prompt = true;
    auto s = core::block_on(rt, m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    auto evs = finished_events(*m, s->id);
    EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"the prompt", "arg=extra var=from-record"}));
    EXPECT_EQ(core::block_on(rt, m->get_session(s->id))->state, "completed");

    a.runtime_kind = "custom:claude";
    // With args_only the prompt is passed as an argument. Dropping extra leaves the prompt as the
    // first one after sh, where the script reads it as $1.
    a.args.reset();
    auto s2 = core::block_on(rt, m->start_session(a, nullptr));
    ASSERT_TRUE(s2) << s2.error().full();
    EXPECT_EQ(lines_of(finished_events(*m, s2->id), "stdout"), (std::vector<std::string>{"prompt=the prompt"}));
}

// A stand-in for the tool that reads the prompt, then one more line or the end of its input.
TEST_F(ManagerTest, ClaudeSessionsEndTheirInputAfterThePromptUnlessInputIsStreamed) {
    // The second read tells the cases apart: it yields a line if stdin stayed open, or fails at
    // end of input and prints eof. The options after sh are plain positional parameters to the
    // shell, but the adapter sees them as tool options.
    const std::vector<std::string> tool = {"-c", R"(read a; echo "got $a"; if read b; then echo "got $b"; else echo eof; fi)",
                                           "sh", "-p", "--output-format", "stream-json"};
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        // Three-valued: unset leaves the decision to the adapter, while true or false overrides it
        // whatever the options say.
        std::optional<bool> close;
        bool stays_open;
    } cases[] = {
        {"default", {}, std::nullopt, false},
        {"streamed input", {"--input-format", "stream-json"}, std::nullopt, true},
        {"kept open by its creator", {}, false, true},
        {"streamed input closed by its creator", {"--input-format", "stream-json"}, true, false},
    };
    auto m = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreateSessionArgs a;
        a.runtime_kind = "claude";
        a.workspace_path = ws();
        a.prompt = "hello";
        // Makes the claude adapter launch /bin/sh, which runs the script in args.
        a.env = std::map<std::string, std::string>{{"VELMORA_RUNTIME_BIN", "/bin/sh"}};
        a.args = tool;
        a.args->insert(a.args->end(), c.extra.begin(), c.extra.end());
        a.close_stdin_after_prompt = c.close;
        auto s = run(m->start_session(a, nullptr));
        ASSERT_TRUE(s) << s.error().full();
        if (c.stays_open) {
            auto h = m->live_handle(s->id);
            ASSERT_TRUE(h);
            EXPECT_TRUE(run(h->stdin_tx.send(m->adapter("claude")->encode_input("more"))));
        }
        auto evs = finished_events(*m, s->id);
        EXPECT_EQ(lines_of(evs, "stdout"),
                  (std::vector<std::string>{"got hello", c.stays_open ? "got more" : "eof"}));
        EXPECT_EQ(run(m->get_session(s->id))->state, "completed");

        // A resume carries no choice of its own: the adapter's applies again.
        if (c.name != "default") continue;
        auto again = run(m->resume_session(s->id, std::string("once more"), nullptr));
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(lines_of(finished_events(*m, again->id), "stdout"),
                  (std::vector<std::string>{"got once more", "eof"}));
    }
}

TEST_F(ManagerTest, StartErrors) {
    auto m = make();
    auto ws = (home.path() / "ws").string();
    auto unknown = shell("echo", ws);
    unknown.runtime_kind = "custom:none";
    auto r = core::block_on(rt, m->start_session(unknown, nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "runtime kind custom:none not registered");
    // Validity is a matter of form: the bare prefix passes although nothing is registered under
    // it, and custom without the colon does not.
    EXPECT_TRUE(m->kind_is_valid("custom:"));
    EXPECT_FALSE(m->kind_is_valid("custom"));

    auto bad = shell("echo", ws);
    bad.session_id_override = "not-a-uuid";
    EXPECT_EQ(core::block_on(rt, m->start_session(bad, nullptr)).error().outermost(),
              "invalid session_id: must be a UUID");

    // A start that fails after its record was written leaves it failed with an end time, not pending.
    auto blank = shell("   ", ws);
    // A failed start returns no session, so the id is fixed in advance to find the record
    // afterwards.
    blank.session_id_override = "6f2c1d7e-8a8b-4c1e-9d3a-2b7f0e5c4a11";
    auto f = core::block_on(rt, m->start_session(blank, nullptr));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().outermost(), "shell adapter requires a non-empty prompt");
    auto view = core::block_on(rt, m->get_session(*blank.session_id_override));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "failed");
    EXPECT_TRUE(view->ended_at);
    // A failed start must not keep occupying a place under the concurrency limit.
    EXPECT_EQ(core::block_on(rt, m->count_active_for_kind("shell")), 0u);
}

TEST_F(ManagerTest, LimitHoldsUnderConcurrentStarts) {
    auto m = make();
    core::block_on(rt, m->limits().set("shell", 2)).value();
    auto ws = (home.path() / "ws").string();
    std::vector<std::future<core::Result<SessionPublic>>> starts;
    // The async policy gives each start a thread of its own, so the six calls overlap. The 10
    // second sleep keeps the two winners active while the others are judged; a shorter script
    // could free a place and let a third one in.
    for (int i = 0; i < 6; ++i)
        starts.push_back(std::async(std::launch::async, [&] {
            return core::block_on(rt, m->start_session(shell("sleep 10", ws), nullptr));
        }));
    int ok = 0, rejected = 0;
    for (auto& f : starts) {
        auto r = f.get();
        if (r) {
            ++ok;
        } else {
            EXPECT_EQ(r.error().outermost(), "concurrency_limit_reached: kind=shell limit=2");
            // Callers can test the refusal by its code instead of parsing the message.
            EXPECT_TRUE(r.error().is(Refusal::concurrency_limit_reached));
            ++rejected;
        }
    }
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(rejected, 4);
    core::block_on(rt, m->shutdown_all());
    for (auto& s : core::block_on(rt, m->list_sessions(std::nullopt))) finished_events(*m, s.id);
}

TEST_F(ManagerTest, OrphanRuleAndViewsAtConstruction) {
    // Puts a record on disk as an earlier run would have left it. An ASSERT inside the lambda
    // leaves the lambda, not the test.
    auto write = [&](std::string id, model::SessionState st, std::optional<std::string> task, std::string started) {
        model::Session s;
        s.id = id;
        s.runtime_kind = "claude";
        s.state = st;
        s.task_id = task;
        s.started_at = started;
        ASSERT_TRUE(core::create_dirs(base / "runtime_sessions" / id));
        ASSERT_TRUE(automation::session_log::write_meta_now(base, s));
    };
    const std::string a = "11111111-1111-4111-8111-111111111111", b = "22222222-2222-4222-8222-222222222222",
                      c = "33333333-3333-4333-8333-333333333333";
    // A running record without a task has lost its process and is failed at construction. One with
    // a task id stays running, and a finished one is left as it was.
    write(a, model::SessionState::Running, std::nullopt, "2026-01-01T00:00:00+00:00");
    write(b, model::SessionState::Running, "task-1", "2026-01-02T00:00:00+00:00");
    write(c, model::SessionState::Completed, std::nullopt, "2026-01-03T00:00:00+00:00");
    auto m = make();
    auto va = core::block_on(rt, m->get_session(a));
    EXPECT_EQ(va->state, "failed");
    EXPECT_TRUE(va->ended_at);
    EXPECT_EQ(core::block_on(rt, m->get_session(b))->state, "running");
    EXPECT_EQ(core::block_on(rt, m->get_session(c))->state, "completed");
    // The change is written back to disk, not just shown in the view.
    auto disk = core::json::read_text<model::Session>(*core::read_file(base / "runtime_sessions" / a / "meta.json"));
    EXPECT_EQ(disk->state, model::SessionState::Failed);

    auto list = core::block_on(rt, m->list_sessions(std::nullopt));
    ASSERT_EQ(list.size(), 3u);
    // Newest start first: the record of 3 January leads and that of 1 January comes last.
    EXPECT_EQ(list[0].id, c);
    EXPECT_EQ(list[2].id, a);
    EXPECT_EQ(core::block_on(rt, m->list_sessions(ListSessionsFilter{"shell"})).size(), 0u);
    auto missing = core::block_on(rt, m->get_session("44444444-4444-4444-8444-444444444444"));
    EXPECT_EQ(missing.error().outermost(), "session 44444444-4444-4444-8444-444444444444 not found");

    auto runtimes = core::block_on(rt, m->list());
    std::vector<std::string> kinds;
    for (auto& r : runtimes) kinds.push_back(r.kind);
    // Without a custom file the list holds the built-in kinds, sorted by name.
    EXPECT_EQ(kinds, (std::vector<std::string>{"claude", "codex", "copilot", "cursor", "gemini", "hermes", "kimi",
                                               "openclaw", "opencode", "shell"}));
    auto j = to_json(SessionPublic::from(model::Session{}));
    // Unset fields are written as null and not left out, so even an empty session yields the full
    // set of keys.
    EXPECT_EQ(j.size(), 22u);
    EXPECT_TRUE(j["tmux_session_name"].is_null());
}

}  // namespace
}  // namespace velmora::runtime

namespace velmora::runtime {

// At exit the runtime ends with the process right after the shutdown's pause, long before a stopped session's own
// grace period would end the tool: the pause itself must leave the piped agents a SIGTERM.
TEST_F(ManagerTest, ShutdownLeavesEveryPipedAgentASigterm) {
    auto m = make();
    const auto marker = home.path() / "terminated";
    // The script prints up after installing its trap, so that line shows it is ready for the
    // signal. A shell runs a trap once its foreground command returns; the 0.1 second sleeps keep
    // that delay short.
    auto s = run(m->start_session(
        shell("trap 'echo term > " + marker.string() + "; exit 0' TERM; echo up; while :; do sleep 0.1; done", ws()),
        nullptr));
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(eventually([&] {
        for (auto& e : logged(s->id))
            if (e.type_name() == "stdout") return true;
        return false;
    }));
    run(m->shutdown_all());
    // With the runtime down, no later step of the manager can send the signal, so the marker must
    // stem from shutdown_all. The tool is a separate process and may still be writing it, hence
    // the polling below.
    rt.shutdown();
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
}

}  // namespace velmora::runtime
