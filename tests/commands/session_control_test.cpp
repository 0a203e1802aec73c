// Session control and queries as the commands reach them (the runtime manager's methods their rows are bound
// to, and the bodies of our own), on real /bin/sh sessions and on records and logs left by an earlier run.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/session_commands.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using runtime::lines_of;

// Runs the manager's session methods and compares answers, event logs and the events sent to the
// pages. One fixture starts real shell sessions that are steered by input, stopping and resolved
// requests. The other writes session records and logs to disk and reads them back through a
// manager. The checks repeatedly separate a malformed id, which is refused as no UUID, from a
// well-formed one that names nothing running or known. Tests of live sessions call finished_events
// before they check what holds after the end.
class SessionControl : public runtime::ManagerTest {
protected:
    // Declared before the manager, so it is destroyed after it. The recorder handed to
    // start_session therefore outlives the manager member.
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();

    runtime::SessionPublic start(const std::string& script) {
        fs::create_directories(ws());
        auto v = run(manager->start_session(shell(script, ws()), app));
        // EXPECT is used because ASSERT returns without a value and works only in void functions.
        // After a failed start the caller gets a default session, and its later checks fail as
        // well.
        EXPECT_TRUE(v) << v.error().full();
        return v.value_or(runtime::SessionPublic{});
    }

    std::shared_ptr<runtime::RuntimeManager> manager = make();
};

TEST_F(SessionControl, StopAnswersStoppingAndTheSessionEndsStoppedOnThePages) {
    // The sleep is long enough for the session to be still running when both stops arrive.
    auto s = start("sleep 30");
    auto first = run(manager->stop_session(s.id));
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->state, "stopping");
    auto second = run(manager->stop_session(s.id));
    ASSERT_TRUE(second);
    // The process may end between the two calls, so both states are right and the check must not
    // depend on timing.
    EXPECT_TRUE(second->state == "stopping" || second->state == "stopped") << second->state;

    auto evs = finished_events(*manager, s.id);
    auto stopped = first_logged<model::Stopped>(s.id);
    EXPECT_EQ(stopped.reason, "user_request");
    EXPECT_EQ(run(runtime_get_session(*manager, RuntimeGetSessionArgs{s.id}))->state, "stopped");
    bool on_pages = false;
    // The outer payload is the envelope and its inner payload holds the event. The action is
    // tested first, so the inner object is looked into only for "stopped" events; others need not
    // have a session_id or even an object there.
    for (auto& e : app->emitted())
        if (e.payload.value("action", "") == "stopped" && e.payload["payload"].value("session_id", "") == s.id)
            on_pages = e.payload["payload"].value("reason", "") == "user_request";
    EXPECT_TRUE(on_pages);

    // Once ended, or in another spelling of its id, it is not running.
    auto upper = s.id;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (std::string id : {s.id, "{" + s.id + "}", upper}) {
        // All three spellings pass the UUID check, yet the id is matched as text and repeated in
        // the message just as it was given. "nope" below fails the earlier check and gets the
        // other message.
        auto r = run(manager->stop_session(id));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().full(), "session " + id + " is not running");
    }
    auto bad = run(manager->stop_session("nope"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "invalid session_id: must be a UUID");
}

