/*
 * Exercises CodexAdapter from the outside: listing and reading stored threads, and sending turns.
 * The store tests write rollout and index files under a temporary home, run the adapter's
 * coroutines to completion with block_on, and compare what comes back. The turn tests put a shell
 * script named codex first on PATH, which plays both the app-server and the command line and logs
 * what it receives, so a test can tell which route a turn took. Home, PATH and CODEX_HOME are
 * state of the whole process, so the objects that change them must be set up before the adapter
 * call and outlive it.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapters/codex.hpp"
#include "core/async.hpp"
#include "support/deep_json.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

namespace fs = std::filesystem;
namespace cas = codex_app_server;
using boost::asio::awaitable;
using model::ThreadInfo;
using model::TurnInputItem;
using namespace std::chrono_literals;

// Builds the first line of a rollout file. A missing cwd or ts is left out of the payload
// altogether, but the outer timestamp is then written as an empty string, so a session without a
// start time still has that field. The trailing newline lets callers append further lines
// directly.
std::string meta(std::string_view id, std::optional<std::string_view> cwd, std::optional<std::string_view> ts) {
    nlohmann::json payload = {{"id", id}, {"originator", "codex_cli_rs"}};
    if (cwd) payload["cwd"] = *cwd;
    if (ts) payload["timestamp"] = *ts;
    return nlohmann::json{{"type", "session_meta"}, {"timestamp", ts.value_or("")}, {"payload", payload}}.dump() + "\n";
}

// Parameters are taken by value so that the coroutine frame owns them; a reference to a caller's
// temporary could dangle once the coroutine suspends. The adapter is held only as a pointer and
// must outlive the call, which holds here because block_on returns only with the result.
awaitable<core::Result<std::vector<ThreadInfo>>> list(const CodexAdapter* a, std::optional<std::string> cwd) {
    co_return co_await a->list_threads(std::move(cwd));
}

awaitable<core::Result<std::vector<model::ThreadItem>>> read(const CodexAdapter* a, std::string id) {
    co_return co_await a->read_thread(std::move(id), std::nullopt);
}

// Counts matches instead of stopping at the first, so a missing registration (0) and a double one
// (2) both fail.
TEST(CodexAdapter, RegisteredUnderItsKind) {
    int found = 0;
    for (const auto& a : make_builtin_adapters()) {
        if (a->kind() != "codex") continue;
        ++found;
        EXPECT_NE(dynamic_cast<const CodexAdapter*>(a.get()), nullptr);
        EXPECT_EQ(a->display_name(), "OpenAI Codex");
        EXPECT_EQ(a->capabilities(), (std::vector<std::string>{"stream", "stdin", "interactive", "history", "app_server"}));
        EXPECT_TRUE(a->supports_app_server());
        EXPECT_TRUE(a->feeds_prompt_via_stdin());
    }
    EXPECT_EQ(found, 1);
}

TEST(CodexAdapter, OneTurnSessionsEndTheirInputAfterThePrompt) {
    // "codex exec" waits for the end of its input before it starts; left open, the session never ends.
    const CodexAdapter a;
    // The subcommand counts wherever it stands: in {"-m", "o3", "exec", ...} it comes after an
    // option and that option's value. "e" is treated like "exec", while "resume" on its own keeps
    // the input open.
    const struct {
        std::vector<std::string> args;
        bool closes;
    } cases[] = {
        {{}, false},
        {{"--model", "o3"}, false},
        {{"exec"}, true},
        {{"e", "--json"}, true},
        {{"-m", "o3", "exec", "--skip-git-repo-check"}, true},
        {{"resume", "--last"}, false},
    };
    for (const auto& c : cases) {
        SessionContext ctx;
        ctx.extra_args = c.args;
        EXPECT_EQ(a.closes_stdin_after_prompt(ctx), c.closes) << ::testing::PrintToString(c.args);
    }
}

// ---- Threads from the rollout files ----

class CodexStore : public ::testing::Test {
protected:
    // Each file stands for one rule of the listing. Modification times run from 10 to 50 seconds
    // ago for the sessions that count; the files to be skipped are 5 seconds old, newer than all
    // of those, so being old cannot be what keeps them out.
    void SetUp() override {
        auto s = home.path() / ".codex" / "sessions";
        // Newest file first: a, a-old, b, c, d; the skipped ones anywhere.
        add(s / "2025/03/01/rollout-2025-03-01T00-00-00-0199-a.jsonl", meta("0199-a", "/work/app", "2025-03-01T00:00:00Z"), 10);
        // Same id as the file above on purpose: two rollouts of one thread are listed as two
        // entries, and reading the thread has to choose between them.
        add(s / "2025/01/01/rollout-2025-01-01T00-00-00-0199-a.jsonl", meta("0199-a", "/work/app", "2025-01-01T00:00:00Z"), 20);
        add(s / "2025/01/02/rollout-2025-01-02T00-00-00-0199-b.jsonl", meta("0199-b", "/work/app/sub", "2025-01-02T00:00:00Z"), 30);
        // "/work/apple" begins with the text "/work/app" but is not inside that folder, so a plain
        // prefix comparison would list it wrongly.
        add(s / "2025/01/03/rollout-2025-01-03T00-00-00-0199-c.jsonl", meta("0199-c", "/work/apple", "2025-01-03T00:00:00Z"), 40);
        // Has neither folder nor start time, and no index record either, so its update time stays
        // unset and it sorts last.
        add(s / "2025/01/04/rollout-0199-d.jsonl", meta("0199-d", std::nullopt, std::nullopt), 50);
        // Well-formed JSON whose first line is not session_meta; the id in its payload must not be
        // taken for a thread id.
        add(s / "x/rollout-not-meta.jsonl", R"({"type":"response_item","payload":{"id":"n"}})" "\n", 5);
        add(s / "x/rollout-no-id.jsonl", R"({"type":"session_meta","payload":{"cwd":"/work/app"}})" "\n", 5);
        // The valid session_meta is on the second line. The file is still skipped, because only
        // the first line can identify a session.
        add(s / "x/rollout-broken.jsonl", "{oops\n" + meta("0199-z", "/work/app", "2025-09-09T00:00:00Z"), 5);
        add(s / "x/notes.txt", meta("0199-t", "/work/app", "2025-09-09T00:00:00Z"), 5);
        // Two lines for 0199-b check that the last one wins as a whole: it has no thread_name, so
        // "Old name" must disappear. The line without an id and the line that is not JSON must be
        // ignored without losing the good records.
        test_support::write_text(home.path() / ".codex" / "session_index.jsonl",
              R"({"id":"0199-a","thread_name":"First","updated_at":"2025-04-01T00:00:00Z"})" "\n"
              R"({"id":"0199-b","thread_name":"Old name","updated_at":"2025-02-01T00:00:00Z"})" "\n"
              R"({"id":"0199-b","updated_at":"2025-02-02T00:00:00Z"})" "\n"
              R"({"thread_name":"orphan","updated_at":"2030-01-01T00:00:00Z"})" "\n"
              "not json\n");
    }

    // The time is set after the write, since writing would reset the modification time to now and
    // undo the order the tests rely on.
    void add(const fs::path& p, const std::string& text, int seconds_ago) {
        test_support::write_text(p, text);
        test_support::set_mtime_ago(p, std::chrono::seconds(seconds_ago));
    }

    static std::vector<std::string> ids(const std::vector<ThreadInfo>& ts) {
        std::vector<std::string> out;
        for (const auto& t : ts) out.push_back(t.id);
        return out;
    }

    // Declared first, so the home is in place before the adapter is built and goes away only after
    // the adapter and the runtime.
    test_support::TempHome home;
    core::Runtime rt{2};
    CodexAdapter adapter;
};

TEST_F(CodexStore, ListsSessionsNewestUpdateFirst) {
    auto all = core::block_on(rt, list(&adapter, std::nullopt));
    ASSERT_TRUE(all) << all.error().full();
    // Equal update times keep the newest file first; no update time goes last.
    EXPECT_EQ(ids(*all), (std::vector<std::string>{"0199-a", "0199-a", "0199-b", "0199-c", "0199-d"}));
    const auto& a = (*all)[0];
    EXPECT_EQ(a.title, "First");
    EXPECT_EQ(a.created_at, "2025-03-01T00:00:00Z");
    EXPECT_EQ(a.updated_at, "2025-04-01T00:00:00Z");
    // The index record belongs to the id, not to a file, but the creation time comes from each
    // rollout's own first line.
    EXPECT_EQ((*all)[1].created_at, "2025-01-01T00:00:00Z");
    const auto& b = (*all)[2];
    EXPECT_EQ(b.title, std::nullopt) << "the later index line replaces the record whole";
    EXPECT_EQ(b.updated_at, "2025-02-02T00:00:00Z");
    EXPECT_EQ(b.cwd, "/work/app/sub");
    EXPECT_EQ(b.runtime_kind, "codex");
    EXPECT_FALSE(b.archived);
    EXPECT_EQ(b.state, std::nullopt);
    EXPECT_EQ(b.source_path, (home.path() / ".codex/sessions/2025/01/02/rollout-2025-01-02T00-00-00-0199-b.jsonl").string());
    const auto& c = (*all)[3];
    EXPECT_EQ(c.updated_at, "2025-01-03T00:00:00Z") << "no index record: the start time";
    const auto& d = (*all)[4];
    EXPECT_EQ(d.cwd, std::nullopt);
    EXPECT_EQ(d.updated_at, std::nullopt);
}

// Folders are compared by whole path components, and a trailing slash makes no difference. "/work"
// takes in "/work/app", "/work/app/sub" and "/work/apple", but not 0199-d: a session without a
// folder matches no filter and shows up only in an unfiltered list.
TEST_F(CodexStore, ListsOnlyTheRequestedFolderAndBelow) {
    struct Case {
        std::string cwd;
        std::vector<std::string> ids;
    } cases[] = {
        {"/work/app", {"0199-a", "0199-a", "0199-b"}},
        {"/work/app/", {"0199-a", "0199-a", "0199-b"}},
        {"/work/app/sub", {"0199-b"}},
        {"/work", {"0199-a", "0199-a", "0199-b", "0199-c"}},
        {"/elsewhere", {}},
    };
    for (const auto& k : cases) {
        auto got = core::block_on(rt, list(&adapter, k.cwd));
        ASSERT_TRUE(got);
        EXPECT_EQ(ids(*got), k.ids) << k.cwd;
    }
}

// A missing store is a normal state, not an error: listing and reading both succeed with nothing
// in them.
TEST(CodexAdapterStore, WithoutStoreOrIndex) {
    test_support::TempHome home;
    core::Runtime rt{2};
    CodexAdapter adapter;
    auto none = core::block_on(rt, list(&adapter, std::nullopt));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto items = core::block_on(rt, read(&adapter, "0199-a"));
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->empty());

    // The file sits directly in sessions and its name carries no date or "rollout-" prefix, yet it
    // is found. With no index file, the title is unset and the update time falls back to the start
    // time.
    test_support::write_text(home.path() / ".codex/sessions/r-0199-q.jsonl", meta("0199-q", "/w", "2025-01-01T00:00:00Z"));
    auto one = core::block_on(rt, list(&adapter, std::nullopt));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].title, std::nullopt);
    EXPECT_EQ((*one)[0].updated_at, "2025-01-01T00:00:00Z");
}

// Comparing serialized text also pins down the fields that must be absent, such as "at" on a line
// without a timestamp, and a failure prints readable JSON.
std::vector<std::string> texts(const std::vector<model::ThreadItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(model::to_json(i).dump());
    return out;
}

TEST(CodexRollout, LinesBecomeThreadItems) {
    // 21 lines go in and 13 items must come out. The eight that yield nothing are the
    // session_meta, the message with empty content, the one whose content is a number, the two
    // reasoning lines without a summary, the turn_context, the broken line and the array. None of
    // them may stop the lines that follow.
    std::string rollout = meta("0199-r", "/w", "t0") +
        R"({"type":"response_item","timestamp":"t1","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"data:x"},{"type":"input_image"},{"type":"weird","text":"w"},{"text":"bare"},"s",{"type":"output_text"}]}})" "\n"
        R"({"type":"response_item","payload":{"type":"message","content":"plain"}})" "\n"
        R"({"type":"response_item","timestamp":"t3","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ans"}]}})" "\n"
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})" "\n"
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":5}})" "\n"
        R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})" "\n"
        R"({"type":"response_item","payload":{"type":"reasoning"}})" "\n"
        R"({"type":"response_item","timestamp":"t4","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"think"},{"x":1}]}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\"ls\"}","call_id":"c1"}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","arguments":{"a":1}}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":{"a":1}}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call_output","output":"done"}})" "\n"
        R"({"type":"event_msg","timestamp":"t5","payload":{"type":"token_count","n":3}})" "\n"
        R"({"type":"event_msg"})" "\n"
        R"({"type":"response_item","payload":{"type":"ghost_snapshot","x":1}})" "\n"
        R"({"type":"response_item","payload":{"type":"","x":2}})" "\n"
        R"({"type":"response_item","payload":{"x":3}})" "\n"
        R"({"type":"turn_context","payload":{"cwd":"/w"}})" "\n"
        "{broken\n"
        R"(["not","an","object"])" "\n";
    // In the first message, any part with text becomes input_text whatever its type; the image
    // without a URL, the bare string and the part without text are dropped, leaving four of seven.
    // A message without a role counts as the assistant's, and its plain string becomes one
    // output_text part. Tool output that is not a string turns into "", whereas object arguments
    // of a call are kept as they are. Unknown payloads are preserved as "other", with "event:"
    // before the kind if they came from event_msg.
    std::vector<std::string> want = {
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"data:x"},{"type":"input_text","text":"w"},{"type":"input_text","text":"bare"}],"at":"t1"})",
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"plain"}]})",
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ans"}],"at":"t3"})",
        R"({"type":"reasoning","summary":[{"text":"think"}],"at":"t4"})",
        R"({"type":"function_call","name":"shell","arguments":"{\"cmd\":\"ls\"}","call_id":"c1"})",
        R"({"type":"function_call","name":"","arguments":{"a":1}})",
        R"({"type":"function_call_output","call_id":"c1","output":""})",
        R"({"type":"function_call_output","call_id":"","output":"done"})",
        R"({"type":"other","kind":"event:token_count","payload":{"n":3,"type":"token_count"},"at":"t5"})",
        R"({"type":"other","kind":"event:","payload":null})",
        R"({"type":"other","kind":"ghost_snapshot","payload":{"type":"ghost_snapshot","x":1}})",
        R"({"type":"other","kind":"","payload":{"type":"","x":2}})",
        R"({"type":"other","kind":"","payload":{"x":3}})",
    };

    test_support::TempHome home;
    test_support::write_text(home.path() / ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-0199-r.jsonl", rollout);
    core::Runtime rt{2};
    CodexAdapter adapter;
    auto items = core::block_on(rt, read(&adapter, "0199-r"));
    ASSERT_TRUE(items) << items.error().full();
    EXPECT_EQ(texts(*items), want);
}

TEST_F(CodexStore, ReadsTheNewestRolloutOfExactlyThatThread) {
    auto s = home.path() / ".codex" / "sessions";
    // Replaces both 0199-a files from SetUp with ones that differ in a single event, so the item
    // read back tells which file was chosen. Rewriting renews the modification times, so they are
    // set again.
    test_support::write_text(s / "2025/03/01/rollout-2025-03-01T00-00-00-0199-a.jsonl",
          meta("0199-a", "/work/app", "t") + R"({"type":"event_msg","payload":{"type":"new"}})" "\n");
    test_support::set_mtime_ago(s / "2025/03/01/rollout-2025-03-01T00-00-00-0199-a.jsonl", std::chrono::seconds(10));
    test_support::write_text(s / "2025/01/01/rollout-2025-01-01T00-00-00-0199-a.jsonl",
          meta("0199-a", "/work/app", "t") + R"({"type":"event_msg","payload":{"type":"old"}})" "\n");
    test_support::set_mtime_ago(s / "2025/01/01/rollout-2025-01-01T00-00-00-0199-a.jsonl", std::chrono::seconds(20));

    auto items = core::block_on(rt, read(&adapter, "0199-a"));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(std::get<model::ThreadItem::Other>((*items)[0].value).kind, "event:new");

    // "a" ends the file names of thread 0199-a, but names no thread.
    auto partial = core::block_on(rt, read(&adapter, "a"));
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->empty());

    // Ids that are empty or could lead out of the store as a path are errors, unlike the merely
    // unknown "a" above, which reads as an empty thread.
    for (std::string bad : {"", "..", "../0199-a", "x/0199-a"}) {
        auto r = core::block_on(rt, read(&adapter, bad));
        EXPECT_FALSE(r) << bad;
    }
}

// The tool keeps its store where CODEX_HOME says when that is set; an empty value counts as unset.
TEST(CodexAdapterStore, FollowsCodexHome) {
    test_support::TempHome home;
    test_support::TempDir elsewhere;
    // A decoy in the default store: while CODEX_HOME points elsewhere it must be neither listed
    // nor readable, since the two stores are not merged.
    test_support::write_text(home.path() / ".codex/sessions/r-0199-home.jsonl", meta("0199-home", "/w", "2025-01-01T00:00:00Z"));
    test_support::write_text(elsewhere.path() / "sessions/2025/r-0199-else.jsonl",
                        meta("0199-else", "/w", "2025-01-02T00:00:00Z") +
                            R"({"type":"event_msg","payload":{"type":"moved"}})" "\n");
    // Lies beside sessions, directly under the CODEX_HOME folder with no ".codex" level between.
    // The title "Moved" below proves that the index follows the variable too.
    test_support::write_text(elsewhere.path() / "session_index.jsonl", R"({"id":"0199-else","thread_name":"Moved"})" "\n");
    core::Runtime rt{2};
    CodexAdapter adapter;

    test_support::ScopedEnv codex_home("CODEX_HOME", elsewhere.path().string());
    EXPECT_EQ(CodexAdapter::sessions_root(), elsewhere.path() / "sessions");
    auto listed = core::block_on(rt, list(&adapter, std::nullopt));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "0199-else");
    EXPECT_EQ((*listed)[0].title, "Moved");
    auto items = core::block_on(rt, read(&adapter, "0199-else"));
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 1u);
    EXPECT_TRUE(core::block_on(rt, read(&adapter, "0199-home"))->empty());

    // Overrides the value set above while that object is still alive. Declared later, it is
    // destroyed first, so the two changes unwind in reverse order.
    test_support::ScopedEnv empty("CODEX_HOME", "");
    EXPECT_EQ(CodexAdapter::sessions_root(), home.path() / ".codex" / "sessions");
    listed = core::block_on(rt, list(&adapter, std::nullopt));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "0199-home");
}

// A line nested 100,000 levels took the whole process down; now it is skipped with a warning, wherever it is.
TEST(CodexAdapterStore, DeeplyNestedLinesAreSkipped) {
    // The same depth is tried in three places: inside the first line of a rollout, in the middle
    // of another rollout, and at the top of the index.
    const std::string deep = test_support::nested_arrays(100'000);
    test_support::TempHome home;
    auto s = home.path() / ".codex" / "sessions";
    // Here the skipped line is the one that identifies the session, so the whole file drops out of
    // the list. In the other two places only the deep line is lost.
    test_support::write_text(s / "r-0199-deep-first.jsonl",
                        test_support::nested_to(R"({"type":"session_meta","payload":{"id":"0199-deep-first","x":@}})", 100'000));
    test_support::write_text(s / "r-0199-ok.jsonl", meta("0199-ok", "/w", "2025-01-01T00:00:00Z") + deep + "\n" +
                                                   R"({"type":"event_msg","payload":{"type":"after"}})" "\n");
    test_support::write_text(home.path() / ".codex/session_index.jsonl",
                        deep + "\n" R"({"id":"0199-ok","thread_name":"Still named"})" "\n");
    core::Runtime rt{2};
    CodexAdapter adapter;
    test_support::LogCapture log;

    auto listed = core::block_on(rt, list(&adapter, std::nullopt));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "0199-ok");
    EXPECT_EQ((*listed)[0].title, "Still named");
    auto items = core::block_on(rt, read(&adapter, "0199-ok"));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(std::get<model::ThreadItem::Other>((*items)[0].value).kind, "event:after");
    EXPECT_FALSE(log.starting_with("json: skipping a value nested deeper than").empty());
}

// A rollout past the size bound is refused with a clear error instead of filling the memory.
TEST(CodexAdapterStore, ReadingARolloutPastTheSizeBoundFails) {
    test_support::TempHome home;
    const auto file = home.path() / ".codex/sessions/r-0199-big.jsonl";
    // Grown past 4096 bytes, four times the file bound set below, while each single line stays
    // under the 512-byte line bound. Only the file size can therefore be the reason for the
    // refusal.
    std::string rollout = meta("0199-big", "/w", "2025-01-01T00:00:00Z");
    while (rollout.size() < 4096) rollout += R"({"type":"event_msg","payload":{"type":"tick"}})" "\n";
    test_support::write_text(file, rollout);
    core::Runtime rt{2};
    CodexAdapter adapter(cas::ClientSlot::process(), kCodexSubmitLimit, {.max_file_bytes = 1024, .max_line_bytes = 512});
    auto items = core::block_on(rt, read(&adapter, "0199-big"));
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().full(),
              fmt::format("{} is {} bytes; threads are read from files of at most 1024 bytes", file.string(), rollout.size()));
    // Listing reads only the first line.
    auto listed = core::block_on(rt, list(&adapter, std::nullopt));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

// ---- Turns: the app-server first, the command line only when the server did not take the turn ----

// A fake `codex` on PATH: "app-server" answers by method (shell `case` arms over $line, $id), "exec" logs its
// arguments to cli (one per line, then "--end--") and runs `cli_body`.
class FakeCodex {
public:
    // The bin folder goes in front of the existing PATH, so the fake hides a real codex while
    // other programs stay reachable. Create it before anything that may start codex, and let it
    // outlive that.
    FakeCodex(std::string_view server_cases, std::string_view cli_body = "exit 0") {
        auto p = bin_.path() / "codex";
        std::ofstream f(p);
        // The server_cases arms come before the catch-all, so they override its default reply, an
        // empty result. An arm that prints nothing leaves the request unanswered. The id is cut
        // from the text, so a request must begin with it: {"id":7,"method":... gives 7. Requests
        // are logged before they are answered. Any other subcommand, or an exec whose cli_body
        // does not exit, ends with status 9.
        f << "#!/bin/sh\n"
          << "d='" << bin_.path().string() << "'\n"
          << "if [ \"$1\" = exec ]; then\n"
          << "  for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/cli\"; done; echo --end-- >> \"$d/cli\"\n"
          << "  " << cli_body << "\n"
          << "fi\n"
          << "[ \"$1\" = app-server ] || exit 9\n"
          << "while IFS= read -r line; do\n"
          << "  printf '%s\\n' \"$line\" >> \"$d/received\"\n"
          << "  id=${line#\\{\\\"id\\\":}; id=${id%%,*}\n"
          << "  case \"$line\" in\n"
          << server_cases << "\n"
          << "    *) printf '{\"id\":%s,\"result\":{}}\\n' \"$id\" ;;\n"
          << "  esac\n"
          << "done\n";
        // Closed before use so that the buffered script text is on disk when codex is started.
        f.close();
        fs::permissions(p, fs::perms::owner_all);
        if (const char* old = std::getenv("PATH")) saved_path_ = old;
        ::setenv("PATH", (bin_.path().string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    // A PATH that was unset is unset again instead of being left empty. This runs before bin_ is
    // destroyed, so PATH no longer names the folder by then.
    ~FakeCodex() {
        if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
        else ::unsetenv("PATH");
    }

    // The arguments of each command-line run.
    std::vector<std::vector<std::string>> cli_runs() const {
        // Starts with one open run, and each "--end--" opens the next, so the last one is always
        // empty and is dropped. "exec", "resume", "--end--" gives one run of two arguments; a
        // missing log gives none. An argument containing a line break would come back as several.
        std::vector<std::vector<std::string>> runs(1);
        std::ifstream f(bin_.path() / "cli");
        for (std::string l; std::getline(f, l);) {
            if (l == "--end--") runs.emplace_back();
            else runs.back().push_back(l);
        }
        runs.pop_back();
        return runs;
    }
    // Searches the raw log for the compact form "method":"...", without spaces. It tells whether
    // the request arrived, not whether it was answered.
    bool server_got(std::string_view method) const {
        std::ifstream f(bin_.path() / "received");
        for (std::string l; std::getline(f, l);)
            if (l.find(fmt::format("\"method\":\"{}\"", method)) != std::string::npos) return true;
        return false;
    }

private:
    test_support::TempDir bin_;
    std::optional<std::string> saved_path_;
};

awaitable<core::Result<void>> send(const CodexAdapter* a, std::string id, std::vector<TurnInputItem> input) {
    co_return co_await a->send_turn(std::move(id), std::string("/"), std::move(input));
}

// One text and one image, so the fallback also shows how an image is written as a command-line
// argument.
std::vector<TurnInputItem> hello() { return {{TurnInputItem::Type::InputText, "hello"}, {TurnInputItem::Type::InputImage, "file:///a.png"}}; }

TEST(CodexSendTurn, CommandLineOnlyWhenTheServerDidNotTakeTheTurn) {
    // The dividing line is whether the server may have the turn. Refused, never started or stuck
    // before turn/start: the turn is not running, so the command line takes it. Once turn/start
    // was written and no answer came, the turn may be running, and sending it again could run it
    // twice, so the call fails instead.
    struct Case {
        std::string name, server;
        std::chrono::milliseconds submit_limit;
        bool ok, cli, turn_written;
        std::string warning;  // the one warning logged
    } cases[] = {
        {"accepted", "", 30s, true, false, true, ""},
        {"refused", R"(*'"method":"turn/start"'*) printf '{"id":%s,"error":{"message":"busy"}}\n' "$id" ;;)", 30s,
         true, true, true, "codex.send_turn: app-server failed; falling back to CLI"},
        {"no server", R"(*'"method":"initialize"'*) exit 1 ;;)", 30s, true, true, false,
         "codex.send_turn: app-server failed; falling back to CLI"},
        {"too slow", R"(*'"method":"thread/resume"'*) ;;)", 1s, true, true, false,
         "codex.send_turn: app-server timed out (>1s); falling back to CLI"},
        {"unconfirmed", R"(*'"method":"turn/start"'*) ;;)", 30s, false, false, true,
         "codex.send_turn: app-server did not confirm the turn; not sending it again"},
    };
    for (const auto& c : cases) {
        test_support::LogCapture logs;
        FakeCodex codex(c.server);
        cas::SpawnOptions opts;  // `codex app-server` from PATH: the fake
        // Lies between the two submit limits. In "too slow" the 1s submit limit runs out first,
        // during thread/resume; in "unconfirmed" the unanswered turn/start gives up after 3s, long
        // before the 30s limit.
        opts.call_limit = 3s;
        core::Runtime rt{2};
        // Each case gets its own slot, so no server started from an earlier case's fake is reused.
        CodexAdapter adapter(std::make_shared<cas::ClientSlot>(opts), c.submit_limit);
        auto r = core::block_on(rt, send(&adapter, "0199-t", hello()));
        EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().full());
        EXPECT_EQ(codex.server_got("turn/start"), c.turn_written) << c.name;
        auto runs = codex.cli_runs();
        if (c.cli) {
            ASSERT_EQ(runs.size(), 1u) << c.name;
            EXPECT_EQ(runs[0], (std::vector<std::string>{"exec", "resume", "--", "0199-t", "hello", "[image: file:///a.png]"}))
                << c.name;
        } else {
            EXPECT_TRUE(runs.empty()) << c.name;
        }
        // Counts the adapter's own warnings, whatever their text, while the check further down
        // looks for the expected one. Together they rule out a second, different warning; warnings
        // from other code are ignored.
        size_t warnings = 0;
        for (const auto& l : logs.lines()) warnings += l.level == spdlog::level::warn && l.text.starts_with("codex.send_turn");
        if (c.warning.empty()) {
            EXPECT_EQ(warnings, 0u) << c.name;
        } else {
            EXPECT_EQ(warnings, 1u) << c.name;
            EXPECT_EQ(logs.starting_with(c.warning).size(), 1u) << c.name;
        }
        // Callers can recognise this outcome by the error's kind without parsing its text. Only
        // the start of the message is compared, as the cause follows it.
        if (!c.ok) {
            EXPECT_TRUE(r.error().full().starts_with("codex.send_turn: app-server did not confirm the turn: ")) << r.error().full();
            EXPECT_EQ(r.error().kind_as<cas::TurnFate>(), cas::TurnFate::unconfirmed) << c.name;
        }
    }
}

TEST(CodexSendTurn, FallbackFailuresAndInput) {
    // Refusing turn/start is the quickest way to the command line: the server answers at once, so
    // no time limit has to run out. Each block below has its own FakeCodex, whose destructor
    // restores PATH before the next one.
    const std::string refuse = R"(*'"method":"turn/start"'*) printf '{"id":%s,"error":{"message":"no"}}\n' "$id" ;;)";
    core::Runtime rt{2};
    {
        // The fallback's exit status and its error output, trimmed of surrounding blanks, must
        // both reach the caller.
        FakeCodex codex(refuse, "echo '  boom  ' >&2; exit 3");
        CodexAdapter adapter(std::make_shared<cas::ClientSlot>());
        auto r = core::block_on(rt, send(&adapter, "0199-t", hello()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "codex.send_turn: `codex` exited 3: boom");
    }
    {
        // Blank input: nothing to send on the command line.
        FakeCodex codex(refuse);
        CodexAdapter adapter(std::make_shared<cas::ClientSlot>());
        auto r = core::block_on(rt, send(&adapter, "0199-t", {{TurnInputItem::Type::InputText, "  \n "}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "empty turn input");
        EXPECT_TRUE(codex.cli_runs().empty());
    }
    {
        // A turn that looks like an option still reaches codex as the prompt.
        FakeCodex codex(refuse);
        CodexAdapter adapter(std::make_shared<cas::ClientSlot>());
        auto r = core::block_on(rt, send(&adapter, "0199-t", {{TurnInputItem::Type::InputText, "-h"}}));
        ASSERT_TRUE(r) << r.error().full();
        auto runs = codex.cli_runs();
        ASSERT_EQ(runs.size(), 1u);
        // The "--" before the thread id ends option parsing, so "-h" is passed as the prompt and
        // does not ask for help.
        EXPECT_EQ(runs[0], (std::vector<std::string>{"exec", "resume", "--", "0199-t", "-h"}));
    }
    {
        // Neither a server nor a command line.
        test_support::TempDir empty;
        // Copied into a string because setenv may invalidate the pointer from getenv. PATH is put
        // back before the first ASSERT, which would leave the test on failure with the empty PATH
        // still set.
        std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", empty.path().c_str(), 1);
        CodexAdapter adapter(std::make_shared<cas::ClientSlot>());
        auto r = core::block_on(rt, send(&adapter, "0199-t", hello()));
        ::setenv("PATH", saved.c_str(), 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "codex.send_turn: spawn `codex`: No such file or directory");
    }
    {
        // This fake accepts every request, so a failure can only come from the adapter's own check
        // of the id. That check must run before the server is even started, hence the look for
        // "initialize".
        FakeCodex codex("");
        CodexAdapter adapter(std::make_shared<cas::ClientSlot>());
        for (std::string bad : {"", "../x", "a/b"}) {
            auto r = core::block_on(rt, send(&adapter, bad, hello()));
            EXPECT_FALSE(r) << bad;
        }
        EXPECT_FALSE(codex.server_got("initialize")) << "a bad id reaches neither the server nor the command line";
        EXPECT_TRUE(codex.cli_runs().empty());
    }
}

}  // namespace
}  // namespace velmora::adapters
