/*
 * Exercises an adapter that lists and reads sessions by running sqlite3 on a database, and sends
 * turns by running opencode. OpencodeHome gives each test a fresh home folder; the fixtures
 * derived from it add either a real database filled through sqlite3 or a folder for a fake program
 * that comes first on PATH. Some fakes record what they were given in the file named by FAKE_OUT,
 * which the test then reads back. Environment variables are shared by the whole process, so the
 * fixture captures the ones it changes before its constructor body runs. Two tests use the real
 * opencode and end early where none is found.
 */
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "adapters/adapter.hpp"
#include "adapters/external_sessions.hpp"
#include "adapters/opencode.hpp"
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
using namespace std::chrono_literals;
using model::ContentPart;
using model::ThreadItem;
using test_support::SavedEnv;
using test_support::write_script;
using test_support::write_text;
using external_sessions::kSqliteLimit;
using external_sessions::sql_string_literal;

// A file that does not exist yields an empty list, because the stream fails on the first read. A
// recorded argument that contains a line break comes back as two entries.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs an SQL script through the real sqlite3.
void run_sql(const fs::path& db, const std::string& script) {
    // The script goes in on standard input, so several statements and their line breaks need no
    // shell quoting. A failed ASSERT leaves only this function, and the calling test continues.
    core::Command cmd("sqlite3");
    cmd.arg(db.string());
    core::CaptureOptions opts;
    opts.input = script;
    opts.time_limit = 60s;
    auto ran = core::run_capture_blocking(std::move(cmd), std::move(opts));
    ASSERT_TRUE(ran) << ran.error().full();
    ASSERT_TRUE(ran->status.success()) << ran->err;
}

// Short form for building test rows: the session id ses_'q becomes 'ses_''q', which SQL reads back
// as the original text.
std::string q(std::string_view s) { return sql_string_literal(s); }

// HOME at a fresh folder and neither data-folder variable set, so the database is the default one.
class OpencodeHome : public ::testing::Test {
protected:
    // Members are built before this body runs, so the SavedEnv objects see both variables as they
    // were before being cleared. Constructors of derived fixtures run later still, which lets them
    // change PATH and FAKE_OUT under the same cover.
    OpencodeHome() {
        ::unsetenv("OPENCODE_DATA_DIR");
        ::unsetenv("XDG_DATA_HOME");
    }
    // Spells the default location out by hand instead of asking the adapter, so that the path test
    // compares two independent results. It does not follow XDG_DATA_HOME or OPENCODE_DATA_DIR.
    fs::path db() const { return home_.path() / ".local" / "share" / "opencode" / "opencode.db"; }

    // Declared first, so these are built before the other members and destroyed after them.
    SavedEnv data_dir_{"OPENCODE_DATA_DIR"}, xdg_{"XDG_DATA_HOME"}, path_{"PATH"}, out_{"FAKE_OUT"};
    test_support::TempHome home_;
    core::Runtime rt_{2};
    OpencodeAdapter adapter_;
};

// The variables are added one at a time to show which wins. XDG_DATA_HOME replaces the default
// data folder and still gets an `opencode` subfolder; OPENCODE_DATA_DIR overrides it and holds the
// file directly. Spaces around its value are trimmed, so " /data/oc " gives /data/oc/opencode.db.
TEST_F(OpencodeHome, DatabasePathFromTheEnvironment) {
    EXPECT_EQ(OpencodeAdapter::db_path(), db());
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(OpencodeAdapter::db_path(), fs::path("/xdg/opencode/opencode.db"));
    ::setenv("OPENCODE_DATA_DIR", "   ", 1);
    EXPECT_EQ(OpencodeAdapter::db_path(), fs::path("/xdg/opencode/opencode.db")) << "a blank data folder is ignored";
    ::setenv("OPENCODE_DATA_DIR", " /data/oc ", 1);
    EXPECT_EQ(OpencodeAdapter::db_path(), fs::path("/data/oc/opencode.db"));
}

