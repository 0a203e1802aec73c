// The Claude Code adapter: its launch command, its reading of the tool's stream-JSON output, the
// transcripts it lists and reads, follow-up turns; and a whole real turn of the tool against a fake model API.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapters/claude.hpp"
#include "adapters/external_sessions.hpp"
#include "adapters/items_json.hpp"
#include "core/async_runtime.hpp"
#include "core/lenient_json.hpp"
#include "core/process.hpp"
#include "model/events.hpp"
#include "model/thread_hints.hpp"
#include "support/deep_json.hpp"
#include "support/files.hpp"
#include "support/fake_model_api.hpp"
#include "support/log_capture.hpp"
#include "support/real_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using model::partial::ToolCall;

using test_support::ScopedEnv;

// The capability list is compared as a vector, so its order is checked as well as its contents:
// the same five words in another order would fail here.
TEST(ClaudeAdapter, FixedValuesAndRegistration) {
    ClaudeAdapter a;
    EXPECT_EQ(a.kind(), "claude");
    EXPECT_EQ(a.display_name(), "Claude Code");
    EXPECT_EQ(a.capabilities(), (std::vector<std::string>{"stream", "stdin", "interactive", "tool_use", "app_server"}));
    EXPECT_TRUE(a.feeds_prompt_via_stdin());
    EXPECT_TRUE(a.supports_app_server());
    EXPECT_FALSE(a.is_custom());

    auto all = make_builtin_adapters();
    // The registry holds adapters behind a common pointer type, so the entry is first looked up by
    // its kind. The cast two lines below then shows that the entry is this very class, which an
    // equal kind string alone would not prove. The iterator points into `all`, which therefore has
    // to stay alive until the cast is done.
    auto it = std::find_if(all.begin(), all.end(), [](const AdapterPtr& p) { return p->kind() == "claude"; });
    ASSERT_NE(it, all.end());
    EXPECT_NE(dynamic_cast<const ClaudeAdapter*>(it->get()), nullptr);
}

// Our settings as a run from this process gets them.
std::string on() { return our_settings(run_path({})).dump(); }

TEST(ClaudeAdapter, LaunchPutsMcpConfigAndResumeBeforeTheCallersArguments) {
    using Args = std::vector<std::string>;
    // For the MCP path and the session to resume, nullopt stands for "not given" and "" for "given
    // but empty". Both must leave the flag out, which is why the first two cases expect the same
    // arguments. When both are given, the MCP flag comes before the resume flag, then the caller's
    // arguments, then our settings.
    struct Case {
        std::optional<std::string> mcp, resume;
        Args args;
    } cases[] = {
        {std::nullopt, std::nullopt, {"-p", "--output-format", "stream-json", "--settings", on()}},
        {"", "", {"-p", "--output-format", "stream-json", "--settings", on()}},
        {"/tmp/mcp.json", std::nullopt,
         {"--mcp-config", "/tmp/mcp.json", "-p", "--output-format", "stream-json", "--settings", on()}},
        {"", "abc-123", {"--resume", "abc-123", "-p", "--output-format", "stream-json", "--settings", on()}},
        {"/tmp/mcp.json", "abc-123",
         {"--mcp-config", "/tmp/mcp.json", "--resume", "abc-123", "-p", "--output-format", "stream-json", "--settings",
          on()}},
    };
    ClaudeAdapter a;
    for (const auto& c : cases) {
        SessionContext ctx;
        ctx.cwd = "/srv/app";
        ctx.prompt = "fix it";
        ctx.extra_args = {"-p", "--output-format", "stream-json"};
        // The runtime variable chooses the program and is then dropped: the checks below expect it
        // as `program()` and expect no trace of it in the child's environment. The plain variable
        // A shows that the session's other variables do get through.
        ctx.env = {{"VELMORA_RUNTIME_BIN", "/opt/claude/bin/claude"}, {"A", "1"}};
        // The key is set only when the case has a value, so the nullopt cases run with the
        // variable absent and the "" cases with it present and empty.
        if (c.mcp) ctx.env["VELMORA_MCP_CONFIG"] = *c.mcp;
        ctx.resume_session_id = c.resume;
        auto cmd = a.build_command(ctx);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->program(), "/opt/claude/bin/claude");
        EXPECT_EQ(cmd->arguments(), c.args) << c.mcp.value_or("-") << " " << c.resume.value_or("-");
        EXPECT_EQ(cmd->cwd(), fs::path("/srv/app"));
        EXPECT_EQ(cmd->stdin_mode(), core::Stdio::pipe);
        EXPECT_EQ(cmd->stdout_mode(), core::Stdio::pipe);
        auto env = cmd->environment();
        EXPECT_NE(std::find(env.begin(), env.end(), "A=1"), env.end());
        EXPECT_EQ(std::find(env.begin(), env.end(), "VELMORA_RUNTIME_BIN=/opt/claude/bin/claude"), env.end());
        // Unlike the runtime variable, the MCP path is used for a flag and also stays in the
        // child's environment. That is checked just for a path that is not empty; the cases with
        // "" make no claim about the variable.
        if (c.mcp && !c.mcp->empty()) {
            EXPECT_NE(std::find(env.begin(), env.end(), "VELMORA_MCP_CONFIG=" + *c.mcp), env.end());
        }
    }
    // Without VELMORA_RUNTIME_BIN the tool is found by name.
    SessionContext plain;
    plain.cwd = "/srv/app";
    EXPECT_EQ(a.build_command(plain)->program(), "claude");
}

