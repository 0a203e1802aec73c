#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "adapters/detection.hpp"
#include "adapters/gemini.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "discovery/scanner.hpp"
#include "support/files.hpp"
#include "support/real_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json items_json(const std::vector<model::ThreadItem>& items) {
    json out = json::array();
    for (const auto& i : items) out.push_back(json::parse(model::to_json(i).dump()));
    return out;
}

TEST(GeminiDecode, MessagesThoughtsAndToolCalls) {
    struct Case {
        const char* name;
        const char* messages;
        const char* items;
    } cases[] = {
        {"user and other types",
         R"([{"type":"user","content":"  hi  ","timestamp":"t1"},{"type":"info","content":[{"text":"note"}]},
             {"type":"gemini","content":"   "}])",
         R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"  hi  "}],"at":"t1"},
             {"type":"message","role":"assistant","content":[{"type":"output_text","text":"note"}]}])"},
        {"thoughts: trimmed, blank skipped, time of the first described one",
         R"([{"type":"gemini","timestamp":"m","thoughts":[{"description":"  ","timestamp":"x"},
             {"description":" plan ","timestamp":"t2"},{"description":"act"},{"subject":"no description"}]}])",
         R"([{"type":"reasoning","summary":[{"text":"plan"},{"text":"act"}],"at":"t2"}])"},
        {"a thought without time takes the message's",
         R"([{"type":"gemini","timestamp":"m","thoughts":[{"description":"a"},{"description":"b","timestamp":"t"}]}])",
         R"([{"type":"reasoning","summary":[{"text":"a"},{"text":"b"}],"at":"m"}])"},
        {"no time anywhere until a later thought",
         R"([{"type":"gemini","thoughts":[{"description":"a"},{"description":"b","timestamp":"t"}]}])",
         R"([{"type":"reasoning","summary":[{"text":"a"},{"text":"b"}],"at":"t"}])"},
        {"message, reasoning, then each call with its outputs",
         R"([{"type":"gemini","content":"ok","timestamp":"m","thoughts":[{"description":"d"}],
             "toolCalls":[{"name":"run_shell_command","args":{"command":"ls"},"id":"c1",
                           "result":[{"functionResponse":{"response":{"output":"  a\n"}}},
                                     {"functionResponse":{"response":{"output":""}}},{"other":1}]},
                          {"name":"read_file","result":[{"functionResponse":{"response":{"output":"x"}}}]},
                          {"name":"","id":"c3"},{"args":{}}]}])",
         R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}],"at":"m"},
             {"type":"reasoning","summary":[{"text":"d"}],"at":"m"},
             {"type":"function_call","name":"run_shell_command","arguments":{"command":"ls"},"call_id":"c1","at":"m"},
             {"type":"function_call_output","call_id":"c1","output":"  a\n","at":"m"},
             {"type":"function_call","name":"read_file","arguments":null,"at":"m"},
             {"type":"function_call_output","call_id":"read_file","output":"x","at":"m"}])"},
        {"members of the wrong type", R"([{"type":"gemini","content":5,"thoughts":{},"toolCalls":"x"},"bare",7])", "[]"},
    };
    for (const auto& c : cases) {
        json session = {{"sessionId", "s"}, {"messages", json::parse(c.messages)}};
        EXPECT_EQ(items_json(GeminiAdapter::decode_session(session)), json::parse(c.items)) << c.name;
    }
    EXPECT_TRUE(GeminiAdapter::decode_session(json{{"messages", "no list"}}).empty());
}

class GeminiStore : public ::testing::Test {
protected:
    fs::path tmp() const { return home_.path() / ".gemini" / "tmp"; }
    fs::path history() const { return home_.path() / ".gemini" / "history"; }

    // One project folder of the tool's own layout: <root>/<hash>/.project_root and chats/session-*.json.
    fs::path session(const fs::path& root, const std::string& hash, const std::string& file, const json& body,
                     std::optional<std::string> project_root = std::nullopt) {
        auto p = root / hash / "chats" / file;
        testing::write_text(p, body.dump(2));
        if (project_root) testing::write_text(root / hash / ".project_root", *project_root);
        return p;
    }

