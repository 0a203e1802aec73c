/*
 * Checks the stored form of a session and what happens to the stored sessions at start-up. Two
 * pairs of values carry the format tests: full_session() with its exact text, and a minimal text
 * with the full text it becomes when rewritten. A change to the record's fields therefore has to
 * be made in both pairs. The reader table derives its inputs from the minimal record, one change
 * at a time. The remaining tests cover marking orphaned sessions as failed, loading a folder of
 * records with damaged neighbours, and replacing a file.
 */
#include "model/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/log_capture.hpp"
#include "core/files.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::model {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// Must match kFullMeta below field by field. Three optionals (issue_id, task_id and
// sandbox_profile) stay unset to show that they are written as null, and cloud_sync_status is left
// at its default, which appears there as "local".
Session full_session() {
    Session s;
    s.id = kId;
    s.runtime_kind = "claude";
    s.runtime_id = "rt-7";
    s.state = SessionState::Completed;
    s.workspace_path = "/home/dev/project";
    s.prompt = "fix the \"flaky\" test\nthen run it \u2014 twice";
    s.started_at = "2026-03-01T10:00:00.500+00:00";
    s.ended_at = "2026-03-01T10:05:00+00:00";
    s.exit_code = 0;
    s.project_id = "p1";
    s.agent_id = "a1";
    s.log_path = "/home/dev/.velmora/runtime_sessions/6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f/events.jsonl";
    s.retry_count = 1;
    s.max_retries = 3;
    s.parent_session_id = "0a0b0c0d-0000-4000-8000-000000000001";
    s.env = {{"A", "1"}, {"B", "two"}};
    s.args = {"--verbose", "--model=x"};
    // One step set and two left out, so the nested record shows both a filled object and nulls.
    s.post_session = PostSessionSummary{.test = StepResult{true, "tests passed"}};
    s.post_session_options = PostSessionOptions{.auto_test = true};
    s.memory_loaded = true;
    s.project_memory_slug = "0123456789abcdef";
    return s;
}

// The exact bytes of "meta.json" for full_session(): two spaces, ": ", no final newline.
constexpr std::string_view kFullMeta = R"({
  "id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
  "runtime_kind": "claude",
  "runtime_id": "rt-7",
  "state": "completed",
  "workspace_path": "/home/dev/project",
  "prompt": "fix the \"flaky\" test\nthen run it — twice",
  "started_at": "2026-03-01T10:00:00.500+00:00",
  "ended_at": "2026-03-01T10:05:00+00:00",
  "exit_code": 0,
  "project_id": "p1",
  "issue_id": null,
  "agent_id": "a1",
  "task_id": null,
  "cloud_sync_status": "local",
  "log_path": "/home/dev/.velmora/runtime_sessions/6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f/events.jsonl",
  "retry_count": 1,
  "max_retries": 3,
  "parent_session_id": "0a0b0c0d-0000-4000-8000-000000000001",
  "env": {
    "A": "1",
    "B": "two"
  },
  "args": [
    "--verbose",
    "--model=x"
  ],
  "post_session": {
    "test": {
      "passed": true,
      "message": "tests passed"
    },
    "commit": null,
    "pr": null
  },
  "post_session_options": {
    "auto_test": true,
    "auto_commit": false,
    "auto_pr": false,
    "test_cmd_override": null,
    "commit_message_template": null,
    "pr_title_template": null,
    "pr_body_template": null
  },
  "sandbox_profile": null,
  "memory_loaded": true,
  "project_memory_slug": "0123456789abcdef"
})";

// An older file: only the required keys.
constexpr std::string_view kMinimalMeta =
    R"({"id":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","runtime_kind":"codex","state":"pending",)"
    R"("workspace_path":"/w","prompt":"p","cloud_sync_status":"local","log_path":"/l"})";

// What kMinimalMeta becomes when it is read and written again: 7 keys go in and 25 come out, in
// the writer's order and not the order of the input. Missing optionals become null, counters 0,
// env {} and args [], and memory_loaded false.
constexpr std::string_view kMinimalRewritten = R"({
  "id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
  "runtime_kind": "codex",
  "runtime_id": null,
  "state": "pending",
  "workspace_path": "/w",
  "prompt": "p",
  "started_at": null,
  "ended_at": null,
  "exit_code": null,
  "project_id": null,
  "issue_id": null,
  "agent_id": null,
  "task_id": null,
  "cloud_sync_status": "local",
  "log_path": "/l",
  "retry_count": 0,
  "max_retries": 0,
  "parent_session_id": null,
  "env": {},
  "args": [],
  "post_session": null,
  "post_session_options": null,
  "sandbox_profile": null,
  "memory_loaded": false,
  "project_memory_slug": null
})";