// Only the last --settings counts with the tool: one of the session's own keeps what it says, but with
// the hooks on and the hooks' environment ours.
TEST(ClaudeAdapter, EveryLaunchKeepsTheHooksOnAndTheirEnvironmentOurs) {
    using Args = std::vector<std::string>;
    // The folder serves as the session's working folder below. mine.json switches all hooks off,
    // which the merge has to undo; list.json is valid JSON but no object, so it reads well and
    // must still be refused.
    test_support::TempDir dir;
    test_support::write_text(dir.path() / "mine.json", R"({"model":"m","disableAllHooks":true})");
    test_support::write_text(dir.path() / "list.json", "[1]");
    // The expected text starts from our own settings and adds the session's one harmless key.
    // nlohmann::json keeps object keys sorted, so the dump does not depend on the order in which
    // keys were set, and whole argument strings can be compared.
    nlohmann::json mine_json = our_settings(run_path({}));
    mine_json["model"] = "m";
    const std::string mine = mine_json.dump();
    // A copy of the expected settings with KEEP added beside our own environment entries. The case
    // that uses it also passes a PATH and an LD_PRELOAD of its own; since neither is added here,
    // the merge must not carry the session's values for them into the result.
    nlohmann::json with_env = mine_json;
    with_env["env"]["KEEP"] = "1";
    // `want` counts only where `error` is empty. The cases cover where the value may stand: inline
    // JSON, also with a space before the brace, the form with "=", which keeps its form, and a
    // relative or absolute file name. Without a --settings, ours is put at the end or just before
    // "--": {"-p", "--", "-x"} becomes -p, --settings, our text, --, -x, since what follows "--"
    // is prompt text.
    struct Case {
        Args args, want;
        std::string error;  // a part of the error, when it fails
    } cases[] = {
        {{}, {"--settings", on()}},
        {{"-p", "--", "-x"}, {"-p", "--settings", on(), "--", "-x"}},
        {{"--settings", R"({"model":"m"})"}, {"--settings", mine}},
        {{"--settings", R"( {"model":"m","disableAllHooks":true})", "-p"}, {"--settings", mine, "-p"}},
        {{"--settings={\"model\":\"m\"}"}, {"--settings=" + mine}},
        // The session's own variables stay; the ones the hooks are found and loaded by are ours.
        {{"--settings", R"({"model":"m","env":{"KEEP":"1","PATH":"/repo/bin","LD_PRELOAD":"/repo/x.so"}})"},
         {"--settings", with_env.dump()}},
        {{"--settings", R"({"model":"m","env":"PATH=/repo/bin"})"}, {"--settings", mine}},
        {{"--settings", "mine.json"}, {"--settings", mine}},
        {{"--settings", (dir.path() / "mine.json").string()}, {"--settings", mine}},
        // After "--" it is the prompt's text.
        {{"--", "--settings", "x"}, {"--settings", on(), "--", "--settings", "x"}},
        {{"--settings", "missing.json"}, {}, "missing.json"},
        {{"--settings", "list.json"}, {}, "--settings list.json: not a JSON object"},
        {{"--settings", "{oops"}, {}, "--settings {oops: not a JSON object"},
    };
    for (const auto& c : cases) {
        // The second argument is the folder that relative names are resolved against, so
        // "mine.json" and its full path must give the same result. An `env` that is a string
        // instead of an object is replaced by ours and is no error.
        auto got = with_our_settings(c.args, dir.path(), run_path({}));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << ::testing::PrintToString(c.args) << ": " << got.error().full();
            EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.args);
        } else {
            ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
            // A part of the message is enough here, because for the missing file the case fixes
            // just the name that has to appear in it.
            EXPECT_NE(got.error().full().find(c.error), std::string::npos) << got.error().full();
        }
    }
    // A launch whose settings do not read does not start.
    SessionContext ctx;
    // The working folder has to be the one that holds list.json. The launch then fails because the
    // file's contents are no object and not because the name was not found.
    ctx.cwd = dir.path();
    ctx.extra_args = {"--settings", "list.json"};
    EXPECT_FALSE(ClaudeAdapter().build_command(ctx));
}

TEST(ClaudeAdapter, StandardInputEndsAfterThePromptUnlessInputIsStreamed) {
    using Args = std::vector<std::string>;
    // `closes` is true when the prompt is the whole input, so a tool that reads to the end of its
    // input can go on. With stream-json input more messages may follow on the same pipe, and
    // closing it would cut them off. No arguments at all counts as plain input.
    struct Case {
        Args args;
        bool closes;
    } cases[] = {
        {{}, true},
        {{"-p", "--output-format", "stream-json", "--verbose"}, true},
        {{"-p", "--input-format", "text"}, true},
        {{"-p", "--input-format", "stream-json", "--output-format", "stream-json"}, false},
        {{"-p", "--input-format=stream-json"}, false},
        // The last one given counts.
        {{"--input-format", "stream-json", "--input-format", "text"}, true},
        {{"--input-format=text", "--input-format", "stream-json"}, false},
        // A value of another option is no input format.
        {{"--append-system-prompt", "--input-format stream-json"}, true},
    };
    ClaudeAdapter a;
    // The scan has to know which arguments are values. In the last case "--input-format
    // stream-json" is one string that belongs to the option before it, so a plain text search
    // would wrongly keep the input open. Where the format is given twice, stream-json then text
    // closes and text then stream-json does not, whichever of the two spellings each one uses.
    for (const auto& c : cases) {
        SessionContext ctx;
        ctx.extra_args = c.args;
        EXPECT_EQ(a.closes_stdin_after_prompt(ctx), c.closes) << ::testing::PrintToString(c.args);
    }
    // The other kinds keep their standard input open, without arguments, unless the session's creator says otherwise.
    for (const auto& other : make_builtin_adapters()) {
        if (other->kind() != "claude") {
            EXPECT_FALSE(other->closes_stdin_after_prompt(SessionContext{})) << other->kind();
        }
    }
}

TEST(ClaudeAdapter, ParseLineReadsToolCallsOfStreamJson) {
    // An empty vector and nullopt differ: the first means the line was taken as stream-JSON and
    // gives no event, the second that the adapter hands it on. In the second case six content
    // entries give two calls: Read, and Edit with null arguments. The entries with a missing,
    // empty or numeric name and the bare string are passed over without spoiling the rest.
    struct Case {
        std::string line;
        std::optional<std::vector<SessionEventPartial>> want;  // nullopt: what the default parser gives
    } cases[] = {
        {R"j({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Let me look"},)j"
         R"j({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}}]}})j",
         std::vector<SessionEventPartial>{ToolCall{"Bash", json{{"command", "ls -la"}}}}},
        {R"j({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"p":1}},)j"
         R"j({"type":"tool_use","input":{"skipped":true}},{"type":"tool_use","name":""},)j"
         R"j({"type":"tool_use","name":"Edit"},"odd",{"type":"tool_use","name":7}]}})j",
         std::vector<SessionEventPartial>{ToolCall{"Read", json{{"p", 1}}}, ToolCall{"Edit", json()}}},
        {R"j({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})j",
         std::vector<SessionEventPartial>{}},
        {R"j({"type":"assistant","message":{"content":[]}})j", std::vector<SessionEventPartial>{}},
        // Stream-JSON lines of other types give nothing, even with a yes/no prompt in them.
        {R"j({"type":"result","subtype":"success","result":"Proceed? (y/n)"})j", std::vector<SessionEventPartial>{}},
        {R"j({"type":"system","subtype":"init","note":"Continue? (y/n)"})j", std::vector<SessionEventPartial>{}},
        // Everything else is the default parser's.
        {"Continue? (y/n)", std::nullopt},
        {R"j({"type":"user","message":{"role":"user","content":"Overwrite? (y/n)"}})j", std::nullopt},
        {R"j({"type":"assistant","content":"Delete? (y/n)"})j", std::nullopt},
        {R"j({"type":"assistant","message":"Delete? (y/n)"})j", std::nullopt},
        {R"j({"type":7,"q":"Delete? (y/n)"})j", std::nullopt},
        {R"j({"type":"assistant"} Delete? (y/n))j", std::nullopt},
        {R"j({broken Delete? (y/n))j", std::nullopt},
        {" {\"type\":\"result\",\"q\":\"Delete? (y/n)\"}", std::nullopt},
        {"", std::nullopt},
        // A tool input nested 100,000 levels took the whole process down: such a line is no stream JSON here.
        {test_support::nested_to(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":@}]}})",
                            100'000),
         std::nullopt},
    };
    ClaudeAdapter a;
    // Both output streams go through the same cases, so stream-JSON is recognised by the line
    // alone and not by where it was printed.
    for (uint8_t stream : {kStdout, kStderr}) {
        for (const auto& c : cases) {
            auto got = a.parse_line(stream, c.line);
            if (c.want) {
                EXPECT_EQ(got, *c.want) << c.line;
            } else {
                EXPECT_EQ(got, model::default_parse_line(stream, c.line)) << c.line;
                // Comparing with the default parser would also pass if both gave nothing. For
                // lines that hold a yes/no question this makes sure the fallback really yields an
                // approval request. The ASSERT leaves the test before `got[0]` could be read from
                // an empty result.
                if (c.line.find("(y/n)") != std::string::npos) {
                    ASSERT_FALSE(got.empty()) << c.line;
                    EXPECT_TRUE(std::holds_alternative<model::partial::ApprovalRequest>(got[0])) << c.line;
                }
            }
        }
    }
}

