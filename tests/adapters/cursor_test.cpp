#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "adapters/cursor.hpp"
#include "adapters/external_sessions.hpp"
#include "adapters/items_json.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/deep_json.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The file clock may count from another epoch than the system clock, so the Unix time is converted
// and not used as it is.
void set_mtime(const fs::path& p, std::chrono::seconds since_epoch) {
    auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(since_epoch));
    fs::last_write_time(p, t);
}

// Makes an SQL string literal by doubling the single quotes inside: Named's chat becomes 'Named''s
// chat'. Without that, the name in the listing test would end the literal early.
std::string sql_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The editor's state database as the real `sqlite3` builds it.
void make_state_db(const fs::path& db, const std::vector<std::pair<std::string, std::string>>& rows) {
    fs::create_directories(db.parent_path());
    // Inserting a key a second time replaces its row, so when `rows` repeats a key the last value
    // stays.
    std::string sql = "create table cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);";
    for (const auto& [k, v] : rows) sql += "insert into cursorDiskKV values (" + sql_quote(k) + ", " + sql_quote(v) + ");";
    core::Command cmd("sqlite3");
    // The whole SQL text is one argument and no shell is involved, so quotes in the path or in the
    // values need no shell quoting.
    cmd.args({db.string(), sql});
    auto ran = core::run_capture_blocking(std::move(cmd));
    // A failed ASSERT here leaves this helper alone. The calling test is marked as failed but goes
    // on without a usable database.
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().full());
}

// PATH with `dir` in front, for the test's fake programs.
std::string path_with(const fs::path& dir) {
    // getenv gives null when PATH is unset, and building a string from null is undefined, hence
    // the fallback.
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

// A second call with the same name replaces the program, which is how a test swaps the `agent`
// that the fixture installed.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    return test_support::write_script(dir / name, body);
}

// The rules in short: content given as a string is kept as it is, while text blocks are trimmed
// and dropped when blank. The texts of a line are gathered into one message that goes before its
// calls, so text a, a call and text b give the message [a, b] and then the call. The role "user"
// makes input_text; the roles "assistant" and none make output_text.
TEST(CursorDecodeLine, TranscriptLinesBecomeItems) {
    struct Case {
        const char* name;
        const char* line;
        // Expected items in the form items_json gives. A call's id that is not a string, such as
        // 7, leaves call_id out, and missing input becomes null, whereas a result without
        // tool_use_id gets an empty call_id. The texts of a result list are joined with a line
        // feed and not trimmed: " one" and "two " give " one\ntwo ".
        const char* items;
    } cases[] = {
        {"plain user text keeps its spaces", R"({"role":"user","message":{"content":"  fix it  "}})",
         R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"  fix it  "}]}])"},
        {"a text block is trimmed", R"({"role":"user","message":{"content":[{"type":"text","text":"  fix it  "}]}})",
         R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]}])"},
        {"texts gather into one message ahead of the call",
         R"({"role":"assistant","message":{"content":[{"type":"text","text":"a"},
             {"type":"tool_use","name":"Shell","input":{"command":"ls"},"id":"c1"},{"type":"text","text":"b"}]}})",
         R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]},
             {"type":"function_call","name":"Shell","arguments":{"command":"ls"},"call_id":"c1"}])"},
        {"nameless call and blank result give nothing",
         R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"","id":"x"},
             {"type":"tool_result","tool_use_id":"x","content":"  \n"},{"type":"text","text":"   "}]}})",
         "[]"},
        {"result from a list, call without input or text id",
         R"({"role":"tool","message":{"content":[{"type":"tool_use","name":"Read","id":7},
             {"type":"tool_result","content":[{"text":" one"},{"x":1},{"text":"two "}]}]}})",
         R"([{"type":"function_call","name":"Read","arguments":null},
             {"type":"function_call_output","call_id":"","output":" one\ntwo "}])"},
        {"unknown, typeless and non-object blocks",
         R"({"role":"assistant","message":{"content":[{"type":"image","src":"x"},{"text":"no type"},{"type":3},"bare"]}})",
         R"([{"type":"other","kind":"cursor:image","payload":{"type":"image","src":"x"}},
             {"type":"other","kind":"cursor:","payload":{"text":"no type"}},
             {"type":"other","kind":"cursor:","payload":{"type":3}},
             {"type":"other","kind":"cursor:","payload":"bare"}])"},
        {"no role is an assistant-side text", R"({"message":{"content":"hi"}})",
         R"([{"type":"message","role":"","content":[{"type":"output_text","text":"hi"}]}])"},
        {"no content", R"({"role":"user","message":{"text":"hi"}})", "[]"},
        {"object content has no text", R"({"role":"user","message":{"content":{"text":"hi"}}})", "[]"},
    };
    for (const auto& c : cases) {
        auto items = CursorAdapter::decode_line(json::parse(c.line));
        // Both sides are compared as parsed JSON, so the line breaks and the key order in the
        // table do not matter.
        EXPECT_EQ(items_json(items), json::parse(c.items)) << c.name;
    }
}