TEST(SessionRecord, WritesTheExactMetaBytesAndReadsThemBack) {
    // A comparison of bytes, so key order, indentation and the missing final newline are all part
    // of the format.
    EXPECT_EQ(to_pretty(full_session()), kFullMeta);
    auto back = read_session(kFullMeta);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, full_session());
}

TEST(SessionRecord, AnOlderFileTakesTheDefaultsAndIsRewrittenWithAll25Keys) {
    auto s = read_session(kMinimalMeta);
    ASSERT_TRUE(s) << s.error().full();
    // Counters, maps, lists and flags fall back to empty values, whereas the optionals below stay
    // absent; the reader does not mix up the two.
    EXPECT_EQ(s->retry_count, 0u);
    EXPECT_EQ(s->max_retries, 0u);
    EXPECT_TRUE(s->env.empty());
    EXPECT_TRUE(s->args.empty());
    EXPECT_FALSE(s->memory_loaded);
    EXPECT_FALSE(s->post_session);
    EXPECT_FALSE(s->post_session_options);
    EXPECT_FALSE(s->exit_code);
    EXPECT_EQ(to_pretty(*s), kMinimalRewritten);
}

TEST(SessionRecord, AcceptsTheArrayFormOfItsValues) {
    // The values stand in the order in which the writer puts the keys, 25 in all. Adding or moving
    // a field changes the meaning of the positions, so this list has to follow.
    const std::string text =
        R"(["6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","codex",null,"pending","/w","p",null,null,null,null,null,)"
        R"(null,null,"local","/l",0,0,null,{},[],null,null,null,false,null])";
    auto s = read_session(text);
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(*s, *read_session(kMinimalMeta));
}

// The minimal record as compact text with one member replaced (empty value: removed) and extra
// members appended.
std::string minimal_with(std::vector<std::pair<std::string, std::string>> changes) {
    // A vector of pairs instead of a map keeps the members in this order, which fixes the text and
    // its length.
    std::vector<std::pair<std::string, std::string>> members = {
        {"id", "\"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f\""},
        {"runtime_kind", "\"codex\""},
        {"state", "\"pending\""},
        {"workspace_path", "\"/w\""},
        {"prompt", "\"p\""},
        {"cloud_sync_status", "\"local\""},
        {"log_path", "\"/l\""},
    };
    // A value is raw JSON and is inserted as it stands, so strings bring their own quotes. This
    // also lets a row smuggle in a second member: "p","prompt":"q" as the value of prompt gives a
    // repeated key.
    for (auto& [key, value] : changes) {
        // The search includes members added by earlier changes, so naming a new key twice replaces
        // its value: x1 set to 1 and later to 2 ends up once, as 2. Use an empty value just for
        // keys already present, since for a new key it would add a member without a value.
        auto it = std::find_if(members.begin(), members.end(), [&](auto& m) { return m.first == key; });
        if (it == members.end()) members.emplace_back(key, value);
        else if (value.empty()) members.erase(it);
        else it->second = value;
    }
    // In the loop below, the parentheses build a std::string first; without them two character
    // pointers would be added, which does not compile.
    std::string out = "{";
    for (size_t k = 0; k < members.size(); ++k)
        out += (k ? "," : "") + ("\"" + members[k].first + "\":") + members[k].second;
    return out + "}";
}

struct ReaderCase {
    const char* name;
    std::string text;
    // The message without its position, or a check of the record read.
    std::variant<std::string, std::function<void(const Session&)>> expected;
};