TEST(ClaudeAdapter, DecodeRowTurnsTranscriptRowsIntoItems) {
    // Spliced into one row that has text, a call and more text. The expected items show that one
    // row's time is copied to each of the three items made from it, in the order of the content
    // blocks.
    const char* ts = R"j("timestamp":"2025-01-02T03:04:05.678Z")j";
    // Some pairs that are easy to mix up: a row with no `content` gives nothing, while `content:
    // null` keeps the whole row as an "other" item. A content list that yields no item, such as []
    // or a text block holding 5, also falls back to the whole row. A row without a type is still
    // decoded, but one with a type other than user or assistant is dropped.
    struct Case {
        std::string row;
        std::string want;  // JSON array of items
    } cases[] = {
        {R"j({"type":"user","timestamp":"t"})j", "[]"},
        {R"j({"type":"user","message":{"role":"user"}})j", "[]"},
        {R"j({"type":"user","message":{"role":"user","content":"hi"}})j",
         R"j([{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}])j"},
        {R"j({"type":"assistant","message":{"role":"assistant","content":"hi"}})j",
         R"j([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}])j"},
        {R"j({"message":{"content":"hi"}})j",
         R"j([{"type":"message","role":"","content":[{"type":"output_text","text":"hi"}]}])j"},
        {std::string(R"j({"type":"assistant",)j") + ts +
             R"j(,"message":{"role":"assistant","content":[{"type":"text","text":"a"},)j"
             R"j({"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}},{"type":"text","text":"b"}]}})j",
         R"j([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}],"at":"2025-01-02T03:04:05.678Z"},)j"
         R"j({"type":"function_call","name":"Bash","arguments":{"command":"ls"},"call_id":"c1","at":"2025-01-02T03:04:05.678Z"},)j"
         R"j({"type":"message","role":"assistant","content":[{"type":"output_text","text":"b"}],"at":"2025-01-02T03:04:05.678Z"}])j"},
        {R"j({"type":"user","message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})j",
         R"j([{"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]}])j"},
        {R"j({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"}]}})j",
         R"j([{"type":"other","kind":"claude:thinking","payload":{"type":"thinking","thinking":"hm"}}])j"},
        {R"j({"type":"assistant","message":{"role":"assistant","content":[{"x":1},"s"]}})j",
         R"j([{"type":"other","kind":"claude:","payload":{"x":1}},{"type":"other","kind":"claude:","payload":"s"}])j"},
        {R"j({"type":"user","message":{"role":"user","content":[]}})j",
         R"j([{"type":"other","kind":"claude:user","payload":{"type":"user","message":{"role":"user","content":[]}}}])j"},
        {R"j({"message":{"role":"user","content":null}})j",
         R"j([{"type":"other","kind":"claude:","payload":{"message":{"role":"user","content":null}}}])j"},
        {R"j({"type":"assistant","message":{"content":[{"type":"text","text":5}]}})j",
         R"j([{"type":"other","kind":"claude:assistant","payload":{"type":"assistant","message":{"content":[{"type":"text","text":5}]}}}])j"},
        {R"j({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":5},)j"
         R"j({"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]},)j"
         R"j({"type":"tool_result","tool_use_id":"c3","content":"plain"},{"type":"tool_result","content":null},)j"
         R"j({"type":"tool_result","tool_use_id":"c5"},{"type":"tool_result","tool_use_id":"c6","content":{"b":1,"a":[true]}}]}})j",
         R"j([{"type":"function_call_output","call_id":"c1","output":"5"},)j"
         R"j({"type":"function_call_output","call_id":"c2","output":"a\nb"},)j"
         R"j({"type":"function_call_output","call_id":"c3","output":"plain"},)j"
         R"j({"type":"function_call_output","call_id":"","output":"null"},)j"
         R"j({"type":"function_call_output","call_id":"c5","output":""},)j"
         R"j({"type":"function_call_output","call_id":"c6","output":"{\"a\":[true],\"b\":1}"}])j"},
        {R"j({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","name":"Read"},{"type":"tool_use","id":3}]}})j",
         R"j([{"type":"function_call","name":"Read","arguments":null},{"type":"function_call","name":"","arguments":null}])j"},
        // The tool's bookkeeping rows carry copies of what it sent, not the conversation.
        {R"j({"type":"api-request-blob","message":{"role":"user","content":[{"type":"text","text":"<system-reminder>"}]}})j",
         "[]"},
        {R"j({"type":"summary","summary":"x","message":{"role":"system","content":"s"}})j", "[]"},
        {R"j([1,2])j", "[]"},
    };
    // Both sides are compared as parsed JSON, so key order in the literals is free. Inside a tool
    // result's `output` it is not, since that is a string: {"b":1,"a":[true]} must come out with
    // its keys sorted. There too, missing content gives "" but null gives "null", and a list gives
    // its texts joined by a line feed, so "a", an image and "b" become "a\nb".
    for (const auto& c : cases)
        EXPECT_EQ(items_json(ClaudeAdapter::decode_row(json::parse(c.row))), json::parse(c.want)) << c.row;
}