// Gives each test an empty home and an adapter that looks there. The helpers build the two places
// the adapter reads: transcripts below .cursor/projects and the state database below .config.
class CursorStore : public ::testing::Test {
protected:
    fs::path home() const { return home_.path(); }
    fs::path project(const std::string& name) const { return home() / ".cursor" / "projects" / name; }
    // `sub` and `file` are separate so that a test can make them differ. The reader expects them
    // to be equal, as it takes both from the thread id.
    fs::path transcript(const std::string& folder, const std::string& sub, const std::string& file) const {
        return project(folder) / "agent-transcripts" / sub / (file + ".jsonl");
    }
    fs::path linux_db() const { return home() / ".config" / "Cursor" / "User" / "globalStorage" / "state.vscdb"; }

    std::vector<model::ThreadInfo> list(std::optional<std::string> cwd = std::nullopt) {
        auto r = core::block_on(rt_, adapter_.list_threads(std::move(cwd)));
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return r ? *r : std::vector<model::ThreadInfo>{};
    }
    core::Result<std::vector<model::ThreadItem>> read(std::string id, std::optional<std::string> cwd = std::nullopt) {
        return core::block_on(rt_, adapter_.read_thread(std::move(id), std::move(cwd)));
    }

    test_support::TempHome home_;
    // Removed so that the database is looked for below the temporary home's .config and not in a
    // folder set on the machine.
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
    core::Runtime rt_{2};
    CursorAdapter adapter_;
};

// The pointer goes into the caller's vector, so it is good only while that vector lives unchanged;
// passing list() directly would leave it dangling. It is null when no thread has the id, so
// callers check it first.
const model::ThreadInfo* by_id(const std::vector<model::ThreadInfo>& ts, std::string_view id) {
    auto it = std::find_if(ts.begin(), ts.end(), [&](const auto& t) { return t.id == id; });
    return it == ts.end() ? nullptr : &*it;
}