TEST(SessionRecord, ReaderErrorsAndDefaults) {
    // The error lists the state names in the order of the enum, so adding a state changes this
    // text.
    const std::string states =
        "expected one of `pending`, `running`, `stopping`, `completed`, `failed`, `stopped`";
    // The number rows sit on the limits: 4294967295 is the largest u32 and 4294967296 is one too
    // many, as 2147483648 is for i32. Null is absent for an optional such as exit_code, but a type
    // error for retry_count, even though leaving retry_count out gives 0. Rows that expect success
    // check just the field they changed, or compare the whole record.
    const ReaderCase cases[] = {
        {"missing required key", minimal_with({{"cloud_sync_status", ""}}),
         std::string("missing field `cloud_sync_status`")},
        {"missing id", minimal_with({{"id", ""}}), std::string("missing field `id`")},
        {"repeated key", minimal_with({{"prompt", "\"p\",\"prompt\":\"q\""}}), std::string("duplicate field `prompt`")},
        {"state as display text", minimal_with({{"state", "\"Running\""}}),
         "unknown variant `Running`, " + states},
        {"state as a number", minimal_with({{"state", "5"}}), std::string("expected value")},
        {"state as null", minimal_with({{"state", "null"}}), std::string("expected value")},
        {"state as a tagged unit", minimal_with({{"state", R"({"running":null})"}}),
         [](const Session& s) { EXPECT_EQ(s.state, SessionState::Running); }},
        {"negative retry_count", minimal_with({{"retry_count", "-1"}}),
         std::string("invalid value: integer `-1`, expected u32")},
        {"retry_count beyond u32", minimal_with({{"retry_count", "4294967296"}}),
         std::string("invalid value: integer `4294967296`, expected u32")},
        {"largest retry_count", minimal_with({{"max_retries", "4294967295"}}),
         [](const Session& s) { EXPECT_EQ(s.max_retries, 4294967295u); }},
        {"exit_code beyond i32", minimal_with({{"exit_code", "2147483648"}}),
         std::string("invalid value: integer `2147483648`, expected i32")},
        {"negative exit_code", minimal_with({{"exit_code", "-9"}}),
         [](const Session& s) { EXPECT_EQ(s.exit_code, -9); }},
        {"retry_count written with a fraction", minimal_with({{"retry_count", "1.0"}}),
         std::string("invalid type: floating point `1.0`, expected u32")},
        {"retry_count null", minimal_with({{"retry_count", "null"}}), std::string("invalid type: null, expected u32")},
        {"exit_code null is absent", minimal_with({{"exit_code", "null"}}),
         [](const Session& s) { EXPECT_FALSE(s.exit_code); }},
        {"id null", minimal_with({{"id", "null"}}), std::string("invalid type: null, expected a string")},
        {"memory_loaded null", minimal_with({{"memory_loaded", "null"}}),
         std::string("invalid type: null, expected a boolean")},
        {"env value not a string", minimal_with({{"env", R"({"A":1})"}}),
         std::string("invalid type: integer `1`, expected a string")},
        {"env as a list", minimal_with({{"env", "[]"}}), std::string("invalid type: sequence, expected a map")},
        {"args as a string", minimal_with({{"args", "\"x\""}}),
         std::string("invalid type: string \"x\", expected a sequence")},
        {"post_session step without message", minimal_with({{"post_session", R"({"test":{"passed":true}})"}}),
         std::string("missing field `message`")},
        {"post_session_options empty", minimal_with({{"post_session_options", "{}"}}),
         [](const Session& s) { EXPECT_EQ(s.post_session_options, PostSessionOptions{}); }},
        {"post_session null", minimal_with({{"post_session", "null"}}),
         [](const Session& s) { EXPECT_FALSE(s.post_session); }},
        {"unknown keys of every type", minimal_with({{"x1", "1"}, {"x2", "[1,{}]"}, {"x3", R"({"a":null})"},
                                                     {"x4", "null"}, {"x5", "\"s\""}, {"x1", "2"}}),
         [](const Session& s) { EXPECT_EQ(s, *read_session(kMinimalMeta)); }},
        {"not an object", "\"meta\"", std::string("invalid type: string \"meta\", expected struct Session")},
        {"text after the object", std::string(kMinimalMeta) + " {}", std::string("trailing characters")},
    };
    // The position is checked for its form alone, so the rows need no column numbers. The $ makes
    // it the end of the message.
    const std::regex position(" at line [0-9]+ column [0-9]+$");
    for (const auto& c : cases) {
        auto got = read_session(c.text);
        if (const auto* msg = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(got) << c.name;
            const std::string& full = got.error().full();
            // Adding " at line " to the expected text makes it match in full: a longer message
            // that merely begins the same way would fail.
            EXPECT_TRUE(full.starts_with(*msg + " at line ")) << c.name << ": " << full;
            EXPECT_TRUE(std::regex_search(full, position)) << c.name << ": " << full;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().full();
            // Alternative 1 is the check function; its own expectations report a failure without
            // the row's name.
            std::get<1>(c.expected)(*got);
        }
    }
}

TEST(SessionRecord, MissingKeyIsReportedAtTheEndOfTheObject) {
    const std::string text = minimal_with({{"log_path", ""}});
    auto got = read_session(text);
    ASSERT_FALSE(got);
    // The text is a single line ending in the closing brace, so its size is the brace's column,
    // counted from 1.
    EXPECT_EQ(got.error().full(), fmt::format("missing field `log_path` at line 1 column {}", text.size()));
}