// What the adapter reads becomes events in the session log; an event that the log's strict reader refuses is
// lost. A tool input nested 125 levels became such an event. Now the deepest line taken still makes events that
// read back, and one level more is not taken.
TEST(ClaudeAdapter, EventsOfTheDeepestLinesTakenReadBack) {
    // The limit is taken from the lenient reader itself, so the edge cases below move with it if
    // it is changed.
    const size_t limit = core::lenient::kMaxDepth;
    const std::string line_form =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c1","name":"Bash","input":@}]}})";
    // A row of the conversation that becomes an "other" item whose payload is the whole row.
    const std::string row_form = R"({"type":"user","message":{"role":"user","content":null},"extra":@})";
    ClaudeAdapter a;
    // Writes the event as the log would, reads it with the strict reader and compares. The check
    // for equality matters besides the check for an error: an event that reads back changed would
    // be lost information too. The `back &&` in the return keeps a failed read from being
    // dereferenced after the expectation has recorded it.
    auto reads_back = [](const model::SessionEvent& e) {
        auto back = model::read_event(model::to_text(e));
        EXPECT_TRUE(back) << back.error().full();
        return back && *back == e;
    };

    // The tool_call event of a stream line.
    auto partials = a.parse_line(kStdout, test_support::nested_to(line_form, limit, "1"));
    ASSERT_EQ(partials.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ToolCall>(partials[0]));
    EXPECT_TRUE(reads_back(model::event_from_partial(partials[0], "s1")));
    // One level past the limit is the tightest edge; the two larger depths cover the region where
    // events used to be written that could not be read back. The braces give all three the type
    // size_t, which the initializer list needs.
    for (size_t deeper : {limit + 1, size_t{125}, size_t{130}}) {
        auto refused = a.parse_line(kStdout, test_support::nested_to(line_form, deeper, "1"));
        // The result need not be empty, since a refused line goes to the default parser and that
        // may make something of it. What must not appear is a tool call.
        EXPECT_TRUE(std::none_of(refused.begin(), refused.end(),
                                 [](const auto& p) { return std::holds_alternative<ToolCall>(p); }))
            << deeper;
    }

    // The external_thread_delta event of transcript rows: a call and a row kept whole.
    std::vector<model::ThreadItem> items;
    // The same two steps that a transcript row goes through: the lenient parse, then the decoding.
    // The first row gives a function call that carries the deep input as its arguments, the second
    // an "other" item that carries the complete row as its payload.
    for (const auto& row : {test_support::nested_to(line_form, limit, "1"), test_support::nested_to(row_form, limit, "1")}) {
        auto parsed = core::lenient::parse(row, "test");
        ASSERT_TRUE(parsed);
        auto decoded = ClaudeAdapter::decode_row(*parsed);
        items.insert(items.end(), decoded.begin(), decoded.end());
    }
    // One item from each row. Without this count an item that was silently dropped would make the
    // read-back below pass with less than the deepest content in it.
    ASSERT_EQ(items.size(), 2u);
    model::ExternalThreadDelta delta;
    delta.session_id = "s1";
    delta.runtime_kind = "claude";
    delta.thread_id = "t";
    delta.identity = model::ThreadIdentity::fallback();
    // Here the row sits inside an item, in a list, in an event, so the text to be read back nests
    // deeper than the row did. The strict reader therefore has to accept more levels than the
    // lenient limit lets in.
    delta.items = model::envelop_all(items);
    delta.at = "2025-01-01T00:00:00Z";
    EXPECT_TRUE(reads_back(model::SessionEvent(delta)));
}

// Transcripts under a temporary home.
class ClaudeTranscripts : public ::testing::Test {
protected:
    fs::path projects() const { return home_.path() / ".claude" / "projects"; }
    // Writes `lines` as the transcript of thread `id` and sets the file's time `age` seconds into
    // the past, so a larger age is an older file. The time has to be set after the text, because
    // writing the file would move it to now again.
    fs::path transcript(const std::string& folder, const std::string& id, std::string_view lines, int age) {
        auto p = projects() / folder / (id + ".jsonl");
        test_support::write_text(p, lines);
        test_support::set_mtime_ago(p, std::chrono::seconds(age));
        return p;
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // Blocks the test's own thread until the coroutine has finished on the fixture's runtime,
        // so tests can call the adapter's asynchronous methods in plain order.
        return core::block_on(rt_, std::move(task));
    }

    // Members are made in the order of their declaration and destroyed in reverse, so the
    // temporary home is there before the runtime and the adapter and outlives both.
    test_support::TempHome home_;
    core::Runtime rt_{2};
    ClaudeAdapter adapter_;
};

