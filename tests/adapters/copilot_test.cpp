/*
 * Checks the Copilot adapter, from the text of one workspace file up to whole session folders
 * written below a temporary home. A session folder holds workspace.yaml, which gives the listing
 * its id, title, folder and times, and events.jsonl, which gives the state when listing and the
 * items when reading. The fixture writes such folders and runs the adapter's asynchronous calls to
 * their end on a runtime. COPILOT_HOME has to be cleared before those calls, since it would move
 * the root away from the temporary home. The last two tests cover the registered adapter and a
 * session written by the real tool.
 */
#include <gtest/gtest.h>

#include "adapters/adapter.hpp"
#include "adapters/copilot.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "core/process.hpp"
#include "support/deep_json.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/real_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

namespace fs = std::filesystem;
using model::ContentPart;
using model::ThreadItem;
using test_support::SavedEnv;
using test_support::write_text;

TEST(CopilotWorkspace, TopLevelKeyValueLines) {
    struct Case {
        std::string text;
        // The braces fill id, cwd, summary, created_at and updated_at in that order. Backslashes
        // in a value are not escapes: once C++ has read the literal, the first text holds
        // C:\work\app, and the result must hold the same.
        CopilotWorkspace want;
    } cases[] = {
        {"id: abc\ncwd: \"C:\\work\\app\"\nsummary: 'Fix tests'\n", {"abc", "C:\\work\\app", "Fix tests", {}, {}}},
        // Nested and colon-less lines are skipped; the later id wins; the value is cut at the first colon only.
        {"id: first\n  id: nested\n\tsummary: tabbed\nno colon here\nid: second\ncwd: /a:b \r\n"
         "created_at: 2025-01-02T03:04:05Z\r\nupdated_at: \"2025-01-03\"\n",
         {"second", "/a:b", "", "2025-01-02T03:04:05Z", "2025-01-03"}},
        // Only one matching pair of quotes goes; a lone or mismatched quote stays; other keys are ignored.
        {"id: 'x\"\nsummary: \"\"\nsummary_count: 3\ncwd: '\n", {"'x\"", "'", "", {}, {}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_copilot_workspace(c.text), c.want) << c.text;
}

class CopilotStore : public ::testing::Test {
protected:
    // Members are built before this body runs, so copilot_home_ has already been constructed when
    // the variable is cleared.
    CopilotStore() { ::unsetenv("COPILOT_HOME"); }

    fs::path root() const { return home_.path() / ".copilot" / "session-state"; }
    // Leaving `events` out writes no log at all, which is not the same as passing an empty string:
    // that writes an empty file.
    void session(const std::string& dir, const std::string& workspace, std::optional<std::string> events = {}) {
        write_text(root() / dir / "workspace.yaml", workspace);
        if (events) write_text(root() / dir / "events.jsonl", *events);
    }
    // A failed listing is recorded with EXPECT_TRUE because the ASSERT macros cannot be used in a
    // function that returns a value. The test then goes on with an empty vector, and still fails
    // even where an empty list is what it expects.
    std::vector<model::ThreadInfo> list(std::optional<std::string> cwd = {}) {
        auto r = core::block_on(rt_, adapter_.list_threads(std::move(cwd)));
        EXPECT_TRUE(r);
        return r ? *r : std::vector<model::ThreadInfo>{};
    }
    core::Result<std::vector<ThreadItem>> read(std::string id) {
        return core::block_on(rt_, adapter_.read_thread(std::move(id), std::nullopt));
    }

    SavedEnv copilot_home_{"COPILOT_HOME"};
    test_support::TempHome home_;
    // Declared after home_, so the runtime and the adapter are destroyed before the temporary home
    // is.
    core::Runtime rt_{2};
    CopilotAdapter adapter_;
};

TEST_F(CopilotStore, RootFollowsCopilotHome) {
    EXPECT_EQ(CopilotAdapter::sessions_root(), root());
    ::setenv("COPILOT_HOME", "   ", 1);
    // A value made of spaces counts as unset.
    EXPECT_EQ(CopilotAdapter::sessions_root(), root());
    ::setenv("COPILOT_HOME", " /opt/cp ", 1);
    // The value is trimmed and takes the place of the .copilot folder, so session-state comes
    // directly below /opt/cp.
    EXPECT_EQ(CopilotAdapter::sessions_root(), fs::path("/opt/cp/session-state"));
}

TEST_F(CopilotStore, ListsSessionsNewestFirstWithTheirState) {
    // The log has an end followed by an error, so taking the first match instead of the last would
    // give "completed".
    session("a", "id: a\ncwd: /work/app/sub\nsummary: '  Fix tests  '\ncreated_at: 2025-03-01T00:00:00Z\n",
            R"({"type":"session.start"})" "\n" R"({"type":"session.end"})" "\n" R"({"type":"session.error"})" "\n");
    session("b", "id: b\ncwd: /work/app\nsummary: '   '\ncreated_at: 2025-01-01\nupdated_at: 2025-04-01T00:00:00Z\n");
    // A workspace without an id is left out. If it were listed, its 2099 time would put it first.
    session("c", "cwd: /work/app\nsummary: no id\nupdated_at: 2099-01-01\n", "");
    // The reverse of session a: the error comes first and the end last, which lists as completed.
    session("d", "id: d\nsummary: none\n", R"({"type":"session.error"})" "\n" R"({"type":"session.end"})" "\n");
    // /work/application begins with the text /work/app, so a plain prefix comparison would let it
    // through the filter below. Its log has a broken line and a blank one, and neither may stop
    // the listing.
    session("e", "id: e\ncwd: /work/application\nupdated_at: 2025-02-01\n", "{broken\n\n");
    // A file beside the session folders and a folder without workspace.yaml must neither be listed
    // nor make the listing fail.
    write_text(root() / "stray.txt", "id: stray\n");
    fs::create_directories(root() / "no-workspace");

    auto all = list();
    std::vector<std::string> ids;
    for (const auto& t : all) ids.push_back(t.id);
    // b (updated 04-01), a (created 03-01 stands in), e (02-01), then d without any time.
    ASSERT_EQ(ids, (std::vector<std::string>{"b", "a", "e", "d"}));

    const auto& b = all[0];
    EXPECT_EQ(b.title, std::nullopt) << "a blank summary gives no title";
    EXPECT_EQ(b.created_at, "2025-01-01");
    EXPECT_EQ(b.updated_at, "2025-04-01T00:00:00Z");
    EXPECT_EQ(b.state, std::nullopt) << "no event log, no state";
    const auto& a = all[1];
    EXPECT_EQ(a.title, "  Fix tests  ") << "the summary itself, not trimmed";
    EXPECT_EQ(a.cwd, "/work/app/sub");
    EXPECT_EQ(a.updated_at, "2025-03-01T00:00:00Z");
    EXPECT_EQ(a.state, "failed") << "the last of end and error decides";
    EXPECT_EQ(a.runtime_kind, "copilot");
    EXPECT_EQ(a.source_path, (root() / "a").string());
    EXPECT_FALSE(a.archived);
    EXPECT_EQ(all[2].state, "running") << "a readable log without end or error";
    EXPECT_EQ(all[3].state, "completed");
    EXPECT_EQ(all[3].cwd, std::nullopt);

    // Below the filter counts, a longer sibling name does not, and a session without cwd never matches.
    std::vector<std::string> filtered;
    // The trailing slash makes no difference: b sits at /work/app itself and still matches, as
    // does a at /work/app/sub.
    for (const auto& t : list("/work/app/")) filtered.push_back(t.id);
    EXPECT_EQ(filtered, (std::vector<std::string>{"b", "a"}));
}

TEST_F(CopilotStore, MissingOrUnlistableRootListsNothing) {
    EXPECT_TRUE(list().empty());
    // Now a file stands where the root folder is expected. That also lists as empty and is not an
    // error.
    write_text(root(), "not a folder");
    EXPECT_TRUE(list().empty());
}

TEST_F(CopilotStore, ReadsTheEventLogAsItems) {
    // Twelve rows give nine items. The empty user content, the numeric content 7 and the line that
    // is not JSON give none, and the others keep the order of the log.
    session("s1", "id: s1\n",
            R"({"type":"user.message","timestamp":"t1","data":{"content":"hi"}})" "\n"
            R"({"type":"user.message","timestamp":"t1b","data":{"content":""}})" "\n"
            R"({"type":"agent.message","data":{"content":"hello"}})" "\n"
            R"({"type":"assistant.message","timestamp":"t2","data":{"content":7}})" "\n"
            R"({"type":"tool.call","timestamp":"t3","data":{"name":"bash","args":{"cmd":"ls"},"id":"c1"}})" "\n"
            R"({"type":"tool.call","data":{}})" "\n"
            R"({"type":"tool.result","data":{"call_id":"c1","id":"other","output":"a.txt"}})" "\n"
            R"({"type":"tool.result","data":{"call_id":5,"id":"c2","output":{"ok":true}}})" "\n"
            R"({"type":"tool.result","data":{"id":"c3"}})" "\n"
            "not json\n"
            R"({"type":"session.end","timestamp":"t9","data":{"reason":"done"}})" "\n"
            R"({"data":[1]})" "\n");
    auto r = read("s1");
    ASSERT_TRUE(r) << r.error().full();
    using FC = ThreadItem::FunctionCall;
    using FO = ThreadItem::FunctionCallOutput;
    using M = ThreadItem::Message;
    using O = ThreadItem::Other;
    // A string call_id wins over id, so the first output belongs to c1 and not to "other". A
    // call_id of the wrong type still rules out the fallback: 5 gives "" although id holds c2.
    // With no call_id, id is used, as for c3. Output that is an object becomes its JSON text, and
    // missing output becomes "". The last two rows keep their data under "copilot:" plus the type,
    // which is empty when the row has none.
    std::vector<ThreadItem> want = {
        {M{"user", {ContentPart{ContentPart::Type::InputText, "hi"}}, "t1"}},
        {M{"assistant", {ContentPart{ContentPart::Type::OutputText, "hello"}}, std::nullopt}},
        {FC{"bash", nlohmann::json{{"cmd", "ls"}}, "c1", "t3"}},
        {FC{"", nullptr, std::nullopt, std::nullopt}},
        {FO{"c1", "a.txt", std::nullopt}},
        {FO{"", R"({"ok":true})", std::nullopt}},
        {FO{"c3", "", std::nullopt}},
        {O{"copilot:session.end", nlohmann::json{{"reason", "done"}}, "t9"}},
        {O{"copilot:", nlohmann::json::array({1}), std::nullopt}},
    };
    EXPECT_EQ(*r, want);
}

// A thread id comes from outside: it may name one session folder and nothing else.
TEST_F(CopilotStore, IdsThatAreNotOneFolderNameReadNothing) {
    // The same row goes inside and outside the root, so a file reached by mistake would show up as
    // an item.
    const std::string row = R"({"type":"user.message","data":{"content":"secret"}})" "\n";
    session("s1", "id: s1\n", row);
    // From the session root, "../../outside" climbs over session-state and .copilot and lands in
    // this folder, so the log is there to be found if the id were simply joined to the root.
    write_text(home_.path() / "outside" / "events.jsonl", row);
    fs::create_directories(root() / "empty");
    // The absolute id is a case of its own: joining an absolute path with fs::path drops the left
    // side, root included. "empty" and "missing" are proper folder names, but there is no log
    // behind them.
    for (const std::string& id : std::vector<std::string>{"..", ".", "", "../../outside", "s1/",
                                                         (home_.path() / "outside").string(), "empty", "missing"}) {
        // A refused id is a successful read of nothing, so a caller cannot tell it from a session
        // without a log.
        auto r = read(id);
        ASSERT_TRUE(r) << id;
        EXPECT_TRUE(r->empty()) << id;
    }
    // The plain name does read, which shows that the empty results above come from the ids and not
    // from a store that reads nothing.
    auto ok = read("s1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1u);
}

TEST_F(CopilotStore, UnreadableLogFailsTheRead) {
    fs::create_directories(root() / "s1" / "events.jsonl");  // a folder where the log should be
    auto r = read("s1");
    // A log that exists but cannot be read is an error, unlike a missing one, which reads as
    // empty.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "read " + (root() / "s1" / "events.jsonl").string());
}

// A row nested 100,000 levels took the whole process down; it is skipped with a warning, and the state still
// comes from the log's last rows.
TEST_F(CopilotStore, DeeplyNestedRowsAreSkipped) {
    test_support::LogCapture log;
    session("s1", "id: s1\n",
            R"({"type":"user.message","data":{"content":"hi"}})" "\n" +
                test_support::nested_to(R"({"type":"tool.call","data":{"name":"x","args":@}})", 100'000) + "\n" +
                R"({"type":"session.end"})" "\n" + test_support::nested_arrays(100'000) + "\n");
    auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].state, "completed");
    auto r = read("s1");
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (ThreadItem{ThreadItem::Message{"user", {ContentPart{ContentPart::Type::InputText, "hi"}}, {}}}));
    // The read meets both deep rows, which makes two warnings. The third is from the listing,
    // which meets the deep last row and has its answer at session.end, before it gets back to the
    // deep tool call.
    EXPECT_EQ(log.starting_with("json: skipping a value nested deeper than 100 levels").size(), 3u);
}

// A log past the size bound is refused with a clear error; its state still lists.
TEST(CopilotStoreBounds, ReadingALogPastTheSizeBoundFails) {
    SavedEnv copilot_home{"COPILOT_HOME"};
    ::unsetenv("COPILOT_HOME");
    test_support::TempHome home;
    const auto dir = home.path() / ".copilot" / "session-state" / "s1";
    write_text(dir / "workspace.yaml", "id: s1\n");
    // A row is 48 bytes with its line feed, so the loop stops after 86 rows at 4128 bytes. The
    // error row adds 25, and the 4153 bytes are about four times the bound set below.
    std::string log;
    while (log.size() < 4096) log += R"({"type":"user.message","data":{"content":"hi"}})" "\n";
    log += R"({"type":"session.error"})" "\n";
    write_text(dir / "events.jsonl", log);
    core::Runtime rt{2};
    // The rows are far shorter than the 256-byte line bound, so it is the file bound that refuses
    // the read.
    CopilotAdapter adapter({.max_file_bytes = 1024, .max_line_bytes = 256});
    auto r = core::block_on(rt, adapter.read_thread("s1", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), (dir / "events.jsonl").string() + " is " + std::to_string(log.size()) +
                                    " bytes; threads are read from files of at most 1024 bytes");
    auto listed = core::block_on(rt, adapter.list_threads(std::nullopt));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The state comes from the session.error row at the very end, so the file bound must not keep
    // the listing from looking there.
    EXPECT_EQ((*listed)[0].state, "failed");
}

TEST(CopilotAdapterKind, RegisteredWithItsLaunchAndNoTurns) {
    auto all = make_builtin_adapters();
    auto it = std::find_if(all.begin(), all.end(), [](const AdapterPtr& a) { return a->kind() == "copilot"; });
    // Ends the test when no adapter has this kind, because the lines below dereference the
    // iterator.
    ASSERT_NE(it, all.end());
    ASSERT_NE(dynamic_cast<const CopilotAdapter*>(it->get()), nullptr);
    const auto& a = **it;
    EXPECT_EQ(a.display_name(), "GitHub Copilot");
    EXPECT_EQ(a.capabilities(), (std::vector<std::string>{"stream", "stdin", "history"}));
    EXPECT_TRUE(a.feeds_prompt_via_stdin());
    EXPECT_FALSE(a.supports_app_server());
    SessionContext ctx;
    ctx.cwd = "/tmp";
    auto cmd = a.build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), "copilot");
    EXPECT_TRUE(cmd->arguments().empty());
    core::Runtime rt{1};
    auto sent = core::block_on(rt, a.send_turn("s1", std::nullopt, {{model::TurnInputItem::Type::InputText, "hi"}}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().full(), "adapter does not support sending into an external thread");
}

// The real tool writes its session folder before it asks for a sign-in, so a run without one leaves a
// session that the reader must list.
TEST(CopilotRealTool, ListsTheSessionTheToolWrote) {
    auto copilot = test_support::real_tool("copilot");
    // Where the tool is not found, the test passes without checking anything.
    if (copilot.empty()) return;
    SavedEnv saved{"COPILOT_HOME"};
    ::unsetenv("COPILOT_HOME");
    test_support::TempHome home;
    test_support::TempDir work;
    core::Command cmd(copilot.string());
    cmd.args({"-p", "hello"}).cwd(work.path()).new_session(true);
    // Tokens in the environment of whoever runs the tests must not sign the tool in.
    for (const char* token : {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) cmd.env_remove(token);
    core::CaptureOptions opts;
    opts.time_limit = std::chrono::seconds(120);
    auto ran = core::run_capture_blocking(std::move(cmd), std::move(opts));
    ASSERT_TRUE(ran) << ran.error().full();
    // The exit status is left unchecked, since a run without a sign-in may well fail. It has to
    // start and to end in time.
    ASSERT_FALSE(ran->timed_out);

    core::Runtime rt{2};
    CopilotAdapter adapter;
    auto threads = core::block_on(rt, adapter.list_threads(work.path().string()));
    ASSERT_TRUE(threads);
    ASSERT_EQ(threads->size(), 1u) << ran->out << ran->err;
    const auto& t = threads->front();
    // The id must also be the folder's name, because read_thread finds the log through it.
    EXPECT_TRUE(fs::is_directory(home.path() / ".copilot" / "session-state" / t.id)) << t.id;
    EXPECT_EQ(t.cwd, work.path().string());
    EXPECT_TRUE(t.created_at && t.updated_at);
    auto items = core::block_on(rt, adapter.read_thread(t.id, std::nullopt));
    // The streamed text is evaluated when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(items) << items.error().full();
}

}  // namespace
}  // namespace velmora::adapters