TEST(SessionState, NamesDisplayFormsAndOrder) {
    const std::pair<SessionState, std::pair<std::string_view, std::string_view>> table[] = {
        {SessionState::Pending, {"pending", "Pending"}},       {SessionState::Running, {"running", "Running"}},
        {SessionState::Stopping, {"stopping", "Stopping"}},    {SessionState::Completed, {"completed", "Completed"}},
        {SessionState::Failed, {"failed", "Failed"}},          {SessionState::Stopped, {"stopped", "Stopped"}},
    };
    for (const auto& [state, names] : table) {
        EXPECT_EQ(name_of(state), names.first);
        EXPECT_EQ(fmt::format("{}", state), names.second);
        // Depends on the order of the enum: Pending, Running and Stopping come before Completed,
        // and the finished states follow. Putting a new state in the wrong place breaks this
        // comparison.
        EXPECT_EQ(is_active(state), state < SessionState::Completed) << names.first;
    }
}

// ---- Start-up ----

struct OrphanCase {
    const char* name;
    SessionState state;
    std::optional<std::string> task_id;
    std::optional<std::string> ended_at;
    SessionState expected_state;
    // nullopt: stays absent; "now": the reconciliation time; else kept as given.
    std::optional<std::string> expected_ended_at;
    // Whether the callback must be called; a record that is not changed must not be written again.
    bool persisted;
};

TEST(Reconciliation, ActiveRecordsWithoutACloudTaskBecomeFailed) {
    const std::string kEarlier = "2026-01-01T00:00:00+00:00";
    // Two things decide: the state must be one of the three active ones, and there must be no
    // task_id. A record with a task_id is left alone even while active, and an end time that is
    // already there is not overwritten.
    const OrphanCase cases[] = {
        {"pending", SessionState::Pending, {}, {}, SessionState::Failed, "now", true},
        {"running", SessionState::Running, {}, {}, SessionState::Failed, "now", true},
        {"stopping", SessionState::Stopping, {}, {}, SessionState::Failed, "now", true},
        {"running with an end time keeps it", SessionState::Running, {}, kEarlier, SessionState::Failed, kEarlier,
         true},
        {"running cloud task", SessionState::Running, "task-1", {}, SessionState::Running, {}, false},
        {"pending cloud task", SessionState::Pending, "task-1", {}, SessionState::Pending, {}, false},
        {"completed", SessionState::Completed, {}, {}, SessionState::Completed, {}, false},
        {"stopped", SessionState::Stopped, {}, kEarlier, SessionState::Stopped, kEarlier, false},
    };
    for (const auto& c : cases) {
        // One record per run, so the number of calls to the callback belongs to this row alone.
        std::vector<Session> sessions(1);
        sessions[0].id = kId;
        sessions[0].state = c.state;
        sessions[0].task_id = c.task_id;
        sessions[0].ended_at = c.ended_at;
        std::vector<Session> persisted;
        reconcile_orphaned_sessions(sessions, [&](const Session& s) -> core::Result<void> {
            // Keeps a copy as it was at the moment of the call, which later shows that state and
            // end time were set before writing.
            persisted.push_back(s);
            return {};
        });
        const Session& s = sessions[0];
        EXPECT_EQ(s.state, c.expected_state) << c.name;
        // The exact time cannot be known here, so the check is for a UTC offset at the end and a
        // value other than the fixed earlier time.
        if (c.expected_ended_at == "now") {
            ASSERT_TRUE(s.ended_at) << c.name;
            EXPECT_TRUE(s.ended_at->ends_with("+00:00")) << c.name;
            EXPECT_NE(*s.ended_at, kEarlier) << c.name;
        } else {
            EXPECT_EQ(s.ended_at, c.expected_ended_at) << c.name;
        }
        ASSERT_EQ(persisted.size(), c.persisted ? 1u : 0u) << c.name;
        if (c.persisted) {
            EXPECT_EQ(persisted[0], s) << c.name << ": the changed record is what gets written";
        }
    }
}