    std::vector<model::ThreadInfo> list(std::optional<std::string> cwd = std::nullopt) {
        auto r = core::block_on(rt_, adapter_.list_threads(std::move(cwd)));
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return r ? *r : std::vector<model::ThreadInfo>{};
    }
    std::vector<model::ThreadItem> read(std::string id, std::optional<std::string> cwd = std::nullopt) {
        auto r = core::block_on(rt_, adapter_.read_thread(std::move(id), std::move(cwd)));
        EXPECT_TRUE(r) << (r ? "" : r.error().full());
        return r ? *r : std::vector<model::ThreadItem>{};
    }

    static json chat(std::string id, std::string user_text, std::optional<std::string> start,
                     std::optional<std::string> last) {
        json j = {{"sessionId", std::move(id)},
                  {"messages", json::array({{{"type", "user"}, {"content", std::move(user_text)}},
                                            {{"type", "gemini"}, {"content", "answer"}}})}};
        if (start) j["startTime"] = *start;
        if (last) j["lastUpdated"] = *last;
        return j;
    }

    testing::TempHome home_;
    core::Runtime rt_{2};
    GeminiAdapter adapter_;
};

std::vector<std::string> ids(const std::vector<model::ThreadInfo>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.id);
    return out;
}

TEST_F(GeminiStore, ListsSavedChatsOfBothRoots) {
    auto a = session(tmp(), "h1", "session-a.json", chat("a", "first question", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"),
                     "  /home/me/proj \n");
    session(tmp(), "h2", "session-b.json", chat("b", "elsewhere", "2025-01-02T00:00:00Z", "2025-01-04T00:00:00Z"),
            "/home/me/other");
    // Only a start time: sorted by it.
    session(tmp(), "h3", "session-c.json", chat("c", "started only", "2025-01-06T00:00:00Z", std::nullopt));
    // No project root: never filtered out; a blank user message gives no title.
    session(history(), "h4", "session-d.json", chat("d", "   ", std::nullopt, "2025-01-03T00:00:00Z"));
    // The same chat in both roots, neighbours once sorted: listed once (the first one met wins).
    session(history(), "h1", "session-a.json", chat("a", "older copy", std::nullopt, "2025-01-05T00:00:00Z"));
    session(tmp(), "h5", "session-e.json", chat("e", "below the project", std::nullopt, "2025-01-01T00:00:00Z"),
            "/home/me/proj/sub");
    // Not session files of the tool: wrong place or name, no id, not JSON.
    testing::write_text(tmp() / "session-x.json", chat("x1", "q", {}, "2030").dump());
    testing::write_text(tmp() / "h6" / "logs" / "session-x.json", chat("x2", "q", {}, "2030").dump());
    testing::write_text(tmp() / "h6" / "chats" / "checkpoint-x.json", chat("x3", "q", {}, "2030").dump());
    testing::write_text(tmp() / "h6" / "chats" / "session-broken.json", "{not json");
    json no_id = chat("", "q", {}, "2030");
    no_id.erase("sessionId");
    session(tmp(), "h7", "session-noid.json", no_id);
    session(tmp(), "h8", "session-emptyid.json", chat("", "q", {}, "2030"));

    auto ts = list();
    EXPECT_EQ(ids(ts), (std::vector<std::string>{"c", "a", "b", "d", "e"}));
    const auto& first_a = *std::find_if(ts.begin(), ts.end(), [](const auto& t) { return t.id == "a"; });
    EXPECT_EQ(first_a.title, "first question");
    EXPECT_EQ(first_a.cwd, "/home/me/proj");
    EXPECT_EQ(first_a.created_at, "2025-01-01T00:00:00Z");
    EXPECT_EQ(first_a.updated_at, "2025-01-05T00:00:00Z");
    EXPECT_EQ(first_a.source_path, a.string());
    EXPECT_EQ(first_a.runtime_kind, "gemini");
    EXPECT_EQ(first_a.state, std::nullopt);
    EXPECT_EQ(ts[0].updated_at, "2025-01-06T00:00:00Z");
    EXPECT_EQ(ts[0].cwd, std::nullopt);
    const auto& d = *std::find_if(ts.begin(), ts.end(), [](const auto& t) { return t.id == "d"; });
    EXPECT_EQ(d.title, std::nullopt);

    // A workspace keeps the sessions in or below it and those without a project root.
    EXPECT_EQ(ids(list("/home/me/proj")), (std::vector<std::string>{"c", "a", "d", "e"}));
    // The history copy of "a" has no project root, so it stays where the tmp copy is filtered out.
    auto pro = list("/home/me/pro");
    EXPECT_EQ(ids(pro), (std::vector<std::string>{"c", "a", "d"}));
    EXPECT_EQ(pro[1].title, "older copy");
}

TEST_F(GeminiStore, ReadThreadFindsTheFirstMatchingFile) {
    json body = chat("a", "question", {}, {});
    body["messages"][1]["timestamp"] = "2025-01-01T00:00:01Z";
    auto newer = session(tmp(), "h1", "session-a.json", body, "/home/me/proj");
    json older = chat("a", "an older copy", {}, {});
    auto old_path = session(history(), "h1", "session-a.json", older);
    testing::set_mtime_ago(old_path, std::chrono::seconds(100));
    testing::set_mtime_ago(newer, std::chrono::seconds(10));

    auto items = read("a");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items_json(items)[0]["content"][0]["text"], "question");
    EXPECT_EQ(items[1].at(), "2025-01-01T00:00:01Z");

    // Outside the workspace the tmp copy is skipped; the history copy has no project root.
    auto other = read("a", "/home/me/elsewhere");
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(items_json(other)[0]["content"][0]["text"], "an older copy");

    EXPECT_TRUE(read("missing").empty());

    // An empty id matches a file without one, the way the files compare.
    json no_id = chat("", "no id here", {}, {});
    no_id.erase("sessionId");
    session(tmp(), "h2", "session-z.json", no_id);
    auto anonymous = read("");
    ASSERT_FALSE(anonymous.empty());
    EXPECT_EQ(items_json(anonymous)[0]["content"][0]["text"], "no id here");

    // An id is compared, never made into a path.
    EXPECT_TRUE(read("../h1/chats/session-a").empty());
}