TEST_F(CursorStore, ListsTranscriptsWithTitlesAndTimesFromTheStateDatabase) {
    const std::string user_line = R"({"role":"user","message":{"content":[{"type":"text","text":"from the transcript"}]}})";
    test_support::write_text(transcript("home-ana-app", "t-named", "t-named"), user_line + "\n");
    // The assistant speaks first here, so a title taken from the first line would be "hello".
    test_support::write_text(transcript("home-ana-app", "t-plain", "t-plain"),
          R"({"role":"assistant","message":{"content":"hello"}})"
          "\n" +
              user_line + "\n");
    test_support::write_text(transcript("home-ana-app", "t-blank-name", "t-blank-name"), user_line + "\n");
    // An empty line, a line of spaces and a broken one: the file exists but holds nothing that can
    // be decoded.
    test_support::write_text(transcript("home-ana-app", "t-empty", "t-empty"), "\n  \n{broken\n");
    // Listed under the file's name; reading that id finds nothing (it looks in a folder of that name).
    test_support::write_text(transcript("home-bo-lib", "folder-id", "file-id"), user_line + "\n");
    test_support::write_text(transcript("home-bo-lib", "t-ms", "t-ms"), user_line + "\n");
    // The times are set by hand because files written in one test are too close together to sort
    // on. t-named keeps its fresh file time, which its database row must override.
    set_mtime(transcript("home-ana-app", "t-plain", "t-plain"), 1714564800s);
    set_mtime(transcript("home-bo-lib", "folder-id", "file-id"), 1600000000s);
    // This time is from 2017 and would place t-ms behind file-id. It still comes first, because
    // its database row gives May 2024.
    set_mtime(transcript("home-bo-lib", "t-ms", "t-ms"), 1500000000s);
    set_mtime(transcript("home-ana-app", "t-blank-name", "t-blank-name"), 1400000000s);

    // For t-named the checkpoint time 1714600000 is taken and lastUpdatedAt, 1, is ignored. The
    // rows with an empty id, another prefix or a value that is not JSON must not add anything:
    // t-plain is listed as if it had no row.
    make_state_db(linux_db(), {
        {"composerData:t-named", R"({"name":"Named's chat","status":"completed","createdAt":1714564800,
                                     "conversationCheckpointLastUpdatedAt":1714600000,"lastUpdatedAt":1})"},
        // Milliseconds give the same text as seconds; a fractional checkpoint falls back to lastUpdatedAt.
        {"composerData:t-ms", R"({"createdAt":1714564800000,"conversationCheckpointLastUpdatedAt":1.5,
                                  "lastUpdatedAt":1714700000000})"},
        {"composerData:t-blank-name", R"({"name":"   ","lastUpdatedAt":"not a number"})"},
        {"composerData:", R"({"name":"empty id"})"},
        {"composerDataX:t-plain", R"({"name":"wrong prefix"})"},
        {"composerData:t-plain", "not json"},
    });

    auto ts = list();
    std::vector<std::string> ids;
    for (const auto& t : ts) ids.push_back(t.id);
    // Newest first by updated_at; t-empty has no usable line.
    EXPECT_EQ(ids, (std::vector<std::string>{"t-ms", "t-named", "t-plain", "file-id", "t-blank-name"}));

    const auto* named = by_id(ts, "t-named");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->title, "Named's chat");
    // The folder name home-ana-app stands for the path, with a dash in place of each slash after
    // the first.
    EXPECT_EQ(named->cwd, "/home/ana/app");
    EXPECT_EQ(named->created_at, "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(named->updated_at, "2024-05-01T21:46:40+00:00");
    EXPECT_EQ(named->state, "completed");
    EXPECT_EQ(named->runtime_kind, "cursor");
    EXPECT_EQ(named->source_path, transcript("home-ana-app", "t-named", "t-named").string());
    EXPECT_FALSE(named->archived);

    const auto* ms = by_id(ts, "t-ms");
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->created_at, named->created_at);
    // This is lastUpdatedAt, 1714700000000 milliseconds, used because the checkpoint 1.5 is not a
    // whole number.
    EXPECT_EQ(ms->updated_at, "2024-05-03T01:33:20+00:00");
    EXPECT_EQ(ms->title, "from the transcript");
    EXPECT_EQ(ms->cwd, "/home/bo/lib");

    const auto* plain = by_id(ts, "t-plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->title, "from the transcript") << "the first user line, not the first line";
    EXPECT_EQ(plain->updated_at, "2024-05-01T12:00:00+00:00") << "the file's time without metadata";
    EXPECT_EQ(plain->created_at, std::nullopt);
    EXPECT_EQ(plain->state, std::nullopt);

    const auto* blank = by_id(ts, "t-blank-name");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->title, std::nullopt) << "a blank name does not fall back to the user line";
    // "not a number" is no time, so the file's own time 1400000000 is used.
    EXPECT_EQ(blank->updated_at, "2014-05-13T16:53:20+00:00");

    // A workspace selects its one folder; one without a folder lists nothing.
    auto app = list("/home/ana/app");
    // t-named, t-plain and t-blank-name. t-empty lies in the same folder but has no usable line.
    EXPECT_EQ(app.size(), 3u);
    EXPECT_TRUE(std::all_of(app.begin(), app.end(), [](const auto& t) { return t.cwd == "/home/ana/app"; }));
    EXPECT_TRUE(list("/home/ana/elsewhere").empty());
    // "/.." would otherwise name the folder above the projects.
    test_support::write_text(home() / ".cursor" / "agent-transcripts" / "x" / "x.jsonl", user_line + "\n");
    EXPECT_TRUE(list("/..").empty());
    // Without its slash this path has no name left to select a folder with.
    EXPECT_TRUE(list("/").empty());

    // Both the assistant line and the user line become items, although the title used just one of
    // them.
    auto items = read("t-plain", "/home/ana/app");
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 2u);
    // Neither half of the mismatched pair can be read: the folder folder-id has no folder-id.jsonl
    // in it, and there is no folder called file-id. Both are successful reads of nothing.
    auto missing = read("folder-id");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    auto by_file = read("file-id");
    ASSERT_TRUE(by_file);
    EXPECT_TRUE(by_file->empty());
    auto empty = read("t-empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(CursorStore, StateDatabaseLocations) {
    // No database exists yet, and the Linux path is still the answer, so a caller must be ready
    // for a path without a file.
    EXPECT_EQ(CursorAdapter::global_state_db_path(), linux_db());
    {
        test_support::ScopedEnv xdg("XDG_CONFIG_HOME", (home() / "xdg").string());
        EXPECT_EQ(CursorAdapter::global_state_db_path(), home() / "xdg" / "Cursor" / "User" / "globalStorage" / "state.vscdb");
        // Set on top of `xdg` within the same block. The two are undone in reverse order at its
        // end, and the rest of the test runs without the variable.
        test_support::ScopedEnv relative("XDG_CONFIG_HOME", "xdg");
        EXPECT_EQ(CursorAdapter::global_state_db_path(), linux_db()) << "a relative value is ignored";
    }
    auto mac = home() / "Library" / "Application Support" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
    make_state_db(mac, {{"composerData:t1", R"({"name":"from the mac path"})"}});
    EXPECT_EQ(CursorAdapter::global_state_db_path(), mac) << "the other location only when the Linux one is missing";
    test_support::write_text(transcript("home-me", "t1", "t1"), R"({"role":"user","message":{"content":"hi"}})");
    auto ts = list();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].title, "from the mac path");
    // Creating the second database is enough to switch over: the location is looked up again on
    // each call and not remembered by the adapter.
    make_state_db(linux_db(), {{"composerData:t1", R"({"name":"from the linux path"})"}});
    EXPECT_EQ(CursorAdapter::global_state_db_path(), linux_db());
    EXPECT_EQ(list()[0].title, "from the linux path");
}

