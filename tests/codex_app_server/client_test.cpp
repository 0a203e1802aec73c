/*
 * Checks the codex app-server client at three levels: pure functions that classify lines and
 * translate notifications, a client talking to a shell script that plays the server, and a real
 * codex binary. The script leaves its pid and the lines it reads as files in a temporary folder,
 * so a test can compare what went over the pipe with what the client returned or logged. Small
 * coroutines wrap the asynchronous calls and the tests run them to completion with block_on.
 * Failures are told apart by kind as well as text: CallFailure for a single call, TurnFate for a
 * user turn.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "codex_app_server/client.hpp"
#include "core/async.hpp"
#include "support/deep_json.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/real_tools.hpp"
#include "support/temp_home.hpp"

namespace velmora::codex_app_server {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// ---- A fake app-server: /bin/sh that logs every line it gets and answers by method ----

// `cases` are shell `case` arms over the received line ($line, with the request's id in $id). Requests that
// no arm takes get {"id":N,"result":{}}.
fs::path write_server(const fs::path& dir, std::string_view cases) {
    // The pid file is overwritten by each new server started on this folder, while "received" is
    // appended to, so lines from a second server follow those of the first. A line is logged
    // before it is matched, so once a call has been answered its request is already in the file.
    auto p = dir / "server.sh";
    std::ofstream f(p);
    // The id is cut out with shell parameter expansion: strip the leading {"id": and then
    // everything from the first comma. For {"id":3,"jsonrpc":"2.0",...} that leaves 3. It works
    // only while "id" is the first key of a request, which the client's alphabetical key order
    // gives. The folder is put between single quotes, so its path must not contain one.
    f << "#!/bin/sh\n"
      << "d='" << dir.string() << "'\n"
      << "echo $$ > \"$d/pid\"\n"
      << "while IFS= read -r line; do\n"
      << "  printf '%s\\n' \"$line\" >> \"$d/received\"\n"
      << "  id=${line#\\{\\\"id\\\":}; id=${id%%,*}\n"
      << "  case \"$line\" in\n"
      << cases << "\n"
      << "    *) printf '{\"id\":%s,\"result\":{}}\\n' \"$id\" ;;\n"
      << "  esac\n"
      << "done\n";
    // Closing flushes the script to disk; the shell that is started next must find it whole.
    f.close();
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// The script runs as an argument of /bin/sh, so the pid it writes with $$ is that of the shell
// itself. The limit applies to the initialize handshake too, so a test that shortens it must still
// leave the shell time to start.
SpawnOptions fake(const fs::path& script, std::chrono::milliseconds limit = 20s) {
    SpawnOptions o;
    o.command = core::Command("/bin/sh");
    o.command.arg(script.string());
    o.call_limit = limit;
    return o;
}

// Gives an empty list when the file does not exist yet. Both the client's requests and its replies
// to server requests can appear here, in the order the script read them.
std::vector<std::string> received(const fs::path& dir) {
    std::ifstream f(dir / "received");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

// Stays -1 when the file is missing or empty. The script writes its pid before it reads its first
// line, so after an answered or logged request the number is there.
pid_t read_pid(const fs::path& dir) {
    std::ifstream f(dir / "pid");
    pid_t p = -1;
    f >> p;
    return p;
}

// True once no process `pid` exists any more, zombies included: it was reaped.
bool reaped_within(pid_t pid, std::chrono::seconds guard) {
    // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still counts as
    // existing, so ESRCH comes only after the parent has waited for the child; any other errno
    // means the process is still there.
    return test_support::eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, guard);
}

// The options are taken by value so that they live in the coroutine frame until the spawn is done.
awaitable<core::Result<CodexAppServerClient::Ptr>> start(SpawnOptions o) {
    co_return co_await CodexAppServerClient::spawn(std::move(o));
}

// ---- Lines and notifications ----

TEST(CodexLines, Classification) {
    // The rows fix the rules for ids and errors. An id counts only as a non-negative integer: "3",
    // -3 and 3.5 all give "other" for a response, and a method with the text id "7" becomes a
    // notification. An "error" key makes the response a failure even when its value is null, and
    // an error without a message is reported as its compact JSON.
    struct Case {
        std::string line;
        std::string expect;  // "response <id> ok|err <text>", "request <id> <method>", "notification <method>", "other"
    } cases[] = {
        {R"({"id":3,"error":{"code":-1,"message":"boom"}})", "response 3 err boom"},
        {R"({"id":3,"error":{"code":-1}})", R"(response 3 err {"code":-1})"},
        {R"({"id":3,"result":null,"error":null})", "response 3 err null"},
        {R"({"id":3})", "response 3 ok null"},
        {R"({"id":4,"result":{"a":[1]}})", R"(response 4 ok {"a":[1]})"},
        {R"({"id":"3","result":{}})", "other"},
        {R"({"id":-3,"result":{}})", "other"},
        {R"({"id":3.5,"result":{}})", "other"},
        {R"({"id":7,"method":"execCommandApproval","params":{}})", "request 7 execCommandApproval"},
        {R"({"id":"7","method":"x/y"})", "notification x/y"},
        {R"({"method":5,"params":{}})", "other"},
        {"  ", "other"},
        {"not json", "other"},
        {"[1,2]", "other"},
        {"  {\"method\":\"turn/started\"}\r", "notification turn/started"},
        // Nested past the limit: skipped (100,000 levels took the whole process down).
        {test_support::nested_arrays(100'000), "other"},
        {R"({"id":5,"result":)" + test_support::nested_arrays(100'000) + "}", "other"},
        {R"({"method":"item/commandExecution","params":)" + test_support::nested_arrays(100'000) + "}", "other"},
    };
    for (const auto& c : cases) {
        // The result is flattened to one string so that a single comparison covers the
        // alternative, the id and the payload. "other" remains when none of the three message
        // types is held.
        auto cls = classify_line(c.line);
        std::string got = "other";
        if (auto* r = std::get_if<LineClass::Response>(&cls.value))
            got = fmt::format("response {} {} {}", r->id, r->outcome ? "ok" : "err",
                              r->outcome ? r->outcome->dump() : r->outcome.error());
        else if (auto* q = std::get_if<LineClass::Request>(&cls.value))
            got = fmt::format("request {} {}", q->id, q->method);
        else if (auto* n = std::get_if<LineClass::Notification>(&cls.value))
            got = fmt::format("notification {}", n->method);
        EXPECT_EQ(got, c.expect) << c.line;
    }
    // std::get throws if the line is not taken for a request, so this also checks the kind.
    auto q = std::get<LineClass::Request>(classify_line(R"({"id":1,"method":"m"})").value);
    EXPECT_TRUE(q.params.is_null()) << "missing params are null";
}

TEST(CodexLines, NotificationsBecomeSessionEvents) {
    // An absent list and an empty one mean different things. nullopt says that the notification
    // has no translation at all, as for thread/started; an empty list says that it is known but
    // yields no event, as for turn/started or a command that is the empty string. A "text" of the
    // wrong type does not fall back to "content": {"text":5,"content":"hi"} has no mapping.
    struct Case {
        std::string method, params;
        std::optional<std::vector<std::string>> types;  // nullopt: no mapping
    } cases[] = {
        {"turn/event", R"({"event":{"text":"hi"},"text":"no"})", std::vector<std::string>{"stdout"}},
        {"item/agentMessage", R"({"content":"hi"})", std::vector<std::string>{"stdout"}},
        {"item/agentMessage", R"({"text":5,"content":"hi"})", std::nullopt},
        {"item/commandExecution", R"({"cmd":"ls"})", std::vector<std::string>{"tool_call"}},
        {"item/commandExecution", R"({"command":""})", std::vector<std::string>{}},
        {"item/fileChange", R"({"path":"a.txt"})", std::vector<std::string>{"file_changed"}},
        {"item/fileChange", R"({"path":7})", std::vector<std::string>{}},
        {"turn/completed", "{}", std::vector<std::string>{"completed"}},
        {"turn/failed", R"({"error":{"message":"quota"}})", std::vector<std::string>{"failed"}},
        {"turn/started", "{}", std::vector<std::string>{}},
        {"thread/started", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = translate_codex_notification("s1", c.method, json::parse(c.params));
        // Presence is compared before the lists, because both optionals are dereferenced further
        // down.
        ASSERT_EQ(got.has_value(), c.types.has_value()) << c.method << " " << c.params;
        if (!got) continue;
        std::vector<std::string> types;
        for (const auto& e : *got) {
            types.emplace_back(e.type_name());
            EXPECT_EQ(e.session_id(), "s1");
        }
        EXPECT_EQ(types, *c.types) << c.method << " " << c.params;
    }
    // The table compares only event types; from here on the payloads are checked. The [0] accesses
    // rely on the rows above, which show that these notifications yield one event each.
    auto ev = translate_codex_notification("s", "turn/event", json::parse(R"({"event":{"text":"hi"}})"));
    EXPECT_EQ(std::get<model::Stdout>((*ev)[0]).line, "hi");
    auto tool = translate_codex_notification("s", "item/commandExecution", json::parse(R"({"command":"make"})"));
    EXPECT_EQ(std::get<model::ToolCall>((*tool)[0]).args_json, json::parse(R"({"command":"make"})"));
    EXPECT_EQ(std::get<model::ToolCall>((*tool)[0]).tool, "Bash");
    auto file = translate_codex_notification("s", "item/fileChange", json::parse(R"({"path":"a"})"));
    EXPECT_EQ(std::get<model::FileChanged>((*file)[0]).change_kind, "modified");
    // An error that is a plain string, not an object with a message, gives the fixed fallback
    // text.
    auto failed = translate_codex_notification("s", "turn/failed", json::parse(R"({"error":"x"})"));
    EXPECT_EQ(std::get<model::Failed>((*failed)[0]).message, "codex turn failed");
    auto done = translate_codex_notification("s", "turn/completed", json::object());
    EXPECT_EQ(std::get<model::Completed>((*done)[0]).exit_code, 0);
}

// ---- The client against a fake server ----

constexpr std::string_view kAnswers = R"(
    *'"method":"err/boom"'*) printf '{"id":%s,"error":{"code":-1,"message":"boom"}}\n' "$id" ;;
    *'"method":"err/nomsg"'*) printf '{"id":%s,"error":{"code":-1}}\n' "$id" ;;
    *'"method":"err/null"'*) printf '{"id":%s,"result":null,"error":null}\n' "$id" ;;
    *'"method":"ok/bare"'*) printf '{"id":%s}\n' "$id" ;;
    *'"method":"ok/noise"'*) printf '{"id":"%s","result":{}}\n{"id":-3,"result":{}}\n\n{"method":"note/x","params":{}}\n{"id":999,"result":1}\n{"id":%s,"result":{"echo":true}}\n' "$id" "$id" ;;
    *'"method":"ask/approval"'*) printf '{"id":7,"method":"execCommandApproval","params":{"threadId":"t"}}\n'; IFS= read -r reply; printf '%s\n' "$reply" >> "$d/received"; printf '{"id":%s,"result":"asked"}\n' "$id" ;;
    *'"method":"hang/1"'*) printf '{"method":"ack/hang","params":{}}\n' ;;
    *'"method":"hang/'*) ;;
    *'"method":"die"'*) exit 0 ;;
    *'"method":"bad/utf8"'*) printf '{"id":%s,"result":"\377"}\n' "$id" ;;
    *'"method":"last/unterminated"'*) printf '{"id":%s,"result":"last"}' "$id"; exit 0 ;;)";

// The calls run strictly one after another, so their ids follow the table: the handshake took 1,
// err/boom gets 2 and "anything" gets 7. A test that counts lines or looks for an id depends on
// this order.
awaitable<void> exercise_calls(CodexAppServerClient::Ptr c) {
    struct Case {
        std::string method;
        std::optional<std::string> result;  // compact result, or nullopt for an error
        std::string error;
    };
    // A vector: g++ 12 cannot keep a plain array in a coroutine frame.
    std::vector<Case> cases = {
        {"err/boom", std::nullopt, "codex rpc err/boom error: boom"},
        {"err/nomsg", std::nullopt, R"(codex rpc err/nomsg error: {"code":-1})"},
        {"err/null", std::nullopt, "codex rpc err/null error: null"},
        {"ok/bare", "null", ""},
        {"ok/noise", R"({"echo":true})", ""},
        {"anything", "{}", ""},
    };
    for (const auto& k : cases) {
        // "anything" matches no arm of the script and so shows the default answer, an empty
        // object. "ok/noise" gets its real answer only after five other lines, among them a text
        // id, a negative id and an id nobody asked with; none of them may complete the call.
        auto r = co_await c->call(k.method, json::object());
        if (k.result) {
            EXPECT_TRUE(r) << k.method << ": " << (r ? "" : r.error().full());
            if (r) {
                EXPECT_EQ(r->dump(), *k.result) << k.method;
            }
        } else {
            EXPECT_FALSE(r) << k.method;
            if (!r) {
                EXPECT_EQ(r.error().full(), k.error);
                // Refused means that the server did answer, with an error, as opposed to a call
                // that was left without an answer or was not sent.
                EXPECT_EQ(r.error().kind_as<CallFailure>(), CallFailure::refused) << k.method;
            }
        }
    }
}

TEST(CodexAppServer, HandshakeLineIdsAndAnswers) {
    test_support::LogCapture logs;
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{2};
    auto client = core::block_on(rt, start(fake(script)));
    ASSERT_TRUE(client) << client.error().full();
    EXPECT_TRUE((*client)->is_alive());
    core::block_on(rt, exercise_calls(*client));

    auto lines = received(dir.path());
    // One initialize line plus the six calls of exercise_calls. No further line follows the
    // handshake.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0],
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
              R"("clientInfo":{"name":"velmora","version":")" VELMORA_VERSION R"("}}})");
    // Line i carries id i + 1, so the ids rise by one without gaps. The prefix also pins the key
    // order that the script's id extraction needs.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].starts_with(fmt::format("{{\"id\":{},\"jsonrpc\":\"2.0\",\"method\":", i + 1))) << lines[i];

    // The text id, the negative id and nothing else are unclassified; the blank line passes silently; the
    // notification and the answer to an unknown id go without a word.
    auto unclassified = logs.starting_with("codex: malformed / unclassified line");
    // Both come from the ok/noise call, which is the fifth in the table and therefore has id 6;
    // the script sends that number back as text first. The logged text has its quotes escaped,
    // hence the backslashes in the search strings.
    ASSERT_EQ(unclassified.size(), 2u);
    EXPECT_NE(unclassified[0].text.find(R"(\"id\":\"6\")"), std::string::npos) << unclassified[0].text;
    EXPECT_NE(unclassified[1].text.find(R"(\"id\":-3)"), std::string::npos) << unclassified[1].text;
    EXPECT_EQ((*client)->pending_requests(), 0u);
}

awaitable<core::Result<json>> ask(CodexAppServerClient::Ptr c) { co_return co_await c->call("ask/approval", {}); }

// Waits for one inbound message and answers it under the server's own id, which is separate from
// the ids the client gives its calls. The receiver is borrowed, so it must outlive this coroutine.
// The id is optional and is dereferenced here because the first message expected is a request.
awaitable<std::optional<InboundRpc>> answer_one(CodexAppServerClient::Ptr c, core::BroadcastReceiver<InboundRpc>* rx) {
    auto got = co_await rx->recv();
    if (!got) co_return std::nullopt;
    json decision = {{"decision", "accept"}};
    auto r = co_await c->respond(*got->id, std::move(decision));
    EXPECT_TRUE(r) << r.error().full();
    co_return *got;
}

awaitable<std::pair<core::Result<json>, std::optional<InboundRpc>>> ask_and_answer(CodexAppServerClient::Ptr c) {
    // Subscribing must come before the call. Otherwise the server's request could arrive while
    // nobody listens, and the client would answer it with an error by itself.
    auto rx = c->subscribe_inbound();
    // Both halves have to run at once: the server answers the call only after it has read the
    // reply to its own request, so awaiting one after the other would hang until the time limit.
    auto [asked, inbound] = co_await (ask(c) && answer_one(c, &rx));
    co_return std::pair{std::move(asked), std::move(inbound)};
}

TEST(CodexAppServer, ServerRequestsWithoutAndWithAListener) {
    test_support::LogCapture logs;
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{2};
    auto client = core::block_on(rt, start(fake(script)));
    ASSERT_TRUE(client) << client.error().full();

    // Nobody listens: the client answers the request itself with an error.
    auto r = core::block_on(rt, ask(*client));
    // The script answers "asked" after any reply, even an error, so the call succeeds without a
    // listener as well.
    ASSERT_TRUE(r) << r.error().full();
    auto lines = received(dir.path());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], R"({"error":{"code":-32000,"message":"no inbound consumer"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_EQ(logs.starting_with("codex inbound request had no subscribers").size(), 1u);

    // A listener gets the request and answers it through respond.
    auto [asked, inbound] = core::block_on(rt, ask_and_answer(*client));
    ASSERT_TRUE(asked) << asked.error().full();
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->method, "execCommandApproval");
    EXPECT_EQ(inbound->params, json::parse(R"({"threadId":"t"})"));
    lines = received(dir.path());
    // The reply is logged before the script answers the call, so it is sure to be the last line by
    // now.
    EXPECT_EQ(lines.back(), R"({"id":7,"jsonrpc":"2.0","result":{"decision":"accept"}})");
    // Still one: the count has not grown, because the second request found a listener.
    EXPECT_EQ(logs.starting_with("codex inbound request had no subscribers").size(), 1u);
}

// The method is taken by value, so the coroutine owns the string while it waits.
awaitable<core::Result<json>> call_on(CodexAppServerClient::Ptr c, std::string method) {
    co_return co_await c->call(std::move(method), {});
}

// The second call goes out once the server has surely read the first (it says so): the server exits on it.
awaitable<core::Result<json>> die_after_ack(CodexAppServerClient::Ptr c, core::BroadcastReceiver<InboundRpc>* rx) {
    // The hang/1 arm sends this notification in place of an answer. Without waiting for it, the
    // two calls could be written in either order and "die" might end the server before it read the
    // other one.
    auto ack = co_await rx->recv();
    EXPECT_TRUE(ack && ack->method == "ack/hang");
    co_return co_await c->call("die", {});
}

// Brings about two calls that are both waiting when the server exits. Failures come back as
// values, not exceptions, so one call that ends does not make the && operator cancel the other and
// both results are kept.
awaitable<std::pair<core::Result<json>, core::Result<json>>> two_waiting(CodexAppServerClient::Ptr c) {
    auto rx = c->subscribe_inbound();
    auto [a, b] = co_await (call_on(c, "hang/1") && die_after_ack(c, &rx));
    // Whoever listens learns that the server is gone.
    auto end = co_await rx.recv();
    EXPECT_TRUE(!end && end.error().closed());
    co_return std::pair{std::move(a), std::move(b)};
}

// Tries both ways of replying. The id 7 need not belong to a request that was received, since the
// caller uses this on a dead client where the write itself fails.
awaitable<std::pair<core::Result<void>, core::Result<void>>> answer_both(CodexAppServerClient::Ptr c) {
    auto ok = co_await c->respond(7, nlohmann::json::object());
    auto err = co_await c->respond_error(7, -1, "x");
    co_return std::pair{std::move(ok), std::move(err)};
}

// The slot is borrowed and must outlive the coroutine; here block_on keeps the caller's slot in
// place until it is done.
awaitable<core::Result<CodexAppServerClient::Ptr>> from_slot(ClientSlot* slot) { co_return co_await slot->get_or_spawn(); }

TEST(CodexAppServer, ServerExitFailsEveryWaitingCallAndTheSlotStartsAnew) {
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{2};
    ClientSlot slot(fake(script));
    auto first = core::block_on(rt, from_slot(&slot));
    ASSERT_TRUE(first) << first.error().full();
    // Read now, because the next server overwrites the pid file.
    pid_t first_pid = read_pid(dir.path());

    auto [a, b] = core::block_on(rt, two_waiting(*first));
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    // The text is the same for the call that was ignored and for the one that made the server
    // exit: each names its own method and the shared cause.
    EXPECT_EQ(a.error().full(), "codex rpc hang/1 error: codex app-server exited");
    EXPECT_EQ(b.error().full(), "codex rpc die error: codex app-server exited");
    // Both were written: the server may have acted on them.
    EXPECT_EQ(a.error().kind_as<CallFailure>(), CallFailure::no_answer);
    EXPECT_EQ(b.error().kind_as<CallFailure>(), CallFailure::no_answer);
    EXPECT_FALSE((*first)->is_alive());
    auto after = core::block_on(rt, call_on(*first, "anything"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().full(), "codex app-server not running");
    // This call came after the end, so nothing was written. Unlike no_answer, that tells a caller
    // that the server cannot have acted on it.
    EXPECT_EQ(after.error().kind_as<CallFailure>(), CallFailure::not_sent);
    EXPECT_TRUE(reaped_within(first_pid, 20s)) << "the exited server is reaped, not left a zombie";
    auto [ok, err] = core::block_on(rt, answer_both(*first));
    ASSERT_FALSE(ok);
    ASSERT_FALSE(err);
    EXPECT_TRUE(ok.error().full().starts_with("respond write: ")) << ok.error().full();
    EXPECT_TRUE(err.error().full().starts_with("respond_error write: ")) << err.error().full();

    auto second = core::block_on(rt, from_slot(&slot));
    ASSERT_TRUE(second) << second.error().full();
    // The test still holds the first client, so its address cannot be reused and unequal pointers
    // do mean a new object.
    EXPECT_NE(*second, *first);
    EXPECT_TRUE((*second)->is_alive());
    EXPECT_NE(read_pid(dir.path()), first_pid);
    // While it lives, the slot hands out the same client.
    auto again = core::block_on(rt, from_slot(&slot));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *second);
}

TEST(CodexAppServer, KilledServerIsReaped) {
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{2};
    auto client = core::block_on(rt, start(fake(script)));
    ASSERT_TRUE(client) << client.error().full();
    auto pid = (*client)->pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // kill returns without waiting for the process to end, so the client's state is looked at only
    // after the child has been reaped.
    EXPECT_TRUE(reaped_within(*pid, 20s));
    EXPECT_FALSE((*client)->is_alive());
    EXPECT_FALSE((*client)->pid());
}

// A line that is not UTF-8 ends the reading: the client is dead and its server stopped.
TEST(CodexAppServer, TornOutputEndsTheClient) {
    test_support::LogCapture logs;
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{2};
    auto client = core::block_on(rt, start(fake(script)));
    ASSERT_TRUE(client) << client.error().full();
    // The script puts the byte 0xFF, octal 377, inside the string; that byte occurs nowhere in
    // valid UTF-8.
    auto r = core::block_on(rt, call_on(*client, "bad/utf8"));
    ASSERT_FALSE(r);
    // A read error fails the waiting call with the same text as a server exit; the log entry
    // checked below is what tells the two apart.
    EXPECT_EQ(r.error().full(), "codex rpc bad/utf8 error: codex app-server exited");
    EXPECT_FALSE((*client)->is_alive());
    EXPECT_EQ(logs.starting_with("codex app-server read error").size(), 1u);
    // The script itself would go on waiting for input after its answer, so its end here is brought
    // about by the client.
    EXPECT_TRUE(reaped_within(read_pid(dir.path()), 20s));
}

// The server's last answer before it exits may lack its line feed: it is still the answer.
TEST(CodexAppServer, LastLineWithoutLineFeedIsRead) {
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{2};
    auto client = core::block_on(rt, start(fake(script)));
    ASSERT_TRUE(client) << client.error().full();
    // This arm prints the answer without a newline and exits at once, so the reader meets the end
    // of the stream with text still in hand.
    auto r = core::block_on(rt, call_on(*client, "last/unterminated"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, "last");
    EXPECT_TRUE(reaped_within(read_pid(dir.path()), 20s));
}

// A line longer than the cap reaches the client in pieces, none of them a message; the lines after it
// are read as ever.
TEST(CodexAppServer, LineLongerThanTheCapComesInPieces) {
    test_support::LogCapture logs;
    test_support::TempDir dir;
    // The arm prints 2500 times "x" as one line, then a proper answer on the next line.
    auto script = write_server(dir.path(), R"(*'"method":"long/line"'*) head -c 2500 /dev/zero | tr '\0' x; printf '\n{"id":%s,"result":"after"}\n' "$id" ;;)");
    core::Runtime rt{2};
    auto opts = fake(script);
    // Small enough to split the long line, yet large enough for the handshake answer and the final
    // answer to arrive whole.
    opts.line_cap = 1000;
    auto client = core::block_on(rt, start(opts));
    ASSERT_TRUE(client) << client.error().full();
    auto r = core::block_on(rt, call_on(*client, "long/line"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, "after");
    auto pieces = logs.starting_with("codex: malformed / unclassified line");
    // 2500 characters with a cap of 1000 come as 1000, 1000 and 500. The last piece must therefore
    // show a run of 500 but not of 501.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NE(pieces[0].text.find(std::string(512, 'x')), std::string::npos);
    EXPECT_NE(pieces[2].text.find(std::string(500, 'x')), std::string::npos);
    EXPECT_EQ(pieces[2].text.find(std::string(501, 'x')), std::string::npos);
    EXPECT_TRUE((*client)->is_alive());
}

TEST(CodexAppServer, UnansweredCallTimesOutAndLeavesNothingPending) {
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{2};
    auto client = core::block_on(rt, start(fake(script, 1s)));
    ASSERT_TRUE(client) << client.error().full();
    // Only the exact method hang/1 is acknowledged; any other hang/ method falls to the arm that
    // prints nothing.
    auto r = core::block_on(rt, call_on(*client, "hang/forever"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "codex rpc hang/forever timed out after 1s");
    EXPECT_EQ(r.error().kind_as<CallFailure>(), CallFailure::no_answer);
    // A call that timed out must take its entry with it, or the table of waiting calls would grow
    // with each one. The client itself stays usable.
    EXPECT_EQ((*client)->pending_requests(), 0u);
    EXPECT_TRUE((*client)->is_alive());
}

// Goes through a slot, so it covers both an initialize that is refused and one that is left
// unanswered for the one-second limit.
TEST(CodexAppServer, FailedHandshakeKillsTheChildItStarted) {
    struct Case {
        std::string name, cases, error;
        CallFailure how;
    } cases[] = {
        {"refused", R"(*'"method":"initialize"'*) printf '{"id":%s,"error":{"message":"nope"}}\n' "$id" ;;)",
         "codex app-server initialize handshake failed: codex rpc initialize error: nope", CallFailure::refused},
        {"silent", R"(*'"method":"initialize"'*) ;;)",
         "codex app-server initialize handshake failed: codex rpc initialize timed out after 1s", CallFailure::no_answer},
    };
    core::Runtime rt{2};
    for (const auto& c : cases) {
        test_support::TempDir dir;
        auto script = write_server(dir.path(), c.cases);
        ClientSlot slot(fake(script, 1s));
        auto r = core::block_on(rt, from_slot(&slot));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().full(), c.error) << c.name;
        // The full text joins the outer context and its cause with ": ", while outermost gives the
        // context alone. The kind of the inner failure must still be found through that wrapping.
        EXPECT_EQ(r.error().outermost(), "codex app-server initialize handshake failed");
        EXPECT_EQ(r.error().kind_as<CallFailure>(), c.how) << c.name;
        EXPECT_TRUE(reaped_within(read_pid(dir.path()), 20s)) << c.name << ": the server must not linger";
    }
}

TEST(CodexAppServer, MissingProgram) {
    core::Runtime rt{2};
    SpawnOptions o;
    o.command = core::Command("velmora-no-such-codex");
    o.command.arg("app-server");
    ClientSlot slot(o);
    for (int i = 0; i < 2; ++i) {  // the slot stays empty: every use tries again
        auto r = core::block_on(rt, from_slot(&slot));
        ASSERT_FALSE(r);
        // Only the outer context is compared, as the cause below it is worded by the system.
        EXPECT_EQ(r.error().outermost(), "failed to spawn `codex app-server`");
    }
}

awaitable<std::vector<CodexAppServerClient::Ptr>> many_from_slot(ClientSlot* slot, int n) {
    // Each task gets its own copy of the sender. The original is dropped after the loop, so that
    // receiving ends once the last task has finished; if it were kept, the loop that collects the
    // clients would wait forever.
    auto [tx, rx] = core::make_unbounded_channel<CodexAppServerClient::Ptr>();
    for (int i = 0; i < n; ++i)
        core::spawn_detached(co_await boost::asio::this_coro::executor,
                             [](ClientSlot* s, core::Sender<CodexAppServerClient::Ptr> out) -> awaitable<void> {
                                 // The lambda has no captures and takes what it needs as
                                 // parameters. Those are kept in the coroutine frame, while
                                 // captures would die with the temporary lambda before a detached
                                 // task had finished.
                                 auto c = co_await s->get_or_spawn();
                                 // A failed spawn is sent as null, so the number of results still
                                 // equals the number of callers and the test can see which one
                                 // failed.
                                 CodexAppServerClient::Ptr got = c ? *c : nullptr;
                                 co_await out.send(std::move(got));
                             }(slot, tx),
                             "get_or_spawn");
    { auto done = std::move(tx); }
    // Filled in the order in which the tasks finish, not in which they were started.
    std::vector<CodexAppServerClient::Ptr> got;
    while (auto c = co_await rx.recv()) got.push_back(std::move(*c));
    co_return got;
}

TEST(CodexAppServer, ConcurrentCallersShareOneServer) {
    test_support::TempDir dir;
    auto script = write_server(dir.path(), kAnswers);
    core::Runtime rt{4};
    ClientSlot slot(fake(script));
    auto got = core::block_on(rt, many_from_slot(&slot, 6));
    ASSERT_EQ(got.size(), 6u);
    for (const auto& c : got) {
        ASSERT_TRUE(c);
        EXPECT_EQ(c, got[0]);
    }
    // A second server on the same folder would have appended its own initialize line, so the count
    // also shows that no extra child was started and thrown away.
    EXPECT_EQ(received(dir.path()).size(), 1u) << "one server, one handshake";
}

// ---- Turns ----

awaitable<core::Result<void>> turn(ClientSlot* slot, std::optional<fs::path> cwd, std::optional<std::chrono::milliseconds> within,
                           std::string text = "hi") {
    // One text and one image item, so that the translation of both input types shows in the
    // turn/start line: the text goes out under "text", the image under "url".
    std::vector<model::TurnInputItem> input = {{model::TurnInputItem::Type::InputText, std::move(text)},
                                               {model::TurnInputItem::Type::InputImage, "file:///a.png"}};
    co_return co_await send_user_turn(*slot, "t-1", std::move(cwd), std::move(input), within);
}

TEST(CodexAppServer, TurnResumesThenStarts) {
    test_support::TempDir dir;
    // The resume fails; the turn goes out all the same.
    auto script = write_server(dir.path(), R"(*'"method":"thread/resume"'*) printf '{"id":%s,"error":{"message":"no rollout"}}\n' "$id" ;;)");
    core::Runtime rt{2};
    ClientSlot slot(fake(script));
    auto r = core::block_on(rt, turn(&slot, std::nullopt, std::nullopt));
    ASSERT_TRUE(r) << r.error().full();
    r = core::block_on(rt, turn(&slot, fs::path("/work/app"), 30s));
    ASSERT_TRUE(r) << r.error().full();

    auto lines = received(dir.path());
    // One handshake, then a thread/resume and a turn/start for each of the two turns, all through
    // the same server.
    ASSERT_EQ(lines.size(), 5u);
    // Without a working folder the "cwd" key is left out, not sent as null; the second turn shows
    // it present.
    EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":{"persistExtendedHistory":true,"threadId":"t-1"}})");
    EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"hi","type":"text"},)"
                        R"({"type":"image","url":"file:///a.png"}],"threadId":"t-1"}})");
    EXPECT_EQ(lines[3], R"({"id":4,"jsonrpc":"2.0","method":"thread/resume","params":{"cwd":"/work/app","persistExtendedHistory":true,"threadId":"t-1"}})");
}

TEST(CodexAppServer, TurnFateTellsWhetherTheServerMayHaveIt) {
    struct Case {
        // The defaults leave 30 seconds to submit, far more than the 3 seconds a call waits. In
        // "unanswered" the turn is therefore written and the wait for its answer runs out, giving
        // unconfirmed. In "resume too slow" the one second to submit ends first, while the resume
        // is still waiting, so the turn is not written at all.
        std::string name, cases;
        TurnFate fate;
        bool turn_written;
        std::chrono::milliseconds within = 30s;
        std::string text = "hi";
    } cases[] = {
        {"refused", R"(*'"method":"turn/start"'*) printf '{"id":%s,"error":{"message":"busy"}}\n' "$id" ;;)",
         TurnFate::refused, true},
        {"unanswered", R"(*'"method":"turn/start"'*) ;;)", TurnFate::unconfirmed, true},
        {"dies on it", R"(*'"method":"turn/start"'*) exit 0 ;;)", TurnFate::unconfirmed, true},
        {"resume too slow", R"(*'"method":"thread/resume"'*) ;;)", TurnFate::timed_out, false, 1s},
        {"no handshake", R"(*'"method":"initialize"'*) exit 0 ;;)", TurnFate::not_sent, false},
        // The server stops reading: a turn larger than the pipe cannot be written before the time to submit ends.
        {"turn not written in time",
         R"(*'"method":"thread/resume"'*) printf '{"id":%s,"result":{}}\n' "$id"; sleep 30 ;;)", TurnFate::timed_out,
         false, 1s, std::string(1 << 20, 'x')},
    };
    core::Runtime rt{2};
    for (const auto& c : cases) {
        test_support::TempDir dir;
        auto script = write_server(dir.path(), c.cases);
        // Calls wait 3 s for their answers.
        ClientSlot slot(fake(script, 3s));
        // The 1 << 20 characters of the last case make a line of over a million bytes. The script
        // answers the resume and then sleeps, so nobody empties the pipe and the write stalls
        // until the one second is over.
        auto r = core::block_on(rt, turn(&slot, std::nullopt, c.within, c.text));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind_as<TurnFate>(), c.fate) << c.name << ": " << r.error().full();
        bool written = false;
        // The script logs complete lines, and does so before the matching arm runs. A turn it dies
        // on is therefore found here, while one that was only partly written is not.
        for (const auto& l : received(dir.path())) written |= l.find("\"turn/start\"") != std::string::npos;
        EXPECT_EQ(written, c.turn_written) << c.name;
    }
}

// ---- The real codex app-server ----

// A folder beside the test program: codex refuses its helper aliases under /tmp.
class BuildDirHome {
public:
    BuildDirHome() {
        // /proc/self/exe is a link to the running test program, so this needs Linux with /proc
        // mounted.
        auto base = fs::read_symlink("/proc/self/exe").parent_path();
        std::string tmpl = (base / "codex-home-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why the template is a mutable
        // string and is used as the path afterwards.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        fs::create_directories(path_ / ".codex");
    }
    ~BuildDirHome() {
        // The overload with an error code keeps the destructor from throwing; if removal fails,
        // the folder is left behind.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Uses a well-formed thread id that does not exist in the fresh home. The direct resume shows an
// error answer; send_user_turn then carries on past its own failed resume, so the refusal it
// reports is that of the turn.
awaitable<std::pair<core::Result<json>, core::Result<void>>> real_session(CodexAppServerClient::Ptr c, ClientSlot* slot) {
    json params = {{"threadId", "0199aaaa-0000-7000-8000-000000000000"}};
    auto resumed = co_await c->call("thread/resume", std::move(params));
    std::vector<model::TurnInputItem> input = {{model::TurnInputItem::Type::InputText, "hello"}};
    auto sent = co_await send_user_turn(*slot, "0199aaaa-0000-7000-8000-000000000000", std::nullopt, input, 60s);
    co_return std::pair{std::move(resumed), std::move(sent)};
}

TEST(CodexAppServerReal, InitializeHandshakeAndErrorAnswers) {
    auto codex = test_support::real_tool("codex");
    // A missing codex binary fails the test; it is not skipped.
    ASSERT_FALSE(codex.empty());
    BuildDirHome home;
    SpawnOptions o;
    o.command = core::Command(codex.string());
    o.command.arg("app-server").cwd(home.path());
    // Both variables point into the temporary folder, so the server starts from an empty
    // configuration and leaves the user's own alone.
    o.command.env("HOME", home.path().string()).env("CODEX_HOME", (home.path() / ".codex").string());
    // Only a guard against a hang: a loaded machine starts node and codex slowly.
    o.call_limit = 90s;

    core::Runtime rt{2};
    // Held by pointer so that the test can destroy the slot before its end and watch the server
    // go.
    auto slot = std::make_unique<ClientSlot>(o);
    auto client = core::block_on(rt, from_slot(slot.get()));
    ASSERT_TRUE(client) << client.error().full();
    EXPECT_TRUE((*client)->is_alive());
    auto pid = (*client)->pid();
    ASSERT_TRUE(pid);

    auto [resumed, sent] = core::block_on(rt, real_session(*client, slot.get()));
    ASSERT_FALSE(resumed);
    // Only the prefix built by the client is compared; the rest is codex's own wording.
    EXPECT_TRUE(resumed.error().full().starts_with("codex rpc thread/resume error: ")) << resumed.error().full();
    // No such thread: refused, and refused for that, not for the shape of the input.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind_as<TurnFate>(), TurnFate::refused) << sent.error().full();
    // An "unknown variant" message would mean that codex could not parse the input items, so the
    // refusal would say nothing about the thread.
    EXPECT_EQ(sent.error().full().find("unknown variant"), std::string::npos) << sent.error().full();

    // The test's handle and the slot's both keep the client alive, so both have to go. The pid was
    // copied earlier because the client can no longer be asked for it.
    client->reset();
    slot.reset();  // the last handle goes: the server is stopped and reaped
    EXPECT_TRUE(reaped_within(*pid, 30s));
}

}  // namespace
}  // namespace velmora::codex_app_server