TEST(Reconciliation, AFailedWriteIsLoggedAndTheRecordStaysFailed) {
    test_support::LogCapture log;
    std::vector<Session> sessions(1);
    sessions[0].id = kId;
    sessions[0].state = SessionState::Running;
    reconcile_orphaned_sessions(sessions, [](const Session&) -> core::Result<void> { return core::fail("disk full"); });
    // The change in memory is kept although the write failed, so the session does not appear
    // active in this run.
    EXPECT_EQ(sessions[0].state, SessionState::Failed);
    auto warned = log.starting_with("reconcile: persisting orphaned session failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
    EXPECT_THAT(warned[0].text, ::testing::HasSubstr(std::string("session_id=") + kId));
    EXPECT_THAT(warned[0].text, ::testing::HasSubstr("error=\"disk full\""));
    // The line that reports success must not appear for a record that could not be written.
    EXPECT_TRUE(log.starting_with("reconcile: marked orphaned").empty());
}

void write(const fs::path& p, std::string_view text) {
    // Creates the missing folders, which lets the tests name deep paths directly.
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before anything reads it. Binary mode keeps the bytes exactly as given.
    std::ofstream(p, std::ios::binary) << text;
}

TEST(LoadSessionRecords, TakesFoldersWithAReadableRecordAndSkipsTheRest) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "runtime_sessions";
    write(root / kId / "meta.json", kFullMeta);
    fs::create_directories(root / "no-meta");
    write(root / "plain-file", "x");
    write(root / "file-named-meta" / "meta.json" / "inner", "x");  // meta.json is a folder: unreadable
    // Points at the good session folder. If links were followed, the same record would load twice,
    // and the size of 1 below would not hold.
    fs::create_directory_symlink(root / kId, root / "link-to-session");
    // Valid JSON with an id and a state but no runtime_kind, the first required key that the
    // reader misses.
    const std::string corrupt = R"({"id":"x","state":"running"})";
    write(root / "corrupt" / "meta.json", corrupt);

    test_support::LogCapture log;
    auto loaded = load_session_records(root);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], full_session());

    // Of all the entries that are skipped, the damaged record is the one worth a warning, and it
    // names both the cause and the file.
    auto warned = log.starting_with("session meta parse failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
    EXPECT_THAT(warned[0].text, ::testing::HasSubstr("missing field `runtime_kind`"));
    EXPECT_THAT(warned[0].text, ::testing::HasSubstr((root / "corrupt" / "meta.json").string()));
    EXPECT_EQ(log.lines().size(), 1u) << "the other entries are skipped silently";
    EXPECT_EQ(*core::read_file(root / "corrupt" / "meta.json"), corrupt) << "a damaged file is left as it is";
}

TEST(LoadSessionRecords, RemovesWhatKilledWritersLeftBesideTheRecords) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "runtime_sessions";
    write(root / kId / "meta.json", kFullMeta);
    // The age decides what happens to a leftover: two minutes is old enough for removal and five
    // seconds is not, so the limit lies somewhere in between.
    const auto stale = test_support::leftover_temp(root / kId / "meta.json", std::chrono::minutes(2));
    const auto fresh = test_support::leftover_temp(root / kId / "meta.json", std::chrono::seconds(5), "00000000deadbeef");
    // Killed during the first write: nothing but the temporary file.
    const auto first = test_support::leftover_temp(root / "killed-first" / "meta.json", std::chrono::minutes(2));

    auto loaded = load_session_records(root);
    // The folder that holds nothing but a leftover gives no record, and the leftovers beside the
    // good record do not disturb its loading.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], full_session());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(fresh)) << "a write of a minute ago may still be under way";
    EXPECT_EQ(*core::read_file(root / kId / "meta.json"), kFullMeta);
}

TEST(LoadSessionRecords, AMissingRootLoadsNothing) {
    test_support::TempDir dir;
    // The folder is absent before any session has been stored, so this is an empty result and not
    // an error.
    EXPECT_TRUE(load_session_records(dir.path() / "runtime_sessions").empty());
}

TEST(SessionFile, IsReplacedAtomicallyWithPrivateMode) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "meta.json";
    write(file, std::string(10000, 'x'));  // a longer old record must not leave a tail behind
    ASSERT_TRUE(write_session_file(file, full_session()));
    EXPECT_EQ(*core::read_file(file), kFullMeta);
    // The mask leaves just the nine permission bits, so this means read and write for the owner
    // and nothing for others. The file already existed, created by a plain stream, so the writer
    // has to bring about this mode itself.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The folder must hold meta.json and nothing else after the write.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    auto missing = write_session_file(dir.path() / "gone" / "meta.json", full_session());
    ASSERT_FALSE(missing);
    // Compares the outermost part of the error, which names the target path; the underlying system
    // error is not checked.
    EXPECT_EQ(missing.error().outermost(), "writing " + (dir.path() / "gone" / "meta.json").string());
    EXPECT_FALSE(fs::exists(dir.path() / "gone")) << "the folder is not created";
}

}  // namespace
}  // namespace velmora::model