TEST(OpencodeText, LiteralsAndTimes) {
    EXPECT_EQ(sql_string_literal("ses_1"), "'ses_1'");
    // The input has three quotes; each is doubled, which makes six, and two more enclose the
    // literal.
    EXPECT_EQ(sql_string_literal("a'b''"), "'a''b'''''");
    EXPECT_EQ(sql_string_literal(""), "''");
    // Seconds and milliseconds are both accepted: 1714564800 and 1714564800123 give the same text,
    // with the 123 ms dropped. Only integers count, so 1714564800.0 gives nothing although it is
    // whole, and neither does a number in quotes. The largest unsigned 64-bit value does not fit a
    // signed one and gives nothing either. The null pointer after the loop is a separate case from
    // JSON null.
    struct Case {
        nlohmann::json value;
        std::optional<std::string> want;
    } cases[] = {
        {1714564800, "2024-05-01T12:00:00+00:00"},
        {1714564800123, "2024-05-01T12:00:00+00:00"},
        {1714564800.0, std::nullopt},
        {"1714564800", std::nullopt},
        {nullptr, std::nullopt},
        {nlohmann::json(18446744073709551615ull), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(opencode_time(&c.value), c.want) << c.value.dump();
    EXPECT_EQ(opencode_time(nullptr), std::nullopt);
}

// A database with the tables and columns the reader uses, built with the real sqlite3.
// JSON held in a column and nested 100,000 levels took the whole process down; such a row is skipped with a
// warning, the others read.
TEST(OpencodeRows, DeeplyNestedColumnsAreSkipped) {
    // Built before the rows are read so that it can capture the warnings counted at the end.
    test_support::LogCapture log;
    const std::string deep = test_support::nested_to(R"({"type":"text","text":"x","deep":@})", 100'000);
    // Each `data` value is a string that itself holds JSON. The row around it is therefore
    // shallow, and the depth appears only when that string is parsed.
    const std::vector<nlohmann::json> messages = {
        {{"id", "m1"}, {"data", R"({"role":"user"})"}},
        {{"id", "m2"}, {"data", test_support::nested_to(R"({"role":"assistant","x":@})", 100'000)}},
    };
    const std::vector<nlohmann::json> parts = {
        {{"message_id", "m1"}, {"data", R"({"type":"text","text":"hi"})"}},
        {{"message_id", "m1"}, {"data", deep}},
        {{"message_id", "m2"}, {"data", R"({"type":"text","text":"answer"})"}},
    };
    auto items = OpencodeAdapter::items_from_rows(messages, parts);
    std::vector<ThreadItem> want = {
        {ThreadItem::Message{"user", {ContentPart{ContentPart::Type::InputText, "hi"}}, std::nullopt}},
        // Its message was skipped: an assistant's part by default.
        {ThreadItem::Message{"assistant", {ContentPart{ContentPart::Type::OutputText, "answer"}}, std::nullopt}},
    };
    EXPECT_EQ(items, want);
    // One warning belongs to message m2 and one to the second part of m1. The readable part of m2
    // survives the loss of its message, with the default role and no time.
    EXPECT_EQ(log.starting_with("json: skipping a value nested deeper than 100 levels").size(), 2u);
}

// Holds a new database for each test, with just four tables. SQLite lets a text primary key be
// null and keeps text or fractions in an integer column, and the tests rely on this to store odd
// ids and times.
class OpencodeStore : public OpencodeHome {
protected:
    OpencodeStore() {
        // sqlite3 creates a missing database file but not the folders above it.
        fs::create_directories(db().parent_path());
        run_sql(db(), R"(
create table project (id text primary key, worktree text, name text);
create table session (id text primary key, title text, directory text, time_created integer, time_updated integer,
                      time_archived integer, project_id text);
create table message (id text primary key, session_id text, time_created integer, data text);
create table part (id text primary key, message_id text, session_id text, time_created integer, data text);
)");
    }
    // `time` is pasted in as raw SQL while the other values are quoted. A caller can thus pass 1
    // for a number or 'x', quotes included, to put text in the time column.
    void message(const std::string& id, const std::string& session, const std::string& time, const std::string& data) {
        run_sql(db(), "insert into message values (" + q(id) + ", " + q(session) + ", " + time + ", " + q(data) + ");");
    }
    // Rows are written by separate sqlite3 runs, so the order of the calls is the order of
    // insertion.
    void part(const std::string& id, const std::string& msg, const std::string& session, int64_t time,
              const std::string& data) {
        run_sql(db(), "insert into part values (" + q(id) + ", " + q(msg) + ", " + q(session) + ", " +
                          std::to_string(time) + ", " + q(data) + ");");
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller gets an empty list, and its own checks then fail too.
    std::vector<model::ThreadInfo> list(std::optional<std::string> cwd = {}) {
        auto r = core::block_on(rt_, adapter_.list_threads(std::move(cwd)));
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : std::vector<model::ThreadInfo>{};
    }
    // Hands back the result unopened, since some tests expect an error here.
    core::Result<std::vector<ThreadItem>> read(std::string id) {
        return core::block_on(rt_, adapter_.read_thread(std::move(id), std::nullopt));
    }
};

TEST_F(OpencodeStore, ListsSessionsNotArchivedMostRecentFirst) {
    // Each row differs in one respect. Row b counts as archived although its archive time is 0, so
    // only null means active. Row e names a project that does not exist and must still be listed,
    // while the row without an id is dropped. The update times fall from a to e, which fixes the
    // expected order.
    run_sql(db(), R"(
insert into project values ('p1', '/work/proj', 'proj'), ('p2', '/work/app', 'Two');
insert into session values ('a', 'Fix', '/work/app/sub', 1714564800, 1714564800123, null, 'p1');
insert into session values ('b', 'Archived', '/work/app', 1, 1714564700, 0, 'p1');
insert into session values ('c', '   ', '/work/other', 1, 1714564600, null, 'p1');
insert into session values ('d', null, null, 'text', 1714564500.5, null, 'p2');
insert into session values ('e', 'E', '/elsewhere', 1, 1714564400, null, 'gone');
insert into session values (null, 'No id', '/work/app', 1, 1714564300, null, 'p1');
)");
    auto all = list();
    std::vector<std::string> ids;
    for (const auto& t : all) ids.push_back(t.id);
    // Asserted before the entries are read by position, because the checks below index up to
    // `all[3]`.
    ASSERT_EQ(ids, (std::vector<std::string>{"a", "c", "d", "e"}));

    const auto& a = all[0];
    EXPECT_EQ(a.title, "Fix");
    EXPECT_EQ(a.cwd, "/work/app/sub");
    EXPECT_EQ(a.created_at, "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(a.updated_at, "2024-05-01T12:00:00+00:00") << "milliseconds and seconds give the same moment";
    EXPECT_EQ(a.runtime_kind, "opencode");
    EXPECT_EQ(a.source_path, db().string());
    EXPECT_EQ(a.state, std::nullopt);
    EXPECT_EQ(all[1].title, std::nullopt) << "a blank title does not fall back to the project name";
    const auto& d = all[2];
    EXPECT_EQ(d.title, "Two") << "a missing title takes the project name";
    EXPECT_EQ(d.cwd, "/work/app") << "the worktree stands in for a missing directory";
    EXPECT_EQ(d.created_at, std::nullopt);
    EXPECT_EQ(d.updated_at, std::nullopt) << "a fractional time gives none";
    EXPECT_EQ(all[3].cwd, "/elsewhere");

    // The filter takes in folders below the given one: a matches through /work/app/sub, although
    // its project lies in /work/proj. Session d has no directory and matches through its project's
    // worktree.
    std::vector<std::string> filtered;
    for (const auto& t : list("/work/app")) filtered.push_back(t.id);
    EXPECT_EQ(filtered, (std::vector<std::string>{"a", "d"}));
}

TEST_F(OpencodeStore, ReadsPartsAsItems) {
    // The quote in the id makes the read work only if the id is escaped in the query. The rows
    // under "ses_", a prefix of this id, must stay out of the result.
    const std::string s = "ses_'q";
    // The messages vary in where their time comes from. m1 carries one in its data, m2 has only
    // the column, and m3 has no usable one in either place. m4 is unreadable, so its part gets no
    // time, even though its column holds 1. m5 has an empty role but keeps its time of one second
    // after the epoch.
    message("m1", s, "1714564800000", R"({"role":"user","time":{"created":1714564800}})");
    message("m2", s, "1714564801000", R"({"role":"assistant"})");
    message("m3", s, "'x'", R"({"role":"system","time":{"created":1.5}})");
    message("m4", s, "1", "not json");
    message("m5", s, "1", R"({"role":""})");
    message("mx", "ses_", "1", R"({"role":"user"})");
    // Sixteen parts belong to this session and thirteen items are expected. The blank text p02,
    // the tool without a name p07 and the broken JSON p10 leave nothing behind. Text and reasoning
    // that remain are trimmed, so "  hi  " becomes "hi".
    part("p01", "m1", s, 100, R"({"type":"text","text":"  hi  "})");
    part("p02", "m1", s, 101, R"({"type":"text","text":"  \n "})");
    part("p03", "m2", s, 102, R"({"type":"reasoning","text":" think \n","time":{"start":1714564802000}})");
    // The state decides the item. A completed tool becomes a call output, and a running one
    // becomes a call with its input as arguments; as p05 has no id, the tool name stands in for
    // it. Other states, such as the error in p06, keep the whole part as a generic item.
    part("p04", "m2", s, 103, R"({"type":"tool","tool":"bash","id":"call_1","state":{"status":"completed","output":"ok"}})");
    part("p05", "m2", s, 104, R"({"type":"tool","tool":"bash","state":{"status":"running","input":{"cmd":"ls"}}})");
    part("p06", "m2", s, 105, R"({"type":"tool","tool":"bash","id":"call_3","state":{"status":"error","error":"no"}})");
    part("p07", "m2", s, 106, R"({"type":"tool","tool":"","state":{"status":"running"}})");
    part("p08", "m2", s, 107, R"({"type":"step-start"})");
    part("p09", "m2", s, 108, R"({"text":"untyped"})");
    part("p10", "m2", s, 109, "{broken");
    // Text whose message has the role "system", could not be parsed or does not exist is read as
    // the assistant's. Nothing is lost from the conversation just because its message is unusable.
    part("p11", "m3", s, 110, R"({"type":"text","text":"sys"})");
    part("p12", "m4", s, 111, R"({"type":"text","text":"orphan"})");
    part("p13", "m_missing", s, 112, R"({"type":"text","text":"lost"})");
    // A completed tool with no output still yields an item, with empty text.
    part("p14", "m5", s, 113, R"({"type":"tool","tool":"read","id":"call_4","state":{"status":"completed"}})");
    // Equal times: inserted out of order, read in id order.
    part("p16", "m1", s, 114, R"({"type":"text","text":"second"})");
    part("p15", "m1", s, 114, R"({"type":"text","text":"first"})");
    part("px", "mx", "ses_", 100, R"({"type":"text","text":"other session"})");

    auto r = read(s);
    ASSERT_TRUE(r) << r.error().full();
    using M = ThreadItem::Message;
    using O = ThreadItem::Other;
    // A user's text is input and the assistant's is output, so the role also determines the
    // content type.
    const auto user = [](std::string t) { return ContentPart{ContentPart::Type::InputText, std::move(t)}; };
    const auto said = [](std::string t) { return ContentPart{ContentPart::Type::OutputText, std::move(t)}; };
    // t0 comes from the data of m1 and t1 from the time column of m2. t2 is the start time held in
    // the reasoning part itself, which takes precedence over the time of its message.
    const std::optional<std::string> t0 = "2024-05-01T12:00:00+00:00", t1 = "2024-05-01T12:00:01+00:00",
                                     t2 = "2024-05-01T12:00:02+00:00", none;
    std::vector<ThreadItem> want = {
        {M{"user", {user("hi")}, t0}},
        {ThreadItem::Reasoning{{model::ReasoningSummary{"think"}}, t2}},
        {ThreadItem::FunctionCallOutput{"call_1", "ok", t1}},
        {ThreadItem::FunctionCall{"bash", nlohmann::json{{"cmd", "ls"}}, "bash", t1}},
        {O{"opencode:tool:error", nlohmann::json::parse(R"({"type":"tool","tool":"bash","id":"call_3","state":{"status":"error","error":"no"}})"), t1}},
        {O{"opencode:step-start", nlohmann::json{{"type", "step-start"}}, t1}},
        {O{"opencode:", nlohmann::json{{"text", "untyped"}}, t1}},
        {M{"assistant", {said("sys")}, none}},
        {M{"assistant", {said("orphan")}, none}},
        {M{"assistant", {said("lost")}, none}},
        {ThreadItem::FunctionCallOutput{"call_4", "", std::optional<std::string>("1970-01-01T00:00:01+00:00")}},
        {M{"user", {user("first")}, t0}},
        {M{"user", {user("second")}, t0}},
    };
    // The sizes must match before the loop, which indexes both lists by the same number.
    ASSERT_EQ(r->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*r)[i], want[i]) << "item " << i;
}

// The id reaches the query only inside a quoted literal, and a path never.
TEST_F(OpencodeStore, IdsCannotChangeTheQuery) {
    message("m1", "ses_1", "1", R"({"role":"user"})");
    part("p1", "m1", "ses_1", 1, R"({"type":"text","text":"hello"})");
    // These ids pass as plain names, so the expected answer is an empty list and not an error.
    // Pasted in without quoting, the first two would match other rows and the third would drop a
    // table. "ses_" and "SES_1" show that the comparison is exact and respects case.
    for (std::string id : {"x' or '1'='1", "x' or 1=1 --", "ses_1'; drop table part; --", "ses_", "SES_1"}) {
        auto r = read(id);
        ASSERT_TRUE(r) << id << ": " << r.error().full();
        EXPECT_TRUE(r->empty()) << id;
    }
    auto ok = read("ses_1");
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->size(), 1u) << "the part table is still there";

    // Empty and path-like ids are refused with an error instead of finding nothing. The last one
    // is built with an explicit length of 7, because a plain literal would end at the zero byte
    // and become the valid id "ses_1".
    for (const std::string& id : std::vector<std::string>{"", "..", "../ses_1", "a/b", std::string("ses_1\0x", 7)}) {
        auto r = read(id);
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().full().starts_with("invalid thread id")) << r.error().full();
    }
}

TEST_F(OpencodeHome, MissingOrForeignDatabaseIsAnEmptyStore) {
    // No database: nothing runs, so not even a missing sqlite3 matters.
    test_support::TempDir empty_path;
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", empty_path.path().c_str(), 1);
    // PATH now holds one empty folder, so an attempt to start sqlite3 would fail. Success with an
    // empty list shows that the missing file was noticed first.
    auto listed = core::block_on(rt_, adapter_.list_threads(std::nullopt));
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_TRUE(listed->empty());
    auto items = core::block_on(rt_, adapter_.read_thread("ses_1", std::nullopt));
    ASSERT_TRUE(items) << items.error().full();
    EXPECT_TRUE(items->empty());

    // A file that is no database: sqlite3 exits non-zero, which reads as an empty store.
    ::setenv("PATH", saved_path.c_str(), 1);
    write_text(db(), "this is not a database, just text that is long enough to have a header");
    listed = core::block_on(rt_, adapter_.list_threads(std::nullopt));
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_TRUE(listed->empty());
}

// The sqlite3 run itself, with a fake sqlite3 first on PATH.
class FakeSqlite : public OpencodeHome {
protected:
    FakeSqlite() {
        // Puts an empty file at the database path, since the adapter runs nothing when there is no
        // database. The new folder goes in front of the old PATH instead of replacing it, so that
        // the fake scripts still find tools such as readlink and sleep.
        write_text(db(), "");
        ::setenv("PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("FAKE_OUT", out().c_str(), 1);
    }
    fs::path out() const { return bin_.path() / "out.txt"; }
    // Writes or replaces the script, so one test can go through several behaviours. Until the
    // first call the folder is empty and a search of PATH would go on to the real sqlite3.
    void fake(const std::string& body) { write_script(bin_.path() / "sqlite3", body); }
    // The SQL text has no effect on a fake; it matters only where the arguments are checked.
    core::Result<std::vector<nlohmann::json>> query(std::chrono::milliseconds limit = kSqliteLimit) {
        return core::block_on(rt_, external_sessions::sqlite_json_rows(db(), "select 1", limit));
    }
    test_support::TempDir bin_;
};

// The script reads /proc/PID/stat by position: five fields are skipped, the sixth is the session
// id and the seventh the terminal number. Splitting at spaces works as long as the command name
// contains none.
TEST_F(FakeSqlite, RunsWithoutATerminalAndWithItsArguments) {
    // stdin, then session id, pid and controlling terminal of the fake, then its arguments.
    fake("readlink /proc/self/fd/0 > \"$FAKE_OUT\"\n"
         "read -r _ _ _ _ _ sid tty _ < /proc/$$/stat\n"
         "echo \"$sid $$ $tty\" >> \"$FAKE_OUT\"\n"
         "printf '%s\\n' \"$@\" >> \"$FAKE_OUT\"\n"
         "echo '[{\"a\":1},{\"b\":2}]'");
    auto r = query();
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]["a"], 1);
    auto lines = lines_of(out());
    // One line for standard input, one for the three ids and one for each of three arguments. The
    // count is asserted first because the lines are then read by index.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "/dev/null");
    std::istringstream ids(lines[1]);
    std::string sid, pid, tty;
    ids >> sid >> pid >> tty;
    EXPECT_EQ(sid, pid) << "the child leads its own session";
    EXPECT_EQ(tty, "0") << "and has no controlling terminal";
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"-json", db().string(), "select 1"}));
}

TEST_F(FakeSqlite, OutputsAndFailures) {
    // The exit code is looked at before the output. A non-zero exit means no rows, and so does
    // blank output after exit 0. Any other output must be a JSON array. Errors are compared by
    // their beginning, because the parser's own words may follow.
    struct Case {
        std::string body;
        std::optional<size_t> rows;  // nullopt: fails with `error`
        std::string error;
    } cases[] = {
        {"exit 0", 0u, ""},
        {"printf '  \\n\\n'", 0u, ""},
        {"echo 'Error: no such table: session' >&2; exit 1", 0u, ""},
        {"echo '[]'", 0u, ""},
        {"echo '{\"a\":1}'", std::nullopt, "parse sqlite3 output: not a JSON array"},
        {"echo 'Run Time: real 0.001'", std::nullopt, "parse sqlite3 output"},
        // 100,000 levels took the whole process down.
        {"printf '%s' '" + test_support::nested_arrays(100'000) + "'", std::nullopt,
         "parse sqlite3 output: JSON nested deeper than 100 levels"},
    };
    for (const auto& c : cases) {
        fake(c.body);
        auto r = query();
        if (c.rows) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().full();
            EXPECT_EQ(r->size(), *c.rows) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().full().starts_with(c.error)) << r.error().full();
        }
    }
}