TEST_F(SessionControl, InputGetsExactlyOneLineEnd) {
    // Each read takes one line. "x" gets a line end added, or the first read would return "xy";
    // the empty input sends a bare line end, which lets the third read return with nothing. Hence
    // [x][y][].
    auto s = start("read a; read b; read c; echo \"[$a][$b][$c]\"");
    ASSERT_TRUE(run(manager->send_input(s.id, "x")));
    ASSERT_TRUE(run(manager->send_input(s.id, "y\n")));
    ASSERT_TRUE(run(manager->send_input(s.id, "")));
    auto evs = finished_events(*manager, s.id);
    EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"[x][y][]"}));
    // No event records the input.
    for (auto& e : evs) EXPECT_NE(e.type_name(), "stdin");

    auto ended = run(manager->send_input(s.id, "late"));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().full(), "session " + s.id + " is not running");
    auto bad = run(manager->send_input("12", "x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "invalid session_id: must be a UUID");
}

TEST_F(SessionControl, ResolvingRequestsWritesTheAnswerAndChecksKindAndOwner) {
    auto s = start("read a; read b; echo \"a=$a b=[$b]\"");
    // A second live session, so that a request can be addressed to the wrong owner. It waits in
    // its read until the last lines of the test.
    auto other = start("read z");
    const std::string approval = core::uuid_v4();
    const std::string question = core::uuid_v4();
    runtime::PendingApproval ap;
    ap.session_id = s.id;
    ap.created_at = manager->approvals().now();
    manager->approvals().register_approval(approval, ap);
    // A copy of the approval for the same session, turned into an elicitation, so the two requests
    // differ only in kind.
    runtime::PendingApproval el = ap;
    el.is_elicitation = true;
    el.kind = std::string(runtime::kElicitationKind);
    manager->approvals().register_approval(question, el);

    struct Case {
        // Selects the method to call: true for resolve_elicitation, false for resolve_approval.
        bool elicitation;
        std::string session;
        std::string request;
        std::string message;
    };
    const std::string unknown = core::uuid_v4();
    // The first row pairs a bad session id with a request that exists, so the id's form is checked
    // before the request is used. The other rows cover an unknown request, the wrong kind and the
    // wrong owner for both methods.
    const std::vector<Case> refusals = {
        {false, "x", approval, "invalid session_id: must be a UUID"},
        {false, s.id, unknown, "approval request_id " + unknown + " not found or already resolved"},
        {true, s.id, unknown, "elicitation request_id " + unknown + " not found or already resolved"},
        {false, s.id, question, "request_id " + question + " is an elicitation; use resolve_elicitation"},
        {true, s.id, approval, "request_id " + approval + " is an approval; use resolve_approval"},
        {false, other.id, approval, "request_id " + approval + " does not belong to session " + other.id},
        {true, other.id, question, "request_id " + question + " does not belong to session " + other.id},
    };
    for (const auto& c : refusals) {
        auto r = c.elicitation
                     ? run(manager->resolve_elicitation(c.session, c.request, "v"))
                     : run(manager->resolve_approval(c.session, c.request, "y"));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().outermost(), c.message);
    }
    // Refused for kind or owner, both requests are still there for their own session.
    ASSERT_TRUE(run(manager->resolve_approval(s.id, approval, "y")));
    // An empty answer is still an answer: it writes a line, so the second read returns and the
    // script prints b=[].
    ASSERT_TRUE(run(manager->resolve_elicitation(s.id, question, "")));
    // A request can be resolved once. After that its id is treated like one that was never
    // registered.
    auto again = run(manager->resolve_approval(s.id, approval, "y"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().outermost(), "approval request_id " + approval + " not found or already resolved");

    auto evs = finished_events(*manager, s.id);
    EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"a=y b=[]"}));
    // The resolutions go to the session's broadcast only: neither the log nor the pages see them.
    for (auto& e : evs) {
        EXPECT_NE(e.type_name(), "approval_resolved");
        EXPECT_NE(e.type_name(), "elicitation_resolved");
    }
    for (auto& e : app->emitted()) {
        EXPECT_NE(e.payload.value("action", ""), "approval_resolved");
        EXPECT_NE(e.payload.value("action", ""), "elicitation_resolved");
    }

    // A request of a session that has ended is lost with the refusal.
    const std::string late = core::uuid_v4();
    // The same record is registered again under a new id, now that its session has ended.
    manager->approvals().register_approval(late, ap);
    auto ended = run(manager->resolve_approval(s.id, late, "y"));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().outermost(), "session " + s.id + " is not running");
    // The first attempt removed the request although it failed, so the message changes from "not
    // running" to "not found". Refusals for kind or owner leave the request in place.
    auto gone = run(manager->resolve_approval(s.id, late, "y"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().outermost(), "approval request_id " + late + " not found or already resolved");
    // Gives the second session the line it waits for, so that it ends by itself before the test
    // does.
    ASSERT_TRUE(run(manager->send_input(other.id, "z")));
    finished_events(*manager, other.id);
}