// The database path goes to sqlite3 as one argument; the query text is fixed whatever the path holds.
TEST_F(CursorStore, DatabasePathWithQuotesIsNeverSql) {
    // Holds a single quote, double quotes and a semicolon, which would break the command if the
    // path were pasted into SQL or into a shell line.
    auto db = home() / "it's \"odd\"; drop table x" / "state.vscdb";
    make_state_db(db, {{"composerData:a", R"({"name":"ok"})"}});
    auto rows = core::block_on(rt_, external_sessions::sqlite_json_rows(
                                        db, "select key, value from cursorDiskKV where key like 'composerData:%'"));
    ASSERT_TRUE(rows) << rows.error().full();
    auto meta = CursorAdapter::composer_meta_from_rows(*rows);
    // The map's key is what follows "composerData:", here "a". The count is checked first because
    // meta["a"] would add an empty entry when there is none.
    ASSERT_EQ(meta.count("a"), 1u);
    EXPECT_EQ(meta["a"].name, "ok");
}

TEST_F(CursorStore, DatabaseFailuresLeaveTheTranscriptsListed) {
    test_support::TempDir bin;
    test_support::ScopedEnv path("PATH", path_with(bin.path()));
    test_support::write_text(transcript("home-me", "t1", "t1"), R"({"role":"user","message":{"content":"hi"}})");
    auto args_file = bin.path() / "args";
    struct Case {
        const char* name;
        std::string body;  // the fake sqlite3; empty: the real one on a broken database
        // Unset means that the load succeeds with no metadata. A failing sqlite3 and blank output
        // count as that, while output that parses but is not an array is reported as an error.
        std::optional<std::string> error;
    } cases[] = {
        {"not a database", "", std::nullopt},
        {"exit 1", "exit 1\n", std::nullopt},
        {"not an array", "echo '{\"key\":1}'\n", "parse sqlite3 output: not a JSON array"},
        {"blank output", "printf '  \\n'\n", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(bin.path() / "sqlite3");
        // The broken file written in the first round stays for the later ones, so there is still a
        // database for the loader to ask about.
        if (c.body.empty())
            test_support::write_text(linux_db(), "this is not sqlite");
        else
            script(bin.path(), "sqlite3", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                                              "'\n" + c.body);
        auto meta = core::block_on(rt_, CursorAdapter::load_composer_meta());
        // The load must have a value exactly when the case names no error.
        EXPECT_EQ(meta.has_value(), !c.error) << c.name;
        if (c.error && !meta) {
            EXPECT_EQ(meta.error().full(), *c.error) << c.name;
        }
        if (meta) {
            EXPECT_TRUE(meta->empty()) << c.name;
        }
        // Whatever became of the load, even an error, the transcript is listed with the title from
        // its user line.
        auto ts = list();
        ASSERT_EQ(ts.size(), 1u) << c.name;
        EXPECT_EQ(ts[0].title, "hi") << c.name;
    }
    std::ifstream in(args_file);
    std::string a1, a2, a3, extra;
    std::getline(in, a1);
    std::getline(in, a2);
    std::getline(in, a3);
    EXPECT_EQ(a1, "-json");
    EXPECT_EQ(a2, linux_db().string());
    EXPECT_EQ(a3, "select key, value from cursorDiskKV where key like 'composerData:%'");
    EXPECT_FALSE(std::getline(in, extra));
}

TEST_F(CursorStore, HungSqliteIsKilledAtItsLimit) {
    test_support::TempDir bin;
    test_support::ScopedEnv path("PATH", path_with(bin.path()));
    script(bin.path(), "sqlite3", "sleep 60\n");
    test_support::write_text(linux_db(), "x");
    auto start = std::chrono::steady_clock::now();
    auto r = core::block_on(rt_, external_sessions::sqlite_json_rows(linux_db(), "select 1", 1s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "sqlite3 did not finish within 1s reading " + linux_db().string());
    // A wide margin above the one-second limit for slow machines, yet well below the 60 seconds of
    // the sleep, so passing means the call did not wait for the program to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(CursorStore, UnlistableTranscriptFolderFailsTheListing) {
    // Nothing is skipped here: one project whose transcripts cannot be listed makes the whole
    // listing an error.
    test_support::write_text(project("home-me") / "agent-transcripts", "a file, not a folder");
    auto r = core::block_on(rt_, adapter_.list_threads(std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Not a directory");
}

TEST_F(CursorStore, ReadThreadOnlyForPlainIds) {
    test_support::write_text(transcript("home-me", "t1", "t1"),
          R"({"role":"user","message":{"content":"run ls"}})"
          "\n"
          R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Shell","input":{"command":"ls"},"id":"c1"}]}})"
          "\n");
    // A transcript outside the projects folder that "../../secret" would reach.
    fs::create_directories(project("secret"));
    // With "../../secret" used for both parts of the path, the first climbs from agent-transcripts
    // to projects/secret and the second from there to .cursor/secret.jsonl. The folder
    // projects/secret has to exist for that path to resolve, which is why it is made.
    test_support::write_text(home() / ".cursor" / "secret.jsonl", R"({"role":"user","message":{"content":"secret"}})");
    for (std::string bad : {"", ".", "..", "../../secret", "a/b", "a\\b", "c:t1"}) {
        auto r = read(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_TRUE(r->empty()) << bad;
    }
    auto items = read("t1", "/home/me");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(items->at(1).type_name(), "function_call");
    // The transcript line carries no time, so the item has none.
    EXPECT_EQ(items->at(0).at(), std::nullopt);

    // The interface's classification runs on this reader: an unanswered call is executing.
    auto status = core::block_on(rt_, adapter_.classify_thread("t1", std::nullopt));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, model::ThreadStatus::Executing);

    // A transcript that exists but cannot be read is the reader's error.
    fs::create_directories(transcript("home-me", "t2", "t2"));
    // The folder made under the transcript's name cannot be read as a file. A missing transcript,
    // by contrast, reads as empty.
    auto broken = read("t2");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().full().starts_with("read " + transcript("home-me", "t2", "t2").string()))
        << broken.error().full();
}

// A transcript line or a state value nested 100,000 levels took the whole process down: each is skipped with a
// warning. The title is the prompt without the line feed it came with.
TEST_F(CursorStore, DeeplyNestedLinesAreSkippedAndTitlesTrimmed) {
    test_support::LogCapture log;
    const std::string deep = test_support::nested_arrays(100'000);
    // Deep lines stand on both sides of the user line, so the reader has to get past one to find
    // it and past another to reach the end.
    test_support::write_text(transcript("home-me", "t1", "t1"),
                        deep + "\n" R"({"role":"user","message":{"content":"  fix the tests\n"}})" "\n" + deep + "\n");
    auto ts = list();
    ASSERT_EQ(ts.size(), 1u);
    // The title is trimmed even though content given as a plain string keeps its spaces when it is
    // decoded into an item.
    EXPECT_EQ(ts[0].title, "fix the tests");
    auto items = read("t1", "/home/me");
    ASSERT_TRUE(items) << items.error().full();
    EXPECT_EQ(items->size(), 1u);

    auto meta = CursorAdapter::composer_meta_from_rows(
        {json{{"key", "composerData:t1"}, {"value", test_support::nested_to(R"({"name":"n","x":@})", 100'000)}},
         json{{"key", "composerData:t2"}, {"value", R"({"name":"fine"})"}}});
    EXPECT_EQ(meta.count("t1"), 0u);
    EXPECT_EQ(meta["t2"].name, "fine");
    // One warning from the listing, which has its title before it gets to the second deep line,
    // two from the read, which goes through the whole file, and one from the metadata row make
    // four.
    EXPECT_EQ(log.starting_with("json: skipping a value nested deeper than 100 levels").size(), 4u);
}

class CursorTurn : public ::testing::Test {
protected:
    void SetUp() override {
        // One argument a line, "|" marking where each ends, then the working folder.
        script(bin_.path(), "agent",
               "for a in \"$@\"; do printf '%s|\\n' \"$a\"; done > '" + out().string() + "'\npwd >> '" +
                   out().string() + "'\n[ -n \"$FAIL\" ] && { echo '  nope ' >&2; exit 3; }\nexit 0\n");
    }
    fs::path out() const { return bin_.path() / "ran.txt"; }
    std::string ran() const {
        std::ifstream in(out());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    core::Result<void> send(std::string id, std::vector<model::TurnInputItem> input,
                            std::optional<std::string> cwd = std::nullopt) {
        return core::block_on(rt_, adapter_.send_turn(std::move(id), std::move(cwd), std::move(input)));
    }

    test_support::TempDir bin_;
    test_support::TempDir work_;
    // Uses bin_, so it must be declared after it: members are built in the order of their
    // declaration.
    test_support::ScopedEnv path_{"PATH", path_with(bin_.path())};
    // A model set on the machine would add --model to the arguments and break the exact
    // comparisons.
    test_support::ScopedEnv model_{"CURSOR_AGENT_MODEL", std::nullopt};
    test_support::ScopedEnv fail_{"FAIL", std::nullopt};
    core::Runtime rt_{2};
    CursorAdapter adapter_;
};

using Turn = model::TurnInputItem;

TEST_F(CursorTurn, RunsAgentOnceWithTheThreadAndPrompt) {
    // The text and the image go into one prompt joined by a line feed. The output has a single "|"
    // after both, which shows that they arrived as one argument.
    auto r = send("c-1", {{Turn::Type::InputText, "-rf now"}, {Turn::Type::InputImage, "file:///a.png"}},
                  work_.path().string());
    ASSERT_TRUE(r) << r.error().full();
    // "--" keeps a turn that looks like an option the prompt.
    EXPECT_EQ(ran(), "-p|\n--resume=c-1|\n-f|\n--|\n-rf now\n[image: file:///a.png]|\n" + work_.path().string() + "\n");

    ::setenv("CURSOR_AGENT_MODEL", "  gpt-5  ", 1);
    ASSERT_TRUE(send("c-1", {{Turn::Type::InputText, "go"}}, work_.path().string()));
    // The model name is trimmed and passed as an argument of its own, placed before "--" so that
    // it is still read as an option.
    EXPECT_EQ(ran(), "-p|\n--resume=c-1|\n-f|\n--model|\ngpt-5|\n--|\ngo|\n" + work_.path().string() + "\n");

    ::setenv("CURSOR_AGENT_MODEL", "   ", 1);
    ASSERT_TRUE(send("c-1", {{Turn::Type::InputText, "go"}}, work_.path().string()));
    // A model made of spaces counts as unset, so --model is left out altogether.
    EXPECT_EQ(ran(), "-p|\n--resume=c-1|\n-f|\n--|\ngo|\n" + work_.path().string() + "\n");
}

// A stand-in `agent` that reads its command line as an option parser does: options up to "--", an unknown
// option refused, then exactly one prompt, which it keeps. A turn that looks like an option reaches it as the
// prompt.
TEST_F(CursorTurn, ATurnThatLooksLikeAnOptionIsThePrompt) {
    const fs::path prompt_file = bin_.path() / "prompt.txt";
    // Takes the place of the recorder from SetUp. The --model branch shifts once for its value and
    // the loop's own shift drops the option, so gpt-5 is not counted as a prompt.
    script(bin_.path(), "agent",
           "while [ $# -gt 0 ]; do\n"
           "  case \"$1\" in\n"
           "    --) shift; break ;;\n"
           "    -p|-f|--resume=*) ;;\n"
           "    --model) shift ;;\n"
           "    -*) echo \"unknown option $1\" >&2; exit 2 ;;\n"
           "    *) break ;;\n"
           "  esac\n"
           "  shift\n"
           "done\n"
           "[ $# -eq 1 ] || { echo \"$# prompts\" >&2; exit 2; }\n"
           "printf '%s' \"$1\" > '" + prompt_file.string() + "'\n");
    ::setenv("CURSOR_AGENT_MODEL", "gpt-5", 1);
    // Without the "--" before the prompt, the first two turns and "-" would be refused as unknown
    // options. The turn "--" would itself be taken as the end of the options and leave no prompt.
    for (std::string turn : {"-rf now", "--model other", "--", "-"}) {
        SCOPED_TRACE(turn);
        // Otherwise the prompt of the round before could pass for this one's if nothing were
        // written.
        fs::remove(prompt_file);
        auto r = send("c-1", {{Turn::Type::InputText, turn}}, work_.path().string());
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(core::read_file(prompt_file).value_or("(none)"), turn);
    }
}

TEST_F(CursorTurn, Failures) {
    auto empty = send("c-1", {{Turn::Type::InputText, "  \n"}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full(), "empty turn input");

    auto crafted = send("../c-1", {{Turn::Type::InputText, "go"}});
    ASSERT_FALSE(crafted);
    // Since the file is missing altogether, the blank turn above did not start the program either.
    EXPECT_FALSE(fs::exists(out())) << "nothing runs for an id that is not one plain name";

    ::setenv("FAIL", "1", 1);
    auto failed = send("c-1", {{Turn::Type::InputText, "go"}});
    ASSERT_FALSE(failed);
    // The message has the exit code and the error output, with the spaces and the line feed around
    // "nope" trimmed.
    EXPECT_EQ(failed.error().full(), "cursor.send_turn: `agent` exited 3: nope");
}

TEST(CursorAdapterShape, RegisteredWithItsKindAndLaunch) {
    auto all = make_builtin_adapters();
    auto it = std::find_if(all.begin(), all.end(), [](const AdapterPtr& a) { return a->kind() == "cursor"; });
    ASSERT_NE(it, all.end());
    ASSERT_NE(dynamic_cast<const CursorAdapter*>(it->get()), nullptr);
    EXPECT_EQ((*it)->display_name(), "Cursor Agent");
    EXPECT_TRUE((*it)->supports_app_server());
    EXPECT_TRUE((*it)->feeds_prompt_via_stdin());
    SessionContext ctx;
    ctx.cwd = "/tmp";
    auto cmd = (*it)->build_command(ctx);
    ASSERT_TRUE(cmd);
    // Launching a session starts `cursor`, while send_turn runs `agent`, so the two need different
    // programs on PATH.
    EXPECT_EQ(cmd->program(), "cursor");
}

}  // namespace
}  // namespace velmora::adapters
