// Record JSON in, accepted with its defaults or refused; and the writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/records.hpp"

namespace velmora::cloud {
namespace {

using core::json::read_text;
using ::testing::HasSubstr;

// The four keys a claimed task cannot do without, held without braces so that a case can add
// members behind them.
const std::string kTaskHead = R"("id":"t","agent_id":"a","runtime_id":"r","daemon_id":"d")";
// A non-empty `more` has to start with its own comma: task(R"(,"prompt":5)") gives the four
// required members followed by "prompt":5 inside one object. Called with nothing, it gives the
// smallest task that is accepted.
std::string task(const std::string& more = "") { return "{" + kTaskHead + more + "}"; }

// Each refusal is matched by a fragment of its message, since the full text also carries a
// position; the exact wording with line and column is pinned in ExactMessages.
TEST(ClaimedTaskRecord, AcceptedOrRefused) {
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    // Some rows sit on an edge. 4294967296 is 2^32, one more than 32 unsigned bits can hold, so it
    // fails as a value, while 1.5 fails as a type. A null `show_terminal` is refused although a
    // null `agent` is accepted further down. The last row wraps a valid task in a "tasks" list:
    // the outer object has no `id` of its own, so the read fails there and the inner task does not
    // help.
    const std::vector<Case> cases = {
        {task(), ""},
        {R"({"agent_id":"a","runtime_id":"r","daemon_id":"d"})", "missing field `id`"},
        {R"({"id":"t","runtime_id":"r","daemon_id":"d"})", "missing field `agent_id`"},
        {R"({"id":"t","agent_id":"a","daemon_id":"d"})", "missing field `runtime_id`"},
        {R"({"id":"t","agent_id":"a","runtime_id":"r"})", "missing field `daemon_id`"},
        {task(R"(,"id":"again")"), "duplicate field `id`"},
        {task(R"(,"prompt":5)"), "invalid type: integer `5`, expected a string"},
        {task(R"(,"agent":{"show_terminal":null})"), "invalid type: null, expected a boolean"},
        {task(R"(,"agent":{"max_concurrent_tasks":-1})"), "invalid value"},
        {task(R"(,"agent":{"max_concurrent_tasks":1.5})"), "invalid type: floating point `1.5`"},
        {task(R"(,"agent":{"max_concurrent_tasks":4294967296})"), "invalid value"},
        {task(R"(,"agent":{"custom_env":{"A":1}})"), "invalid type: integer `1`, expected a string"},
        {task(R"(,"agent":{"name":"x","name":"y"})"), "duplicate field `name`"},
        {R"({"tasks":[)" + task() + "]}", "missing field `id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_text<ClaimedTask>(c.json);
        if (c.error.empty()) {
            // The streamed message is evaluated when the expectation fails, so error() is not
            // touched on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().full();
        } else {
            // This has to be an ASSERT: the next line reads error(), which exists just for a
            // refused result. A case that is wrongly accepted therefore ends the test and the
            // later rows do not run.
            ASSERT_FALSE(r.has_value());
            EXPECT_THAT(r.error().full(), HasSubstr(c.error));
        }
    }
}

TEST(ClaimedTaskRecord, AbsentNullAndExtraKeys) {
    auto bare = read_text<ClaimedTask>(task());
    ASSERT_TRUE(bare.has_value());
    // The optionals are tested as booleans, so a single one that came back filled makes the whole
    // expression true and fails the check.
    EXPECT_FALSE(bare->project_id || bare->prompt || bare->mode_id || bare->device_info || bare->prior_work_dir);
    EXPECT_FALSE(bare->agent.has_value());
    EXPECT_FALSE(bare->input.has_value());
    EXPECT_TRUE(bare->extra.empty());

    // For these optional members an explicit null reads the same as leaving the key out. That is
    // not a general rule of the readers: other fields refuse null, such as `custom_env` values,
    // `repos` or `judge_policy`.
    auto nulls = read_text<ClaimedTask>(task(R"(,"agent":null,"input":null,"prompt":null,"project_id":null)"));
    ASSERT_TRUE(nulls.has_value()) << nulls.error().full();
    EXPECT_FALSE(nulls->agent.has_value());
    EXPECT_FALSE(nulls->input.has_value());
    EXPECT_FALSE(nulls->prompt.has_value());

    // Unknown keys of the task are kept in `extra`, and repeating one is no error, unlike a
    // repeated known key such as `id`. `input` is held as plain JSON, so the text "yes" survives
    // where a boolean might be expected.
    auto extra = read_text<ClaimedTask>(
        task(R"(,"labels":["x"],"priority":3,"priority":4,"input":{"auto_commit":"yes"},"agent":{"new_key":1})"));
    ASSERT_TRUE(extra.has_value()) << extra.error().full();
    // Two, not three: both "priority" members share one entry, and the known keys `input` and
    // `agent` are not counted as extra.
    EXPECT_EQ(extra->extra.size(), 2u);
    EXPECT_EQ(extra->extra.at("labels"), nlohmann::json::array({"x"}));
    EXPECT_EQ(extra->extra.at("priority"), 4);  // the last one wins
    EXPECT_EQ((*extra->input)["auto_commit"], "yes");
    // An unknown key inside the agent neither fails the read nor changes the record, which still
    // equals a default one.
    EXPECT_EQ(*extra->agent, ClaimedAgent{});
}

TEST(ClaimedAgentRecord, AnEmptyObjectTakesTheDeclaredDefaults) {
    // One member is null and one is an explicit zero; the members left out must come back with the
    // defaults checked below.
    auto t = read_text<ClaimedTask>(task(R"(,"agent":{"instructions":null,"max_concurrent_tasks":0})"));
    ASSERT_TRUE(t.has_value()) << t.error().full();
    const ClaimedAgent& a = *t->agent;
    EXPECT_EQ(a.name, "");
    EXPECT_FALSE(a.instructions.has_value());
    EXPECT_TRUE(a.dangerously_skip_permissions);
    EXPECT_FALSE(a.show_terminal);
    EXPECT_FALSE(a.isolated_workdir);
    EXPECT_EQ(a.max_concurrent_tasks, 0u);  // read as given; the claim treats 0 as 1
    EXPECT_TRUE(a.custom_env.empty() && a.custom_args.empty() && a.allowed_tools.empty() &&
                a.disallowed_tools.empty() && a.loaded_plugins.empty());

    // Leaving `max_concurrent_tasks` out gives 1, whereas the explicit 0 above stays 0, so the
    // default does not replace a number that was sent.
    auto e = read_text<ClaimedTask>(task(R"(,"agent":{})"));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->agent->max_concurrent_tasks, 1u);
}

// There are two sets of defaults. With no `judge_policy` key the threshold is 0.0 and patches are
// off; with an empty object the threshold is 0.7 and patches are on. Merging the two would change
// what a mode without a policy allows.
TEST(RunModeRecord, PolicyDefaultsDependOnWhetherThePolicyIsThere) {
    const std::string head = R"("id":"m","name":"n","system_prompt":"s")";
    auto without = read_text<RunModeData>("{" + head + "}");
    ASSERT_TRUE(without.has_value());
    // The parentheses around the braced value are needed: without them the preprocessor would take
    // its commas as separators between macro arguments.
    EXPECT_EQ(without->judge_policy, (JudgePolicyData{0.0, false, false, "", std::nullopt}));
    EXPECT_TRUE(without->allow_writes.empty());

    auto empty = read_text<RunModeData>("{" + head + R"(,"judge_policy":{}})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->judge_policy, (JudgePolicyData{0.7, false, true, "", std::nullopt}));

    // The integer 1 is accepted for a floating-point field, and "Deny" keeps its capital letter,
    // so the reader does not normalise the text.
    auto p = read_text<JudgePolicyData>(R"({"confidence_threshold":1,"guidance":null,"on_low_confidence":"Deny"})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->confidence_threshold, 1.0);
    EXPECT_FALSE(p->guidance.has_value());
    EXPECT_EQ(p->on_low_confidence, "Deny");

    // In order: a null list, a null policy, a string in place of a boolean, a missing
    // `system_prompt`, and a second `name`. The one bare literal is wrapped in std::string because
    // the elements of a braced range must share one type.
    for (const std::string& bad : {"{" + head + R"(,"allow_writes":null})", "{" + head + R"(,"judge_policy":null})",
                                  "{" + head + R"(,"judge_policy":{"allow_shell":"yes"}})",
                                  std::string(R"({"id":"m","name":"n"})"), "{" + head + R"(,"name":null})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_text<RunModeData>(bad).has_value());
    }
}

TEST(RunModeRecord, APolicyWrittenAndReadBackKeepsItsValues) {
    // 0.25 has an exact binary form, so the written text and the equality after reading back
    // involve no rounding.
    const JudgePolicyData p{0.25, true, false, "deny", "be careful"};
    EXPECT_EQ(core::json::compact(to_json(p)),
              R"({"confidence_threshold":0.25,"allow_shell":true,"allow_patch":false,"on_low_confidence":"deny","guidance":"be careful"})");
    auto back = read_text<JudgePolicyData>(core::json::compact(to_json(p)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
    EXPECT_EQ(to_json(JudgePolicyData{})["guidance"], nullptr);
}

TEST(AccountRecords, ReadAndWritten) {
    EXPECT_FALSE(read_text<CurrentUser>(R"({"id":"u"})").has_value());
    auto u = read_text<CurrentUser>(R"({"id":"u","email":"e","name":null})");
    ASSERT_TRUE(u.has_value());
    // `name` was sent as null and `avatar_url` was not sent, yet both are written as null: the
    // writer does not keep that difference.
    EXPECT_EQ(core::json::compact(to_json(*u)), R"({"id":"u","email":"e","name":null,"avatar_url":null})");

    EXPECT_FALSE(read_text<std::vector<LocalWorkspaceProject>>(
                     R"([{"project_id":"p","name":"n","repos":[{"name":"r","path":"/r","is_primary":null}]}])")
                     .has_value());
    // A null `repos` is refused, while the next read leaves the key out and gets an empty list.
    EXPECT_FALSE(read_text<LocalWorkspaceProject>(R"({"project_id":"p","name":"n","repos":null})").has_value());
    auto w = read_text<LocalWorkspaceProject>(R"({"project_id":"p","name":"n"})");
    ASSERT_TRUE(w.has_value());
    // An absent `root_path` is written as null here, but UpsertLocalPathRequest drops the key, as
    // its row in ExactTexts shows.
    EXPECT_EQ(core::json::compact(to_json(*w)), R"({"project_id":"p","name":"n","root_path":null,"repos":[]})");

    EXPECT_EQ(core::json::compact(to_json(UpsertLocalPathRequest{"/w", {{"r", "/w/r", true}}})),
              R"({"root_path":"/w","repos":[{"name":"r","path":"/w/r","is_primary":true}]})");

    // `items` must be present, unlike `repos` above; an empty list has to be sent as [].
    EXPECT_FALSE(read_text<MemoryListResponse>("{}").has_value());
    auto m = read_text<MemoryListResponse>(R"({"items":[]})");
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->items.empty());

    EXPECT_FALSE(read_text<DesktopAuthExchangeResponse>(R"({"workspace_id":"w"})").has_value());
    auto x = read_text<DesktopAuthExchangeResponse>(R"({"client_token":"c","workspace_id":null})");
    ASSERT_TRUE(x.has_value());
    EXPECT_FALSE(x->workspace_id.has_value());
}

TEST(DeviceRecords, DefaultsAndRefusals) {
    // An empty object is a complete registration answer, because both members fall back to empty
    // values. Defaults cover a missing key but not a null one, which is why the null `daemon_id`
    // below is refused.
    auto r = read_text<RegisterResponse>("{}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->daemon_id, "");
    EXPECT_TRUE(r->runtimes.empty());
    EXPECT_FALSE(read_text<RegisterResponse>(R"({"runtimes":[{"id":"r"}]})").has_value());
    EXPECT_FALSE(read_text<RegisterResponse>(R"({"daemon_id":null})").has_value());
    EXPECT_FALSE(read_text<std::vector<RunningTaskRef>>(R"([{"project_id":"p"}])").has_value());
    EXPECT_FALSE(read_text<WsTicket>(R"({"ticket":"t"})").has_value());
    EXPECT_FALSE(read_text<DeviceClaimResponse>(R"({"tasks":null})").has_value());
}

// The exact text of every writer, absent values included.
TEST(CloudRecordWriters, ExactTexts) {
    using core::json::compact;
    // Absent optionals differ by field: `version` is written as null, while `account` disappears
    // from the object.
    const RegisterRuntime bare{"claude", "claude_code", std::nullopt, "available", "/c", std::nullopt};
    const RegisterRuntime full{"codex", "codex", "1.2", "offline", "", "me@example.com"};
    // ordered_json keeps members in insertion order, so these texts pin the key order too; the
    // plain json type would sort the keys.
    const std::pair<nlohmann::ordered_json, std::string> cases[] = {
        {to_json(bare), R"({"name":"claude","type":"claude_code","version":null,"status":"available","path":"/c"})"},
        {to_json(full),
         R"({"name":"codex","type":"codex","version":"1.2","status":"offline","path":"","account":"me@example.com"})"},
        {to_json(RegisterRequest{"d", "w", "box", "linux", {}}),
         R"({"daemon_id":"d","workspace_id":"w","device_name":"box","platform":"linux","runtimes":[]})"},
        {to_json(TaskReport{"cancelled", "\"done\"\n", -1}),
         R"({"status":"cancelled","result_summary":"\"done\"\n","exit_code":-1})"},
        {to_json(TaskMessage{"note", ""}), R"({"stream":"note","content":""})"},
        {to_json(JudgePolicyData{}),
         R"({"confidence_threshold":0.7,"allow_shell":false,"allow_patch":true,"on_low_confidence":"","guidance":null})"},
        {to_json(JudgePolicyData::absent_default()),
         R"({"confidence_threshold":0.0,"allow_shell":false,"allow_patch":false,"on_low_confidence":"","guidance":null})"},
        {to_json(CurrentUser{"u", "e", "N", "https://a/b.png"}),
         R"({"id":"u","email":"e","name":"N","avatar_url":"https://a/b.png"})"},
        {to_json(WorkspaceRepo{"r", "/r", false}), R"({"name":"r","path":"/r","is_primary":false})"},
        {to_json(LocalWorkspaceProject{"p", "n", "/root", {{"a", "/a", true}, {"b", "/b", false}}}),
         R"({"project_id":"p","name":"n","root_path":"/root","repos":[{"name":"a","path":"/a","is_primary":true},{"name":"b","path":"/b","is_primary":false}]})"},
        {to_json(UpsertLocalPathRequest{std::nullopt, {{"r", "/r", false}}}),
         R"({"repos":[{"name":"r","path":"/r","is_primary":false}]})"},
        {to_json(MemoryEntryOption{"m1", "T\u00e9"}), R"({"id":"m1","title":"Té"})"},
        {to_json(DesktopAuthExchange{"code"}), R"({"setup_code":"code"})"},
    };
    for (const auto& [j, text] : cases) EXPECT_EQ(compact(j), text);
}

// The whole message of a refusal, or "read".
template <class T>
std::string refusal(std::string_view text) {
    auto r = read_text<T>(text);
    // An accepted text yields "read", which equals none of the expected messages, so it shows up
    // as a plain mismatch in the table.
    return r ? std::string("read") : r.error().full();
}

// The messages carry their position; the readers take objects only.
TEST(CloudRecordReaders, ExactMessages) {
    using Read = std::string (*)(std::string_view);
    // Instances of refusal for different records share one signature, so one table can hold them
    // as function pointers. The column counts from 1 and names the last character read when the
    // fault was found. In {"id":"t","id":"u"} the second key ends at column 14, so the repeat is
    // reported before its value is read. A missing field is noticed at the closing brace: column
    // 50 is the brace of the inner repo, not of the project.
    const struct {
        Read read;
        const char* text;
        const char* message;
    } cases[] = {
        {refusal<WsTicket>, R"(["t","x"])", "invalid type: sequence, expected struct WsTicket at line 1 column 9"},
        {refusal<WsTicket>, R"({"ticket":"t"})", "missing field `expires_at` at line 1 column 14"},
        {refusal<RegisterResponseRuntime>, R"({"name":"n","type":"t"})", "missing field `id` at line 1 column 23"},
        {refusal<RegisterResponse>, R"({"runtimes":{}})",
         "invalid type: map, expected a sequence at line 1 column 14"},
        {refusal<ClaimedTask>, R"({"id":"t","id":"u"})", "duplicate field `id` at line 1 column 14"},
        {refusal<ClaimedTask>, "5", "invalid type: integer `5`, expected struct ClaimedTask at line 1 column 1"},
        {refusal<ClaimedAgent>, R"({"custom_env":[]})", "invalid type: sequence, expected a map at line 1 column 16"},
        {refusal<ClaimedAgent>, R"({"custom_args":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 17"},
        {refusal<DeviceClaimResponse>, R"({"tasks":null})",
         "invalid type: null, expected a sequence at line 1 column 13"},
        {refusal<RunningTaskRef>, R"({"id":"t","agent_id":null})",
         "invalid type: null, expected a string at line 1 column 25"},
        {refusal<JudgePolicyData>, R"({"confidence_threshold":"high"})",
         "invalid type: string \"high\", expected f64 at line 1 column 30"},
        {refusal<RunModeData>, R"({"id":"m","name":"n","system_prompt":"s","judge_policy":null})",
         "invalid type: null, expected struct JudgePolicyData at line 1 column 60"},
        {refusal<CurrentUser>, R"({"id":"u","email":"e","avatar_url":1})",
         "invalid type: integer `1`, expected a string at line 1 column 36"},
        {refusal<WorkspaceRepo>, R"({"name":"r","path":"/r","is_primary":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 38"},
        {refusal<LocalWorkspaceProject>, R"({"project_id":"p","name":"n","repos":[{"name":"r"}]})",
         "missing field `path` at line 1 column 50"},
        {refusal<MemoryEntryOption>, R"({"id":"m"})", "missing field `title` at line 1 column 10"},
        {refusal<MemoryListResponse>, R"({"items":null})",
         "invalid type: null, expected a sequence at line 1 column 13"},
        {refusal<DesktopAuthExchangeResponse>, R"({"client_token":null})",
         "invalid type: null, expected a string at line 1 column 20"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

TEST(FormUrlencode, ByteSerialisation) {
    // Letters, digits and the four marks * - . _ pass through unchanged.
    EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
    // A space becomes a plus rather than %20, and the tilde is escaped, which differs from
    // ordinary URI percent-encoding.
    EXPECT_EQ(form_urlencode("a b/c~"), "a+b%2Fc%7E");
    // Escaping works on bytes, not characters: the two UTF-8 bytes of é give two escapes, with
    // upper-case hex digits.
    EXPECT_EQ(form_urlencode("\xc3\xa9&="), "%C3%A9%26%3D");
    // A literal plus or percent must not read back as a space or an escape.
    EXPECT_EQ(form_urlencode("a+b%20"), "a%2Bb%2520");
    // The length is passed explicitly because a view built from the bare literal would stop at the
    // zero byte and be empty.
    EXPECT_EQ(form_urlencode(std::string_view("\0\x7f", 2)), "%00%7F");
}

}  // namespace
}  // namespace velmora::cloud