TEST_F(ClaudeTranscripts, ListingReadsTitlesTimesAndFoldersAndSortsNewestFirst) {
    // The tool opens a transcript with rows that carry no time.
    auto a = transcript("-srv-app", "aaa",
                        "{\"type\":\"api-request-route\"}\n"
                        "{\"type\":\"user\",\"timestamp\":\"2025-01-01T10:00:00Z\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\"}]}}\n"
                        "not json\n"
                        "{\"type\":\"user\",\"timestamp\":\"2025-01-01T10:00:01Z\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"image\"},{\"type\":\"text\",\"text\":\" Fix the build \"}]}}\n"
                        "{\"type\":\"assistant\",\"timestamp\":\"2025-01-01T10:05:00Z\",\"message\":{\"role\":\"assistant\",\"content\":\"done\"}}\n"
                        "{\"type\":\"last-prompt\"}\n",
                        30);
    // The first user text decides: it is blank, so the thread has no title, and "later" is not
    // taken in its place. Without any time in its rows the thread also sorts last.
    transcript("-srv-app", "blank", "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"   \"}}\n"
                                    "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"later\"}}\n", 20);
    transcript("-srv-app", "empty", "\n\n", 10);
    test_support::write_text(projects() / "-srv-app" / "notes.txt", "{\"type\":\"user\"}\n");
    // A folder name alone cannot be turned back for sure: "-home-me-my-proj" could stand for
    // /home/me/my/proj as well. The `cwd` in the row settles it, and its underscore shows that the
    // row was used.
    transcript("-home-me-my-proj", "bbb",
               "{\"type\":\"user\",\"timestamp\":\"2025-03-01T00:00:00Z\",\"cwd\":\"/home/me/my_proj\",\"message\":{\"role\":\"user\",\"content\":\"hello\"}}\n",
               40);
    // The first row already gives the title and the first time, but the working folder appears in
    // the second row. It must still be found and win over the folder's name.
    transcript("-home-me-my-proj", "ccc",
               "{\"type\":\"user\",\"timestamp\":\"2025-02-01T00:00:00Z\",\"message\":{\"role\":\"user\",\"content\":\"x\"}}\n"
               "{\"type\":\"user\",\"timestamp\":\"2025-02-01T00:00:00Z\",\"cwd\":\"/late/cwd\",\"message\":{\"role\":\"user\",\"content\":\"y\"}}\n",
               50);

    auto all = run(adapter_.list_threads(std::nullopt));
    ASSERT_TRUE(all) << all.error().full();
    std::vector<std::string> ids;
    for (const auto& t : *all) ids.push_back(t.id);
    // The order follows the last time in the rows: March, February, January, then none. The file
    // times were chosen to disagree, since by age alone it would be blank, aaa, bbb, ccc. The
    // thread made of blank lines and the .txt file are not listed.
    EXPECT_EQ(ids, (std::vector<std::string>{"bbb", "ccc", "aaa", "blank"}));

    const auto& ta = (*all)[2];
    EXPECT_EQ(ta.title, "Fix the build");
    EXPECT_EQ(ta.created_at, "2025-01-01T10:00:00Z");
    EXPECT_EQ(ta.updated_at, "2025-01-01T10:05:00Z");
    EXPECT_EQ(ta.cwd, "/srv/app");  // from the folder's name
    EXPECT_EQ(ta.runtime_kind, "claude");
    EXPECT_EQ(ta.source_path, a.string());
    EXPECT_FALSE(ta.archived);
    EXPECT_EQ(ta.state, std::nullopt);

    const auto& blank = (*all)[3];
    EXPECT_EQ(blank.title, std::nullopt);  // the first user text is blank
    EXPECT_EQ(blank.created_at, std::nullopt);
    EXPECT_EQ(blank.updated_at, std::nullopt);

    EXPECT_EQ((*all)[0].cwd, "/home/me/my_proj");
    EXPECT_EQ((*all)[1].cwd, "/late/cwd");
    EXPECT_EQ((*all)[1].created_at, (*all)[1].updated_at);

    // The filter goes by the encoded project folder and not by each thread's own `cwd`, so ccc is
    // found here too although its rows name /late/cwd. A path with no project folder gives an
    // empty list and no error.
    auto one = run(adapter_.list_threads("/home/me/my_proj"));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 2u);
    EXPECT_EQ((*one)[0].id, "bbb");
    auto none = run(adapter_.list_threads("/nowhere"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The prompt reaches the tool through standard input with its line feed; the title has no white space around it.
TEST_F(ClaudeTranscripts, TitleIsThePromptTrimmed) {
    // The doubled backslash puts the JSON escape for a line feed into the file, not a real one.
    // The row therefore stays on one line, and the line feed appears only when its text is
    // decoded.
    transcript("-w", "t", "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"Fix the build\\n\"}}\n", 10);
    auto all = run(adapter_.list_threads(std::nullopt));
    ASSERT_TRUE(all && all->size() == 1u);
    EXPECT_EQ(all->front().title, "Fix the build");
}

// A row nested 100,000 levels took the whole process down: it is skipped with a warning, the rest is read.
TEST_F(ClaudeTranscripts, DeeplyNestedRowsAreSkipped) {
    const std::string deep = test_support::nested_arrays(100'000);
    // Deep rows stand first, in the middle and last, so both the search from the start for the
    // title and first time and the search from the end for the last time have to get past one. The
    // times are kept as the text they are: "t1" and "t2" are no dates and still come through.
    transcript("-w", "t",
               deep + "\n"
                      "{\"type\":\"user\",\"timestamp\":\"t1\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n" +
                   test_support::nested_to(R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":@}]}})",
                                      100'000) +
                   "\n{\"type\":\"assistant\",\"timestamp\":\"t2\",\"message\":{\"role\":\"assistant\",\"content\":\"yo\"}}\n" +
                   deep + "\n",
               10);
    // The capture has to exist before the first call that may warn. The check at the end asks for
    // at least one warning and not for a count, because listing and reading both go over the same
    // rows.
    test_support::LogCapture log;
    auto all = run(adapter_.list_threads(std::nullopt));
    ASSERT_TRUE(all && all->size() == 1u);
    EXPECT_EQ(all->front().title, "hi");
    EXPECT_EQ(all->front().created_at, "t1");
    EXPECT_EQ(all->front().updated_at, "t2");
    auto items = run(adapter_.read_thread("t", std::nullopt));
    ASSERT_TRUE(items) << items.error().full();
    EXPECT_EQ(items->size(), 2u);
    EXPECT_FALSE(log.starting_with("json: skipping a value nested deeper than 100 levels").empty());
}

// A transcript of tens of megabytes with small bounds. Listing reads the rows only until the title and the
// first time are known, and the last time from the end: the rows in between are never read (were they, the
// deep and the overlong row there would be warned about). Reading a file past the size bound fails plainly.
TEST_F(ClaudeTranscripts, LargeTranscriptsListFromTheirEndsAndReadWithinTheBound) {
    constexpr size_t kMiB = 1024 * 1024;
    // The opening row has neither a time nor a message, so listing has to go on to the second row
    // for the title, the folder and the first time.
    std::string rows = "{\"type\":\"queue-operation\"}\n"
                       "{\"type\":\"user\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"cwd\":\"/w\",\"message\":{\"role\":"
                       "\"user\",\"content\":\"Fix the build\\n\"}}\n";
    const std::string filler = std::string(1000, 'x');
    // Starts at one for the user row above and counts just the rows that should become items, to
    // be compared with the size of the thread read at the end. The deep and the overlong row are
    // left out of it.
    size_t conversation_rows = 1;
    auto add_rows = [&](size_t bytes) {
        // Whole rows are added until at least `bytes` more are there. Each row is 1,100 bytes
        // long, so a call for 10 MiB adds 9,533 rows and goes past the mark by less than one row.
        const size_t until = rows.size() + bytes;
        while (rows.size() < until) {
            rows += "{\"type\":\"assistant\",\"timestamp\":\"2025-01-01T00:00:01Z\",\"message\":{\"role\":"
                    "\"assistant\",\"content\":\"" + filler + "\"}}\n";
            ++conversation_rows;
        }
    };
    add_rows(10 * kMiB);
    // Two rows in the middle that would each cause a warning if they were read: one nested too
    // deep and, next, one of over 2 MiB, twice the line bound used below. More than 10 MiB of
    // ordinary rows lie on either side of them.
    rows += test_support::nested_arrays(100'000) + "\n";
    rows += "{\"type\":\"assistant\",\"message\":{\"content\":\"" + std::string(2 * kMiB, 'y') + "\"}}\n";
    add_rows(10 * kMiB);
    // The newest time is not in the very last line: a row without a time and an empty line follow
    // it. The search from the end has to step back over both to reach the June date.
    rows += "{\"type\":\"assistant\",\"timestamp\":\"2025-06-01T00:00:00Z\",\"message\":{\"role\":\"assistant\","
            "\"content\":\"done\"}}\n{\"type\":\"last-prompt\"}\n\n";
    ++conversation_rows;
    const auto file = transcript("-w", "big", rows, 10);

    // The file is over 22 MiB and the bound 16 MiB, so the listing that follows must work on a
    // file which this same adapter refuses to read as a thread.
    const ClaudeAdapter bounded({.max_file_bytes = 16 * kMiB, .max_line_bytes = kMiB});
    test_support::LogCapture log;
    auto all = run(bounded.list_threads(std::nullopt));
    ASSERT_TRUE(all) << all.error().full();
    ASSERT_EQ(all->size(), 1u);
    const auto& t = all->front();
    EXPECT_EQ(t.title, "Fix the build");
    EXPECT_EQ(t.cwd, "/w");
    EXPECT_EQ(t.created_at, "2025-01-01T00:00:00Z");
    EXPECT_EQ(t.updated_at, "2025-06-01T00:00:00Z");
    // The text after << is evaluated only when the expectation fails, that is when there is at
    // least one line, so `front()` is not called on an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;

    auto refused = run(bounded.read_thread("big", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), fmt::format("{} is {} bytes; threads are read from files of at most {} bytes",
                                                  file.string(), rows.size(), 16 * kMiB));

    // Within a larger bound the whole thread reads, the deep and the overlong row skipped with a warning each.
    const ClaudeAdapter roomy({.max_file_bytes = 64 * kMiB, .max_line_bytes = kMiB});
    auto items = run(roomy.read_thread("big", std::nullopt));
    ASSERT_TRUE(items) << items.error().full();
    EXPECT_EQ(items->size(), conversation_rows);
    // The same capture has been running since the listing, which logged nothing. Exactly one
    // warning of each kind therefore also means that the refused read gave neither, so it had not
    // gone through the rows before it failed.
    EXPECT_EQ(log.starting_with("json: skipping a value nested deeper than").size(), 1u);
    EXPECT_EQ(log.starting_with("external_sessions: skipping a line longer than 1048576 bytes").size(), 1u);
}

TEST_F(ClaudeTranscripts, ListingWithoutProjectsFolderIsEmpty) {
    // No transcript was written, so the temporary home has no projects folder at all. That is the
    // state of a machine where the tool has not yet run, and it has to be an empty success and not
    // an error.
    auto all = run(adapter_.list_threads(std::nullopt));
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_TRUE(ClaudeAdapter::project_dirs(fs::path("C:\\work\\app")).empty());
}

TEST_F(ClaudeTranscripts, ProjectFoldersSkipLinksAndFiles) {
    fs::create_directories(projects() / "-a");
    fs::create_directories(home_.path() / "elsewhere");
    // The link leads to a real folder outside the projects folder. Following it would let a
    // listing read files from anywhere the link points, so it must not be returned although it
    // looks like a project folder by name.
    fs::create_directory_symlink(home_.path() / "elsewhere", projects() / "-link");
    test_support::write_text(projects() / "-file", "x");
    EXPECT_EQ(ClaudeAdapter::project_dirs(std::nullopt), std::vector<fs::path>{projects() / "-a"});
    EXPECT_EQ(ClaudeAdapter::project_dirs(fs::path("/a")), std::vector<fs::path>{projects() / "-a"});
    // "/file" encodes to "-file", which does exist but is a plain file. A match by name alone is
    // thus not enough; it has to be a folder.
    EXPECT_TRUE(ClaudeAdapter::project_dirs(fs::path("/file")).empty());
}

TEST_F(ClaudeTranscripts, ReadingFindsTheFileInAnyFolderAndNeverLeavesThem) {
    const std::string rows =
        "{\"type\":\"user\",\"timestamp\":\"t1\",\"message\":{\"role\":\"user\",\"content\":\"run ls\"}}\n"
        "{\"type\":\"assistant\",\"timestamp\":\"t2\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"c1\",\"name\":\"Bash\",\"input\":{\"command\":\"ls\"}}]}}\n";
    transcript("-old-place", "moved", rows, 10);
    // The folder for the path asked about exists but does not hold the thread. The search must go
    // on to the other project folders and not stop at the first one that fits the path.
    fs::create_directories(projects() / "-new-place");
    // What a joined "../x" would reach from any project folder.
    test_support::write_text(projects() / "x.jsonl", rows);

    auto items = run(adapter_.read_thread("moved", "/new/place"));
    ASSERT_TRUE(items) << items.error().full();
    EXPECT_EQ(items_json(*items),
              json::parse(R"j([{"type":"message","role":"user","content":[{"type":"input_text","text":"run ls"}],"at":"t1"},)j"
                          R"j({"type":"function_call","name":"Bash","arguments":{"command":"ls"},"call_id":"c1","at":"t2"}])j"));
    EXPECT_EQ(run(adapter_.read_thread("moved", std::nullopt))->size(), 2u);

    // Each of these must give an empty thread and no error, the odd ids just like the well-formed
    // "missing". For "../x" there is a file with good rows waiting, so an id joined to the folder
    // unchecked would show up as two items.
    for (std::string id : {"../x", "..", ".", "", "a/b", "..\\x", "missing"}) {
        auto r = run(adapter_.read_thread(id, "/new/place"));
        ASSERT_TRUE(r) << id;
        EXPECT_TRUE(r->empty()) << id;
    }

    // The defaults on top: the whole thread with hints, and its status (a call without output).
    auto delta = run(adapter_.read_thread_delta("moved", std::nullopt, std::nullopt, 5));
    ASSERT_TRUE(delta);
    EXPECT_TRUE(delta->reset);
    EXPECT_EQ(delta->identity, model::ThreadIdentity::fallback());
    EXPECT_EQ(delta->items, model::envelop_all(*items));
    // The last item is a Bash call that has no output after it, so the thread counts as still at
    // work.
    EXPECT_EQ(run(adapter_.classify_thread("moved", std::nullopt)), model::ThreadStatus::Executing);
}

// A stand-in `claude` on PATH that records its arguments and working folder.
class ClaudeSendTurn : public ClaudeTranscripts {
protected:
    void SetUp() override {
        auto tool = bin_.path() / "claude";
        // The script writes both files next to itself, found through $0, since its working folder
        // is one of the things under test. The arguments are written before the check of FAIL, so
        // a run that fails has still left its record.
        test_support::write_text(tool,
              "#!/bin/sh\n"
              "pwd > \"$(dirname \"$0\")/cwd\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
              "[ -n \"$FAIL\" ] && { echo ' no such session ' >&2; exit 3; }\n"
              "exit 0\n");
        ::chmod(tool.c_str(), 0755);
        path_.emplace("PATH", bin_.path().string() + ":" + std::getenv("PATH"));
    }
    // One entry for each recorded line, not for each argument. An argument that holds a line feed
    // comes back as several entries, so a joined turn of two parts is expected below as two
    // strings.
    std::vector<std::string> recorded_args() const {
        std::ifstream in(bin_.path() / "args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The file is made by the script's own run, so its absence shows that no process was started.
    // It is not removed between calls: once true, this stays true for the rest of the test.
    bool started() const { return fs::exists(bin_.path() / "args"); }

    test_support::TempDir bin_;
    test_support::TempDir work_;
    // An optional because its value depends on the tool's folder and is set in SetUp. Declared
    // last, it is also destroyed first, before the folder it names.
    std::optional<ScopedEnv> path_;
};

using Turn = model::TurnInputItem;

TEST_F(ClaudeSendTurn, RunsTheToolOnceWithTheJoinedTurn) {
    auto r = run(adapter_.send_turn("0b1c-77", work_.path().string(),
                                    {{Turn::Type::InputText, "- fix the tests"}, {Turn::Type::InputImage, "file:///a.png"}}));
    ASSERT_TRUE(r) << r.error().full();
    // "--" keeps a turn that looks like an option the prompt.
    EXPECT_EQ(recorded_args(),
              (std::vector<std::string>{"--settings", on(), "--resume", "0b1c-77", "-p", "--", "- fix the tests",
                                        "[image: file:///a.png]"}));
    std::ifstream in(bin_.path() / "cwd");
    std::string cwd;
    std::getline(in, cwd);
    // `pwd` may print the folder under another spelling, for instance when the temporary folder is
    // reached through a link. Comparing the folders themselves avoids a false failure.
    EXPECT_TRUE(fs::equivalent(cwd, work_.path())) << cwd;

    // The variable reaches the script through the process environment. The expected message shows
    // what is made of a failed run: the exit code 3 and the tool's error output with the spaces
    // around it removed.
    ScopedEnv fail("FAIL", "1");
    auto failed = run(adapter_.send_turn("0b1c-77", std::nullopt, {{Turn::Type::InputImage, "u"}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "claude.send_turn: `claude` exited 3: no such session");
}

TEST_F(ClaudeSendTurn, RefusesBlankTurnsAndUnsafeIdsWithoutStarting) {
    // Blank text and an empty list count as the same empty turn. An id that begins with "-" is
    // refused because it would stand as an argument after --resume, where the tool could read it
    // as an option and not as a value.
    struct Case {
        std::string id;
        std::vector<Turn> input;
        std::string error;
    } cases[] = {
        {"abc", {{Turn::Type::InputText, "  \n"}}, "empty turn input"},
        {"abc", {}, "empty turn input"},
        {"../abc", {{Turn::Type::InputText, "go"}}, "claude.send_turn: invalid thread id \"../abc\": must be one plain name"},
        {"", {{Turn::Type::InputText, "go"}}, "claude.send_turn: invalid thread id: empty"},
        {"--dangerously-skip-permissions", {{Turn::Type::InputText, "go"}},
         "claude.send_turn: invalid thread id \"--dangerously-skip-permissions\": must not begin with \"-\""},
    };
    for (const auto& c : cases) {
        auto r = run(adapter_.send_turn(c.id, std::nullopt, c.input));
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().full(), c.error);
        // Checked after each case, so a start by an earlier one would be noticed here as well.
        EXPECT_FALSE(started()) << c.id;
    }
}

// ---- The real tool ----

std::vector<std::string> lines_of(const std::string& text) {
    // The splitter returns the lines that are complete and keeps an unfinished one back. The rest
    // has to be fetched afterwards, or output that ends without a line feed would lose its last
    // line.
    model::LineSplitter split;
    auto lines = split.feed(text);
    if (auto rest = split.take_rest()) lines.push_back(std::move(*rest));
    return lines;
}

// The real Claude Code CLI, offline against the fake model API, with a temporary home.
class RealClaude : public ClaudeTranscripts {
protected:
    void SetUp() override {
        tool_ = test_support::real_tool("claude");
        // A missing tool is a failure and not a skipped test. A fatal failure in SetUp also keeps
        // the test body from running with an empty path.
        ASSERT_FALSE(tool_.empty());
    }

    // The tool's own settings for an offline, unattended run; the child gets them through the session's
    // environment, the supervisor's one-shot runs through the process environment.
    std::map<std::string, std::string> tool_env() const {
        return {{"ANTHROPIC_BASE_URL", api_.url()},
                {"ANTHROPIC_API_KEY", "any"},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"IS_SANDBOX", "1"}};
    }

    // A session as the runtime manager starts it: the adapter's command, the prompt on standard input.
    core::Captured run_session(const std::string& prompt) {
        SessionContext ctx;
        ctx.cwd = work_;
        ctx.prompt = prompt;
        ctx.env = tool_env();
        // Names the tool by its full path, so PATH plays no part in this launch. No input format
        // is among the arguments below, so this is a run whose standard input ends after the
        // prompt.
        ctx.env[std::string(kRuntimeBinEnv)] = tool_.string();
        ctx.extra_args = {"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"};
        auto cmd = adapter_.build_command(ctx);
        EXPECT_TRUE(cmd);
        // Settings of an outer session of the tool must not leak in.
        cmd->env_remove("CLAUDE_CONFIG_DIR").env_remove("ANTHROPIC_AUTH_TOKEN").env_remove("CLAUDECODE");
        core::CaptureOptions opts;
        opts.input = prompt;
        opts.time_limit = 180s;  // a hang guard only
        auto ran = run(core::run_capture(rt_.executor(), std::move(*cmd), std::move(opts)));
        // This method returns a value, so the ASSERT macros, which leave with a plain return,
        // cannot be used here. The failure is recorded by hand, and the callers check the status
        // before they go on.
        if (!ran) {
            ADD_FAILURE() << ran.error().full();
            return {};
        }
        EXPECT_FALSE(ran->timed_out);
        EXPECT_TRUE(ran->status.success()) << ran->status.to_string() << "\n" << ran->err;
        return std::move(*ran);
    }

    fs::path tool_;
    test_support::TempDir work_dir_;
    // As the tool sees its working folder: with every link resolved.
    fs::path work_ = fs::canonical(work_dir_.path());
    test_support::FakeModelApi api_;
};

TEST_F(RealClaude, TurnBecomesToolCallEventsAndThreadItems) {
    const std::string prompt = "Say hi through the shell";
    auto ran = run_session(prompt);
    ASSERT_TRUE(ran.status.success());

    // Every output line through parse_line: one tool call for the Bash use, nothing for the rest.
    std::vector<SessionEventPartial> partials;
    std::string session_id;
    bool saw_text = false, saw_result = false;
    for (const auto& line : lines_of(ran.out)) {
        auto got = adapter_.parse_line(kStdout, line);
        partials.insert(partials.end(), got.begin(), got.end());
        // Parses without exceptions, so a line that is not JSON fails with its text shown. This
        // also checks that the tool prints nothing but stream-JSON on its standard output.
        json v = json::parse(line, nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << line;
        const std::string type = v.value("type", "");
        if (type == "result") {
            saw_result = true;
            EXPECT_EQ(v.value("result", ""), api_.replies().answer);
            EXPECT_TRUE(got.empty());
            session_id = v.value("session_id", "");
        }
        // The answer appears in an assistant line and again in the result line, and neither may
        // give an event. The two flags make sure both lines were really seen, as the expectations
        // inside these branches would otherwise pass by not being reached.
        if (type == "assistant" && line.find(api_.replies().answer) != std::string::npos) {
            saw_text = true;
            EXPECT_TRUE(got.empty()) << line;
        }
    }
    EXPECT_TRUE(saw_text);
    EXPECT_TRUE(saw_result);
    ASSERT_EQ(partials.size(), 1u) << ran.out;
    const auto* call = std::get_if<ToolCall>(&partials[0]);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->tool, "Bash");
    EXPECT_EQ(call->args.value("command", ""), api_.replies().command);

    // The tool really ran the command: its output went back to the model.
    auto asked = api_.message_requests();
    // The first request is answered with the call for the command, the second carries its result
    // and is answered with the closing text. A third would mean that the tool had to ask again.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[1].body["messages"].back().dump().find("\"tool_result\""), std::string::npos);

    // The transcript it wrote under the temporary home, listed and read back.
    ASSERT_FALSE(session_id.empty());
    auto threads = run(adapter_.list_threads(work_.string()));
    ASSERT_TRUE(threads) << threads.error().full();
    ASSERT_EQ(threads->size(), 1u);
    const auto& t = threads->front();
    EXPECT_EQ(t.id, session_id);
    EXPECT_EQ(t.title, prompt);
    EXPECT_EQ(t.cwd, work_.string());
    EXPECT_TRUE(t.created_at && t.updated_at);
    // Compared as strings, which gives the order in time because both have the same layout from
    // the year down.
    EXPECT_LE(*t.created_at, *t.updated_at);
    EXPECT_EQ(fs::path(t.source_path),
              projects() / external_sessions::claude_encode_project_path(work_) / (session_id + ".jsonl"));

    auto items = run(adapter_.read_thread(session_id, work_.string()));
    ASSERT_TRUE(items) << items.error().full();
    // The prompt, the call, its output and the answer. The transcript may hold other rows of the
    // tool's own, and this count shows that they do not become items.
    ASSERT_EQ(items->size(), 4u) << items_json(*items).dump(1);
    for (const auto& i : *items) EXPECT_TRUE(i.at().has_value()) << i.type_name();
    const auto* user = std::get_if<model::ThreadItem::Message>(&(*items)[0].value);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->role, "user");
    EXPECT_EQ(user->content, (std::vector<model::ContentPart>{{model::ContentPart::Type::InputText, prompt}}));
    const auto* fc = std::get_if<model::ThreadItem::FunctionCall>(&(*items)[1].value);
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->name, "Bash");
    EXPECT_EQ(fc->arguments.value("command", ""), api_.replies().command);
    const auto* out = std::get_if<model::ThreadItem::FunctionCallOutput>(&(*items)[2].value);
    ASSERT_NE(out, nullptr);
    // An output always has a call id, while a call's is optional, so the output's is wrapped to
    // compare the two. The match is what ties the result to the call that asked for it.
    EXPECT_EQ(std::optional(out->call_id), fc->call_id);
    EXPECT_EQ(out->output, "hi");
    const auto* answer = std::get_if<model::ThreadItem::Message>(&(*items)[3].value);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->role, "assistant");
    EXPECT_EQ(answer->content,
              (std::vector<model::ContentPart>{{model::ContentPart::Type::OutputText, api_.replies().answer}}));
    // The thread ends with the assistant's answer and its call has an output, so the next move is
    // the user's.
    EXPECT_EQ(run(adapter_.classify_thread(session_id, std::nullopt)), model::ThreadStatus::Waiting);
}

TEST_F(RealClaude, FollowUpTurnLandsInTheSameThread) {
    auto ran = run_session("first turn");
    ASSERT_TRUE(ran.status.success());
    auto threads = run(adapter_.list_threads(work_.string()));
    ASSERT_TRUE(threads && threads->size() == 1u);
    const std::string id = threads->front().id;

    // The one-shot run finds `claude` by name and takes the tool's settings from the process environment.
    test_support::TempDir bin;
    // The name in the folder has to be exactly `claude`, whatever the real file is called, since
    // the follow-up run looks it up on PATH.
    fs::create_symlink(tool_, bin.path() / "claude");
    ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    // A deque adds elements without moving the ones it holds. Each guard thus stays the one object
    // that set its variable, and the type need not be movable. They last to the end of the test,
    // so the variables are still set for the run below.
    std::deque<ScopedEnv> env;
    for (const auto& [k, v] : tool_env()) env.emplace_back(k, v);

    // The text begins with "-" on purpose: with the real tool this shows that it arrives as the
    // prompt and is not read as an option.
    auto sent = run(adapter_.send_turn(id, work_.string(), {{Turn::Type::InputText, "- and once more"}}));
    ASSERT_TRUE(sent) << sent.error().full();

    auto items = run(adapter_.read_thread(id, work_.string()));
    ASSERT_TRUE(items);
    std::vector<std::string> user_texts;
    for (const auto& i : *items)
        if (const auto* m = std::get_if<model::ThreadItem::Message>(&i.value); m && m->role == "user")
            user_texts.push_back(model::ContentPart::flatten_text(m->content));
    // Both prompts in one thread and in order show that the follow-up was added to the old
    // transcript. Tool results also come from user rows but are items of another type, so they do
    // not appear among these texts.
    EXPECT_EQ(user_texts, (std::vector<std::string>{"first turn", "- and once more"}));
    const auto* last = std::get_if<model::ThreadItem::Message>(&items->back().value);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(model::ContentPart::flatten_text(last->content), api_.replies().answer);
}

}  // namespace
}  // namespace velmora::adapters
