/*
 * Checks how approval requests from a Codex app-server reach a person through the runtime manager
 * and go back as JSON-RPC answers. The first two tests cover the plain mappings from option to
 * reply and from request to prompt. The others run a client against a small shell script: emit()
 * writes messages to a file and calls fake/emit, the script prints them, the router announces a
 * routable request on the session's broadcast, and answer_to() finds the reply in the script's
 * log. The thread has to be registered to a live session before its request is emitted, because
 * otherwise the request is declined at once.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/lenient_json.hpp"
#include "runtime/codex_approvals.hpp"
#include "runtime/manager_fixture.hpp"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;
using codex_app_server::CodexAppServerClient;
using codex_app_server::SpawnOptions;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- A fake app-server: /bin/sh that logs every line it gets; "fake/emit" makes it send the lines of the
// file "emit" first, as if it asked on its own ----

fs::path write_server(const fs::path& dir) {
    auto p = dir / "server.sh";
    std::ofstream f(p);
    // Each line is logged before it is looked at, so received holds it even when no reply follows.
    // The id is cut out as text: the prefix {"id": goes, then everything from the first comma, so
    // {"id":7,"method":"x"} gives 7. This works only while id is the first key on the line. A line
    // with a method gets an empty result, and for fake/emit the contents of the file emit come out
    // ahead of that result.
    f << "#!/bin/sh\n"
      << "d='" << dir.string() << "'\n"
      << "while IFS= read -r line; do\n"
      << "  printf '%s\\n' \"$line\" >> \"$d/received\"\n"
      << "  id=${line#\\{\\\"id\\\":}; id=${id%%,*}\n"
      << "  case \"$line\" in\n"
      << "    *'\"method\":\"fake/emit\"'*) cat \"$d/emit\"; printf '{\"id\":%s,\"result\":{}}\\n' \"$id\" ;;\n"
      << "    *'\"method\"'*) printf '{\"id\":%s,\"result\":{}}\\n' \"$id\" ;;\n"
      << "    *) ;;\n"  // our answers to its requests
      << "  esac\n"
      << "done\n";
    // Closing flushes the text, because the shell is started on this path next and has to find the
    // whole script.
    f.close();
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

class CodexRouterTest : public ManagerTest {
protected:
    // The manager is given a function that points back at this clock, so clock stays declared
    // ahead of m: members are destroyed in reverse order, and the manager must go first.
    FakeClock clock;
    test_support::TempDir server_dir;
    // An hour between reaper runs keeps the periodic reaper out of the way, so an approval expires
    // when a test moves the clock and calls the reaper itself.
    std::shared_ptr<RuntimeManager> m = make({.clock = clock.fn(), .reaper_interval = 1h});

    // Runs the script through /bin/sh and hands back the connected client. A failed spawn is
    // recorded as a test failure and gives null, so callers check the pointer before they use it.
    CodexAppServerClient::Ptr client(const fs::path& dir) {
        SpawnOptions o;
        o.command = core::Command("/bin/sh");
        o.command.arg(write_server(dir).string());
        auto c = run(CodexAppServerClient::spawn(o));
        EXPECT_TRUE(c) << c.error().full();
        return c ? *c : nullptr;
    }

    // Makes the server send `lines` to the client, each a JSON value.
    void emit(CodexAppServerClient& c, const fs::path& dir, const std::vector<json>& lines) {
        {
            // The inner scope closes the file before the call below, since the script copies it
            // out as soon as fake/emit arrives. dump() without an indent escapes line breaks
            // inside strings, so each message stays on one line, as the line-based protocol needs.
            std::ofstream f(dir / "emit");
            for (auto& l : lines) f << l.dump() << "\n";
        }
        // The script prints the emitted lines ahead of this reply on the same pipe. When the call
        // returns they have been sent, but the router may still be working on them, which is why
        // the tests wait with announced() or answer_to().
        auto r = run(c.call("fake/emit", json::object()));
        ASSERT_TRUE(r) << r.error().full();
    }

    // The id is the test's own choice and comes back in the answer, where answer_to() looks for
    // it.
    static json request(uint64_t id, std::string method, json params) {
        return {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
    }

    // The message the server received in answer to its request `id`, waiting for it.
    std::optional<json> answer_to(const fs::path& dir, uint64_t id) {
        std::optional<json> found;
        // The log is read again from its start on each try, because the script keeps appending to
        // it.
        eventually([&] {
            std::ifstream f(dir / "received");
            for (std::string l; std::getline(f, l);) {
                auto j = json::parse(l, nullptr, false);
                // A half-written last line parses to a discarded value, fails is_object() and gets
                // another look on the next try. The client's own calls are in the same log and may
                // use the same number, but they carry a method and an answer does not.
                if (j.is_object() && !j.contains("method") && j.value("id", uint64_t(0)) == id) {
                    found = j;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The next request announced on the session's broadcast.
    std::optional<model::SessionEvent> announced(core::BroadcastReceiver<model::SessionEvent>& rx) {
        for (;;) {
            // The 20 s start again with each receive, so other events on the channel put the
            // deadline off instead of using it up.
            auto got = run(core::with_timeout(rx.recv(), 20s));
            if (!got || !*got) {
                ADD_FAILURE() << "no request announced";
                return std::nullopt;
            }
            auto t = (**got).type_name();
            if (t == "approval_requested" || t == "elicitation_requested") return **got;
        }
    }

    // A client with the router on it, and a live session that owns the thread "thr-1".
    struct Routed {
        CodexAppServerClient::Ptr client;
        std::string session;
    };
    // Sets the parts up in the order they depend on each other: client, router, live session, then
    // the thread mapped to that session. Without a client it returns an empty Routed, so tests
    // assert on the pointer first.
    Routed routed() {
        auto c = client(server_dir.path());
        if (!c) return {};
        start_codex_approval_router(m, c);
        const auto sid = live_session();
        m->approvals().register_codex_thread("thr-1", sid);
        return {c, sid};
    }

    std::string live_session() {
        // The sleep outlasts a test, so the session stays live until it is stopped.
        auto s = run(m->start_session(shell("sleep 600", ws()), nullptr));
        EXPECT_TRUE(s);
        return s ? s->id : std::string();
    }
};

json result(std::string_view decision) { return {{"decision", decision}}; }
// Both null fields are part of the expected answer, for accept too: the text a person types is not
// in it.
json action(std::string_view a) { return {{"_meta", nullptr}, {"action", a}, {"content", nullptr}}; }

// The method picks the vocabulary and the option picks the word. The item/ methods and unknown
// ones use accept and decline, the two older names use approved and denied, and elicitations use
// an action, which has no session form, so approve_session becomes a plain accept. An option
// outside the known four ends as a denial, so a misspelt answer can never approve.
TEST(CodexWire, AnswerByOptionAndMethodFamily) {
    struct Case {
        std::string option, method;
        json wire;
    } cases[] = {
        {"approve", "item/commandExecution/requestApproval", result("accept")},
        {"approve_session", "item/fileChange/requestApproval", result("acceptForSession")},
        {"abort", "item/commandExecution/requestApproval", result("cancel")},
        {"deny", "item/commandExecution/requestApproval", result("decline")},
        {"allow", "item/fileChange/requestApproval", result("decline")},  // never offered: a denial
        {"approve", "execCommandApproval", result("approved")},
        {"approve_session", "applyPatchApproval", result("approved_for_session")},
        {"abort", "execCommandApproval", result("abort")},
        {"deny", "applyPatchApproval", result("denied")},
        {"Approve", "execCommandApproval", result("denied")},  // compared exactly
        {"approve", "mcpServer/elicitation/request", action("accept")},
        {"approve_session", "mcpServer/elicitation/request", action("accept")},
        {"abort", "mcpServer/elicitation/request", action("cancel")},
        {"deny", "mcpServer/elicitation/request", action("decline")},
        {"approve", "some/new/method", result("accept")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.option + " " + c.method);
        EXPECT_EQ(codex_decision_wire(c.option, c.method), c.wire);
    }
    // Pins the serialized text as well: the null fields are written out, not left out.
    EXPECT_EQ(codex_decision_wire("deny", "mcpServer/elicitation/request").dump(),
              R"({"_meta":null,"action":"decline","content":null})");
}

// Details enter the prompt only in the expected shape. A command must be a string, so ["ls"] gives
// the general wording, and files are counted only in an array, so an object with one entry gives
// no number. A reason follows after a blank line for commands and file changes, but is dropped for
// elicitations and unknown methods. Null params are accepted like an empty object.
TEST(CodexWire, PromptByMethod) {
    struct Case {
        std::string method, params, prompt;
    } cases[] = {
        {"item/commandExecution/requestApproval", R"({"command":"make test"})", "Codex wants to run: make test"},
        {"execCommandApproval", R"({})", "Codex wants to run a command"},
        {"execCommandApproval", R"({"command":["ls"],"reason":"look"})", "Codex wants to run a command\n\nlook"},
        {"item/commandExecution/requestApproval", R"({"command":"rm x","reason":"tidy"})",
         "Codex wants to run: rm x\n\ntidy"},
        {"item/fileChange/requestApproval", R"({"fileChanges":[{},{},{}]})", "Codex wants to apply changes to 3 file(s)"},
        {"applyPatchApproval", R"({"fileChanges":{"a":{}}})", "Codex wants to apply a file change"},
        {"applyPatchApproval", R"({"reason":"fix"})", "Codex wants to apply a file change\n\nfix"},
        {"mcpServer/elicitation/request", R"({"message":"Token?","serverName":"gh","reason":"x"})", "[gh] Token?"},
        {"mcpServer/elicitation/request", R"({"message":"Token?"})", "Token?"},
        {"mcpServer/elicitation/request", R"({"serverName":"gh"})", "Codex MCP server requests input"},
        {"other/thing", R"({"reason":"x"})", "Codex approval: other/thing"},
        {"execCommandApproval", "null", "Codex wants to run a command"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        EXPECT_EQ(codex_approval_prompt(c.method, json::parse(c.params)), c.prompt);
    }
}

// Takes each case through the whole round: emit the request, read its announcement, check the
// pending entry, settle it by answer or expiry, and compare the reply the server logged.
TEST_F(CodexRouterTest, AnswersOfAHumanOrTheReaperReachTheServerAsItsResult) {
    auto [c, sid] = routed();
    ASSERT_TRUE(c);
    // Subscribing comes before the first emit, or the announcement could pass before anyone
    // listens.
    auto rx = m->live_handle(sid)->events_tx->subscribe();

    struct Case {
        std::string method;
        json params;
        std::optional<std::string> answer;  // none: nobody answers and the reaper denies it
        json wire;
        std::string prompt;
    };
    const json cmd = {{"threadId", "thr-1"}, {"command", "make"}};
    std::vector<Case> cases = {
        {"item/commandExecution/requestApproval", cmd, "approve", result("accept"), "Codex wants to run: make"},
        {"item/commandExecution/requestApproval", cmd, "deny", result("decline"), "Codex wants to run: make"},
        {"item/commandExecution/requestApproval", cmd, std::nullopt, result("decline"), "Codex wants to run: make"},
        {"execCommandApproval", cmd, "approve_session", result("approved_for_session"), "Codex wants to run: make"},
        {"applyPatchApproval", {{"threadId", "thr-1"}}, std::nullopt, result("denied"),
         "Codex wants to apply a file change"},
        {"item/fileChange/requestApproval", {{"threadId", "thr-1"}, {"fileChanges", {1, 2}}}, "abort", result("cancel"),
         "Codex wants to apply changes to 2 file(s)"},
        {"mcpServer/elicitation/request", {{"threadId", "thr-1"}, {"message", "Name?"}}, "octocat", action("accept"),
         "Name?"},
        {"mcpServer/elicitation/request", {{"threadId", "thr-1"}, {"message", "Name?"}}, "", action("decline"), "Name?"},
        {"mcpServer/elicitation/request", {{"threadId", "thr-1"}}, std::nullopt, action("decline"),
         "Codex MCP server requests input"},
    };
    // The nine cases use ids 901 to 909. They must differ, because the log keeps the earlier
    // answers and answer_to() returns the first match.
    uint64_t rpc_id = 900;
    for (auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.answer.value_or("(expiry)"));
        ++rpc_id;
        emit(*c, server_dir.path(), {request(rpc_id, k.method, k.params)});
        auto ev = announced(rx);
        ASSERT_TRUE(ev);
        std::string rid;
        const bool elicitation = k.method == "mcpServer/elicitation/request";
        if (elicitation) {
            // std::get throws if the event holds the other kind, so a request announced as the
            // wrong type fails here.
            auto& e = std::get<model::ElicitationRequested>(ev->kinds());
            EXPECT_EQ(e.prompt, k.prompt);
            rid = e.request_id;
        } else {
            auto& a = std::get<model::ApprovalRequested>(ev->kinds());
            EXPECT_EQ(a.kind, "codex:" + k.method);
            EXPECT_EQ(a.prompt, k.prompt);
            std::vector<std::string> ids;
            for (auto& o : a.options) ids.push_back(o.id);
            // The vectors are compared in order, so a change in the order of the offered options
            // fails too.
            EXPECT_EQ(ids, (std::vector<std::string>{"approve", "approve_session", "deny", "abort"}));
            rid = a.request_id;
        }
        auto pending = m->approvals().pending_approval(rid);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->session_id, sid);
        EXPECT_EQ(pending->is_elicitation, elicitation);
        EXPECT_EQ(pending->kind, elicitation ? "elicitation" : "codex:" + k.method);

        if (!k.answer) {
            // The approval was created on this same clock, so 300 s later the reaper, run by hand,
            // has to count it as expired. Earlier cases are already settled, so only the current
            // one is left to deny.
            clock.seconds += 300;
            run(m->approvals().reap_expired_approvals(clock.now(), kApprovalMaxAge));
        } else if (elicitation) {
            auto r = run(m->resolve_elicitation(sid, rid, *k.answer));
            ASSERT_TRUE(r) << r.error().full();
        } else {
            auto r = run(m->resolve_approval(sid, rid, *k.answer));
            ASSERT_TRUE(r) << r.error().full();
        }
        auto got = answer_to(server_dir.path(), rpc_id);
        ASSERT_TRUE(got);
        // The whole object is compared, so an extra field in the answer fails as well as a wrong
        // one.
        EXPECT_EQ(*got, (json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", k.wire}}));
        EXPECT_FALSE(m->approvals().pending_approval(rid));
    }
    // The requests and their answers went to the broadcast only.
    run(m->stop_session(sid));
    for (auto& e : finished_events(*m, sid)) {
        auto t = e.type_name();
        EXPECT_TRUE(t != "approval_requested" && t != "elicitation_requested" && t != "approval_resolved" &&
                    t != "elicitation_resolved")
            << t;
    }
}

// No person is asked in any of these cases. Each refusal still has to use the wording of its
// method's family, for example denied for execCommandApproval and decline for
// item/fileChange/requestApproval.
TEST_F(CodexRouterTest, RequestsThatCannotBeRoutedAreAnsweredAtOnce) {
    auto c = client(server_dir.path());
    ASSERT_TRUE(c);
    start_codex_approval_router(m, c);
    const auto live = live_session();
    auto ended = run(m->start_session(shell("true", ws()), nullptr));
    ASSERT_TRUE(ended);
    // The returned events are not used. The call is here so that the session has ended before its
    // threads are tried.
    finished_events(*m, ended->id);
    m->approvals().register_codex_thread("thr-live", live);
    m->approvals().register_codex_thread("thr-ended", ended->id);
    m->approvals().register_codex_thread("thr-gone", live);
    m->approvals().unregister_codex_thread("thr-gone");
    m->approvals().register_codex_thread("thr-moved", "not-a-session");
    m->approvals().register_codex_thread("thr-moved", ended->id);  // the later mapping wins

    // The message repeats the method name, so this text has to match the last case below.
    const json not_found = {{"code", kCodexMethodNotFound}, {"message", "method not found: item/tool/call"}};
    struct Case {
        std::string name, method;
        json params;
        json reply;  // {"result": ...} or {"error": ...}
    } cases[] = {
        {"unknown thread", "item/commandExecution/requestApproval", {{"threadId", "nope"}},
         {{"result", result("decline")}}},
        {"unknown thread, older method", "execCommandApproval", {{"threadId", "nope"}}, {{"result", result("denied")}}},
        {"unknown thread, elicitation", "mcpServer/elicitation/request", {{"threadId", "nope"}},
         {{"result", action("decline")}}},
        {"no thread id", "applyPatchApproval", json::object(), {{"result", result("denied")}}},
        {"thread id not a text", "item/fileChange/requestApproval", {{"threadId", 7}}, {{"result", result("decline")}}},
        {"unregistered thread", "item/fileChange/requestApproval", {{"threadId", "thr-gone"}},
         {{"result", result("decline")}}},
        {"session ended", "item/commandExecution/requestApproval", {{"threadId", "thr-ended"}},
         {{"result", result("decline")}}},
        {"replaced mapping, session ended", "execCommandApproval", {{"threadId", "thr-moved"}},
         {{"result", result("denied")}}},
        // A method the router does not handle gets an error, even for a live thread.
        {"unknown method", "item/tool/call", {{"threadId", "thr-live"}}, {{"error", not_found}}},
    };
    // The ids run from 501 to 509, a new one for each case, for the same reason as in the test
    // above: old answers stay in the log.
    uint64_t rpc_id = 500;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++rpc_id;
        emit(*c, server_dir.path(), {request(rpc_id, k.method, k.params)});
        auto got = answer_to(server_dir.path(), rpc_id);
        ASSERT_TRUE(got);
        // The case holds only the result or error; the envelope is added here, since the id
        // changes with each round.
        json want = k.reply;
        want["id"] = rpc_id;
        want["jsonrpc"] = "2.0";
        EXPECT_EQ(*got, want);
    }
    // Ends the long sleep, which would otherwise still be running at the end of the test.
    run(m->stop_session(live));
    finished_events(*m, live);
}

// The router takes one client per manager: the second start leaves the first client's routing in
// place and does not attach to the second.
TEST_F(CodexRouterTest, StartsOnceAndDeclinesOnceTheManagerIsGone) {
    auto first = client(server_dir.path());
    // The second server needs its own directory, because the log and the file emit are found by
    // directory and would mix otherwise.
    test_support::TempDir second_dir;
    auto second = client(second_dir.path());
    ASSERT_TRUE(first && second);
    start_codex_approval_router(m, first);
    start_codex_approval_router(m, second);
    // Nobody listens to the second client: it answers with its own error.
    emit(*second, second_dir.path(), {request(41, "execCommandApproval", {{"threadId", "t"}})});
    auto unheard = answer_to(second_dir.path(), 41);
    ASSERT_TRUE(unheard);
    // The JSON pointer falls back to an empty string, so an answer without an error fails the
    // comparison and does not throw.
    EXPECT_EQ(unheard->value("/error/message"_json_pointer, ""), "no inbound consumer");

    // A request that arrives after the manager went is declined, not left waiting.
    m.reset();
    // The test's own pointer keeps the first client connected after the manager is gone, so the
    // request still arrives and can be answered.
    emit(*first, server_dir.path(), {request(42, "execCommandApproval", {{"threadId", "t"}})});
    auto declined = answer_to(server_dir.path(), 42);
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->value("/result"_json_pointer, json()), result("denied"));
}

// Only a notification whose threadId is registered reaches the session: a message becomes a stdout
// line and a command a tool call.
TEST_F(CodexRouterTest, NotificationsOfARegisteredThreadBecomeSessionEvents) {
    auto [c, sid] = routed();
    ASSERT_TRUE(c);
    // The two that must be dropped go first, one for a foreign thread and one with no thread. The
    // command goes last, so its tool call shows that the script has sent the others already.
    emit(*c, server_dir.path(),
         {json{{"jsonrpc", "2.0"}, {"method", "item/agentMessage"}, {"params", {{"threadId", "other"}, {"text", "no"}}}},
          json{{"jsonrpc", "2.0"}, {"method", "item/agentMessage"}, {"params", {{"text", "no thread"}}}},
          json{{"jsonrpc", "2.0"}, {"method", "item/agentMessage"}, {"params", {{"threadId", "thr-1"}, {"text", "hi"}}}},
          json{{"jsonrpc", "2.0"},
               {"method", "item/commandExecution"},
               {"params", {{"threadId", "thr-1"}, {"command", "make"}}}}});
    auto call = first_logged<model::ToolCall>(sid);
    // The threadId served for routing and is no longer among the arguments.
    EXPECT_EQ(call.args_json, (json{{"command", "make"}}));
    run(m->stop_session(sid));
    auto evs = finished_events(*m, sid);
    EXPECT_EQ(lines_of(evs, "stdout"), (std::vector<std::string>{"hi"}));
    // Notifications are never answered.
    std::ifstream f(server_dir.path() / "received");
    // The client's calls carry a method and its answers do not, so a line without one would be an
    // answer.
    for (std::string l; std::getline(f, l);) EXPECT_NE(l.find("\"method\""), std::string::npos) << l;
}

}  // namespace
}  // namespace velmora::runtime