// Records and logs as an earlier run left them, read by a fresh manager.
class SessionQueries : public runtime::ManagerTest {
protected:
    // Writes meta.json into the folder named after the new id. Tests call this before make(), so
    // that the manager finds the record when it loads. A missing start time leaves the end time
    // missing too.
    model::Session record(std::string kind, std::optional<std::string> started) {
        model::Session s;
        s.id = core::uuid_v4();
        s.runtime_kind = std::move(kind);
        s.state = model::SessionState::Completed;
        s.workspace_path = "/w";
        s.prompt = "p";
        s.started_at = std::move(started);
        // Copied from the member, because the parameter has already been moved from.
        s.ended_at = s.started_at;
        s.exit_code = 0;
        const fs::path dir = base / "runtime_sessions" / s.id;
        fs::create_directories(dir);
        EXPECT_TRUE(model::write_session_file(dir / "meta.json", s));
        return s;
    }
    // Needs no record: the tests that use it write only the log, after the manager exists, and the
    // manager still finds it by id.
    void write_log(const std::string& id, const std::string& text) {
        test_support::write_text(base / "runtime_sessions" / id / "events.jsonl", text);
    }
    // The time is fixed so that the answer's text can be compared exactly.
    static std::string stdout_line(const std::string& id, int n) {
        return model::to_text(model::SessionEvent(model::Stdout{id, "line " + std::to_string(n), "2026-01-01T00:00:00Z"}));
    }
};