TEST_F(FakeSqlite, AHungSqliteIsKilledAtTheLimit) {
    // `exec` replaces the shell with sleep, so there is one process to stop and no child left
    // behind holding the output open.
    fake("exec sleep 60");
    auto start = std::chrono::steady_clock::now();
    auto r = query(1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "sqlite3 did not finish within 1s reading " + db().string());
    // 30s lies between the 1s limit and the 60s sleep, so waiting for the sleep to end would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(FakeSqlite, MissingSqliteFails) {
    ::setenv("PATH", bin_.path().c_str(), 1);  // the folder holds no sqlite3 yet
    // A program that cannot be started is an error, unlike one that starts and exits non-zero,
    // which reads as an empty store. Only the program's name is required in the message.
    auto r = query();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("sqlite3"), std::string::npos) << r.error().full();
}

// `opencode run --session ID PROMPT` with a fake opencode first on PATH.
class OpencodeTurn : public OpencodeHome {
protected:
    OpencodeTurn() {
        ::setenv("PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("FAKE_OUT", out().c_str(), 1);
    }
    fs::path out() const { return bin_.path() / "out.txt"; }
    // Before `body` runs, the script records its working folder, its argument count and then the
    // arguments, one to a line. The count is needed because an argument with a line break fills
    // two lines. The first redirect truncates the file, so only the latest run is seen.
    void fake(const std::string& body) {
        write_script(bin_.path() / "opencode", "pwd > \"$FAKE_OUT\"; echo $# >> \"$FAKE_OUT\"; printf '%s\\n' \"$@\" >> \"$FAKE_OUT\"\n" + body);
    }
    // Blocks until the turn has ended. Most tests vary only the input, so the folder is optional
    // and the id defaults to a valid one.
    core::Result<void> send(std::vector<model::TurnInputItem> input, std::optional<std::string> cwd = {},
                            std::string id = "ses_1") {
        return core::block_on(rt_, adapter_.send_turn(std::move(id), std::move(cwd), std::move(input)));
    }
    test_support::TempDir bin_, work_;
};

using Item = model::TurnInputItem;

TEST_F(OpencodeTurn, RunsOnceWithTheSessionAndTheFlattenedPrompt) {
    fake("echo 'an answer'; exit 0");
    auto r = send({{Item::Type::InputText, "fix it"}, {Item::Type::InputImage, "file:///tmp/a.png"}},
                  work_.path().string());
    ASSERT_TRUE(r) << r.error().full();
    // The file has eight lines: the folder, the count 5, four lines for the arguments up to "--",
    // and two for the prompt. With 5 as the count, those last two lines can only be a single
    // argument.
    EXPECT_EQ(lines_of(out()), (std::vector<std::string>{work_.path().string(), "5", "run", "--session", "ses_1", "--",
                                                         "fix it", "[image: file:///tmp/a.png]"}))
        << "the prompt is one argument after \"--\", its line break inside it";
}

// An id the tool would read as an option ("--session --help" prints the help and exits 0) runs nothing.
TEST_F(OpencodeTurn, IdsThatAreNotOnePlainNameRunNothing) {
    // The fake would succeed, so an id that got through would show both as a success and as a
    // recorded run.
    fake("exit 0");
    struct Case {
        std::string id, error;
    } cases[] = {
        {"--help", "opencode.send_turn: invalid thread id \"--help\": must not begin with \"-\""},
        {"-x", "opencode.send_turn: invalid thread id \"-x\": must not begin with \"-\""},
        {"", "opencode.send_turn: invalid thread id: empty"},
        {"../ses_1", "opencode.send_turn: invalid thread id \"../ses_1\": must be one plain name"},
    };
    for (const auto& c : cases) {
        // Clears a file an earlier case may have left, so that its absence proves something about
        // this case. Removing a file that does not exist is not an error.
        fs::remove(out());
        auto r = send({{Item::Type::InputText, "hi"}}, std::nullopt, c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().full(), c.error);
        EXPECT_FALSE(fs::exists(out())) << c.id << ": nothing runs";
    }
}

TEST_F(OpencodeTurn, FailuresCarryTheLabelAndTheToolsOwnWords) {
    fake("printf '  boom \\n' >&2; exit 2");
    auto r = send({{Item::Type::InputText, "hi"}});
    ASSERT_FALSE(r);
    // The tool's error output is trimmed, and the program appears under its bare name, as it was
    // looked up on PATH.
    EXPECT_EQ(r.error().full(), "opencode.send_turn: `opencode` exited 2: boom");

    fs::remove(out());
    auto empty = send({{Item::Type::InputText, "  \n"}});
    ASSERT_FALSE(empty);
    // Empty input is reported without the label, unlike the other failures here, as it is found
    // before a process is involved.
    EXPECT_EQ(empty.error().full(), "empty turn input");
    EXPECT_FALSE(fs::exists(out())) << "no input, no run";

    // With the fake deleted and PATH reduced to its folder, an opencode installed on the machine
    // cannot be picked up instead.
    fs::remove(bin_.path() / "opencode");
    ::setenv("PATH", bin_.path().c_str(), 1);
    auto missing = send({{Item::Type::InputText, "hi"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "opencode.send_turn: spawn `opencode`: No such file or directory");
}

TEST(OpencodeAdapterKind, RegisteredWithItsLaunch) {
    auto all = make_builtin_adapters();
    // Looks the adapter up by kind, so its position in the list does not matter. The check against
    // the end must come before the iterator is used.
    auto it = std::find_if(all.begin(), all.end(), [](const AdapterPtr& a) { return a->kind() == "opencode"; });
    ASSERT_NE(it, all.end());
    ASSERT_NE(dynamic_cast<const OpencodeAdapter*>(it->get()), nullptr);
    EXPECT_EQ((*it)->display_name(), "OpenCode");
    EXPECT_TRUE((*it)->supports_app_server());
    EXPECT_TRUE((*it)->feeds_prompt_via_stdin());
    SessionContext ctx;
    ctx.cwd = "/tmp";
    ctx.extra_args = {"--model", "x"};
    // The command consists of the program name and the extra arguments in their given order, with
    // nothing added.
    auto cmd = (*it)->build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), "opencode");
    EXPECT_EQ(cmd->arguments(), ctx.extra_args);
}

// A turn that begins with "-" reaches the real tool as the prompt: without "--" it printed its help and
// exited 0, which read as a turn sent. Here the session does not exist, so the tool itself refuses.
TEST_F(OpencodeHome, RealToolTakesADashTurnAsThePrompt) {
    auto opencode = test_support::real_tool("opencode");
    // Without the tool the test ends here and counts as passed.
    if (opencode.empty()) return;
    // The adapter starts `opencode` by its bare name, so the folder of the tool that was found has
    // to come first on PATH.
    test_support::ScopedEnv path("PATH", opencode.parent_path().string() + ":" + std::getenv("PATH"));
    test_support::TempDir work;
    std::vector<model::TurnInputItem> input{{model::TurnInputItem::Type::InputText, "-h"}};
    // The id is a valid plain name, so the adapter lets it through and the refusal has to come
    // from the tool.
    auto r = core::block_on(rt_, adapter_.send_turn("ses_velmora_none", work.path().string(), std::move(input)));
    ASSERT_FALSE(r) << "the help was printed instead of the turn being sent";
    EXPECT_TRUE(r.error().full().starts_with("opencode.send_turn: `opencode` exited 1: ")) << r.error().full();
    EXPECT_NE(r.error().full().find("Session not found"), std::string::npos) << r.error().full();
}

// The real tool creates its database in the default place; rows written in its own schema are read.
TEST_F(OpencodeHome, ReadsTheRealToolsSchema) {
    auto opencode = test_support::real_tool("opencode");
    if (opencode.empty()) return;
    test_support::TempDir work;
    core::Command cmd(opencode.string());
    // The listing itself is not used; running it makes the tool create its database under the
    // fresh home folder. The checks below therefore look for the file and not at the exit code.
    cmd.args({"session", "list"}).cwd(work.path()).new_session(true);
    core::CaptureOptions opts;
    opts.time_limit = 120s;
    auto ran = core::run_capture_blocking(std::move(cmd), std::move(opts));
    ASSERT_TRUE(ran) << ran.error().full();
    // A run stopped at its time limit still returns a result, so this needs its own check.
    ASSERT_FALSE(ran->timed_out);
    ASSERT_TRUE(fs::exists(db())) << ran->out << ran->err;

    // Columns are named, so the inserts do not depend on their order in the tool's schema.
    // Projects, sessions, messages and parts go in that order, so a row exists before another
    // refers to it.
    run_sql(db(), R"(
insert into project (id, worktree, name, time_created, time_updated, sandboxes)
  values ('prj_1', '/work/app', 'app', 1714564800000, 1714564800000, '[]');
insert into session (id, project_id, slug, directory, title, version, time_created, time_updated)
  values ('ses_1', 'prj_1', 'calm-fox', '/work/app', 'Real schema', '1.19.5', 1714564800000, 1714564801000);
insert into message (id, session_id, time_created, time_updated, data)
  values ('msg_1', 'ses_1', 1714564800000, 1714564800000, '{"role":"user","time":{"created":1714564800000}}');
insert into part (id, message_id, session_id, time_created, time_updated, data)
  values ('prt_1', 'msg_1', 'ses_1', 1714564800000, 1714564800000, '{"type":"text","text":"hello"}');
)");
    auto threads = core::block_on(rt_, adapter_.list_threads(std::string("/work/app")));
    ASSERT_TRUE(threads) << threads.error().full();
    ASSERT_EQ(threads->size(), 1u);
    EXPECT_EQ(threads->front().title, "Real schema");
    // The update time is one second after the creation time, which shows that the two columns are
    // not mixed up.
    EXPECT_EQ(threads->front().updated_at, "2024-05-01T12:00:01+00:00");
    auto items = core::block_on(rt_, adapter_.read_thread("ses_1", std::nullopt));
    ASSERT_TRUE(items) << items.error().full();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front(), (ThreadItem{ThreadItem::Message{"user", {ContentPart{ContentPart::Type::InputText, "hello"}},
                                                              "2024-05-01T12:00:00+00:00"}}));
}

}  // namespace
}  // namespace velmora::adapters