TEST_F(GeminiStore, CannotSendAndLaunchesGemini) {
    EXPECT_FALSE(adapter_.supports_app_server());
    auto r = core::block_on(rt_, adapter_.send_turn("a", std::nullopt, {{model::TurnInputItem::Type::InputText, "hi"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "adapter does not support sending into an external thread");

    auto all = make_builtin_adapters();
    auto it = std::find_if(all.begin(), all.end(), [](const AdapterPtr& x) { return x->kind() == "gemini"; });
    ASSERT_NE(it, all.end());
    ASSERT_NE(dynamic_cast<const GeminiAdapter*>(it->get()), nullptr);
    EXPECT_EQ((*it)->capabilities(), (std::vector<std::string>{"stream", "stdin", "interactive", "vision", "history"}));
    SessionContext ctx;
    ctx.cwd = home_.path();
    auto cmd = (*it)->build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), "gemini");
}

// The installed Gemini CLI: found by the scanner's candidate names and detected with its own version.
TEST(GeminiRealTool, DetectedWithItsVersion) {
    auto exe = testing::real_tool("gemini");
    ASSERT_FALSE(exe.empty());
    auto pkg = core::read_file(testing::real_tools_bin().parent_path() / "@google" / "gemini-cli" / "package.json");
    ASSERT_TRUE(pkg);
    const std::string version = json::parse(*pkg)["version"];

    testing::TempHome home;
    const char* old = std::getenv("PATH");
    testing::ScopedEnv path("PATH", testing::real_tools_bin().string() + ":" + (old ? old : "/usr/bin:/bin"));
    core::Runtime rt{2};
    DetectionCache cache([]() -> boost::asio::awaitable<std::vector<discovery::DetectedRuntime>> {
        std::vector<std::string> bins = {"gemini", "gemini-cli"};
        auto row = co_await discovery::detect_for_bin("Gemini CLI", "gemini", std::move(bins));
        std::vector<discovery::DetectedRuntime> rows;
        rows.push_back(std::move(row));
        co_return rows;
    });
    auto d = core::block_on(rt, detect_by_provider(cache, "gemini"));
    EXPECT_TRUE(d.available) << d.error.value_or("");
    EXPECT_EQ(d.version, version);
    EXPECT_EQ(d.binary_path, exe.string());
}

}  // namespace
}  // namespace velmora::adapters