TEST_F(SessionQueries, ListsReloadedSessionsNewestFirstWithTheFilter) {
    // Created out of time order on purpose, so the expected list can come only from started_at:
    // May, March, January, and last the session that never started.
    auto old = record("shell", "2026-01-01T10:00:00.000Z");
    auto mid = record("codex", "2026-03-01T10:00:00.000Z");
    auto unstarted = record("shell", std::nullopt);
    auto newest = record("shell", "2026-05-01T10:00:00.000Z");
    auto m = make();
    auto ids = [](const std::vector<runtime::SessionPublic>& v) {
        std::vector<std::string> out;
        for (auto& s : v) out.push_back(s.id);
        return out;
    };
    const std::vector<std::string> all = {newest.id, mid.id, old.id, unstarted.id};
    EXPECT_EQ(ids(run(m->list_sessions(std::nullopt))), all);
    EXPECT_EQ(ids(run(m->list_sessions(runtime::ListSessionsFilter{}))), all);
    EXPECT_EQ(ids(run(m->list_sessions(runtime::ListSessionsFilter{"shell"}))),
              (std::vector<std::string>{newest.id, old.id, unstarted.id}));
    // The filter is an exact match: another case or a prefix finds nothing, and an empty string is
    // a filter that matches nothing, unlike a filter left unset.
    for (std::string kind : {"SHELL", "", "sh", "claude"})
        EXPECT_TRUE(run(m->list_sessions(runtime::ListSessionsFilter{kind})).empty()) << kind;

    // A reloaded session is known though not live; its view never names a tmux session.
    auto view = run(runtime_get_session(*m, RuntimeGetSessionArgs{mid.id}));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->runtime_kind, "codex");
    EXPECT_EQ(view->state, "completed");
    EXPECT_FALSE(view->tmux_session_name);
    auto upper = mid.id;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The uppercase id is a valid UUID, so the answer is "not found" and not the refusal for a bad
    // id: lookup compares the text.
    auto missing = run(runtime_get_session(*m, RuntimeGetSessionArgs{upper}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "session " + upper + " not found");
    auto bad = run(runtime_get_session(*m, RuntimeGetSessionArgs{"zz"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "invalid session_id: must be a UUID");
}

TEST_F(SessionQueries, ReadsAWindowOfTheLogByLineOffsetAndEventLimit) {
    auto m = make();
    const std::string id = core::uuid_v4();
    std::string text;
    for (int i = 1; i <= 10; ++i) text += stdout_line(id, i) + "\n";
    write_log(id, text);
    auto lines = [&](std::optional<uint64_t> offset, std::optional<uint64_t> limit) {
        // The argument struct takes the limit before the offset, the reverse of this helper's
        // parameters; both have the same type, so a swap would compile.
        auto r = run(runtime_read_session_log(*m, ReadLogArgs{id, limit, offset}));
        EXPECT_TRUE(r) << r.error().full();
        return lines_of(r.value_or(std::vector<model::SessionEvent>{}), "stdout");
    };
    EXPECT_EQ(lines(3, 4), (std::vector<std::string>{"line 4", "line 5", "line 6", "line 7"}));
    EXPECT_TRUE(lines(10, std::nullopt).empty());
    EXPECT_TRUE(lines(std::nullopt, 0).empty());
    EXPECT_EQ(lines(std::nullopt, std::nullopt).size(), 10u);
    EXPECT_EQ(lines(uint64_t(-1), std::nullopt).size(), 0u);
    EXPECT_EQ(lines(8, uint64_t(-1)).size(), 2u);

    // The answer's events in their text form: "type" first, `at` last.
    auto evs = run(runtime_read_session_log(*m, ReadLogArgs{id, 1, std::nullopt}));
    ASSERT_TRUE(evs);
    EXPECT_EQ(events_to_json(*evs).dump(),
              R"([{"type":"stdout","session_id":")" + id + R"(","line":"line 1","at":"2026-01-01T00:00:00Z"}])");

    // No folder for a well-formed id: an empty answer; a bad id is refused.
    auto none = run(runtime_read_session_log(*m, ReadLogArgs{core::uuid_v4(), std::nullopt, std::nullopt}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The id names the session's folder, so a path in its place gets the refusal and not the empty
    // answer of an unknown session.
    auto bad = run(runtime_read_session_log(*m, ReadLogArgs{"../x", std::nullopt, std::nullopt}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "invalid session_id: must be a UUID");
}

TEST_F(SessionQueries, MalformedLinesAreSkippedWithAWarning) {
    auto m = make();
    const std::string id = core::uuid_v4();
    // Four lines in the file: an event, text that is not JSON, a blank line and another event.
    write_log(id, stdout_line(id, 1) + "\nnot json\n\n" + stdout_line(id, 2) + "\n");
    {
        // Each block has its own capture, so warnings from one read are not counted in the other.
        test_support::LogCapture log;
        auto r = run(runtime_read_session_log(*m, ReadLogArgs{id, std::nullopt, std::nullopt}));
        ASSERT_TRUE(r);
        EXPECT_EQ(lines_of(*r, "stdout"), (std::vector<std::string>{"line 1", "line 2"}));
        EXPECT_FALSE(log.starting_with("log: skipping malformed event line").empty());
    }
    {
        test_support::LogCapture log;
        // Offset 2 counts lines of the file, malformed ones included: the first event and "not
        // json" are skipped, leaving the blank line and the second event. Counting events would
        // have left nothing.
        auto r = run(runtime_read_session_log(*m, ReadLogArgs{id, std::nullopt, 2}));
        ASSERT_TRUE(r);
        EXPECT_EQ(lines_of(*r, "stdout"), (std::vector<std::string>{"line 2"}));
        EXPECT_EQ(log.starting_with("log: skipping malformed event line").size(), 1u);  // the blank line
    }
    // A line that is not UTF-8 is one malformed line: the events around it are still answered.
    write_log(id, stdout_line(id, 1) + "\n\xff\xfe\n" + stdout_line(id, 3) + "\n");
    // The bytes 0xff and 0xfe never occur in UTF-8, so the damaged line must be dropped by itself
    // without failing the whole read.
    auto mixed = run(runtime_read_session_log(*m, ReadLogArgs{id, std::nullopt, std::nullopt}));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(lines_of(*mixed, "stdout"), (std::vector<std::string>{"line 1", "line 3"}));
}

}  // namespace
}  // namespace velmora::commands
