#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "adapters/detection.hpp"
#include "adapters/gemini.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "discovery/scanner.hpp"
#include "support/deep_json.hpp"
#include "support/fake_model_api.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/real_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Goes through text so that both sides of a comparison are plain nlohmann::json. Objects then
// compare by their members, whatever order these were written in.
json items_json(const std::vector<model::ThreadItem>& items) {
    json out = json::array();
    for (const auto& i : items) out.push_back(json::parse(model::to_json(i).dump()));
    return out;
}

// The time of a reasoning item is looked up in three steps: the first thought that has a
// description, then the message, then a later thought. With "a" lacking a time and "b" at "t", the
// result is "m" if the message has that time and "t" if it has none. Blank thoughts do not count,
// so their time "x" is passed over. Content may be a string or a list of text parts; blank content
// gives no item, other text keeps its spaces.
TEST(GeminiDecode, MessagesThoughtsAndToolCalls) {
    // A call without a name, or with an empty one, gives no item. One without an id is kept: it
    // has no call_id, and its output is tied to the tool's name instead, here "read_file". Missing
    // args become null. An empty output and a result part without a functionResponse add nothing,
    // so c1 yields one output item from three parts.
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
    // A "messages" member that is not a list counts as an empty chat, not as an error.
    EXPECT_TRUE(GeminiAdapter::decode_session(json{{"messages", "no list"}}).empty());
}

// Members are built in the order declared, so home_ is in place before adapter_ exists and goes
// away after it. Each test gets a fresh fixture and so starts with no chats.
class GeminiStore : public ::testing::Test {
protected:
    fs::path tmp() const { return home_.path() / ".gemini" / "tmp"; }
    fs::path history() const { return home_.path() / ".gemini" / "history"; }

    // One project folder of the tool's own layout: <root>/<hash>/.project_root and chats/session-*.json.
    fs::path session(const fs::path& root, const std::string& hash, const std::string& file, const json& body,
                     std::optional<std::string> project_root = std::nullopt) {
        auto p = root / hash / "chats" / file;
        test_support::write_text(p, body.dump(2));
        // Without this argument the folder gets no project root, and its chat is then listed
        // without a cwd and kept under every workspace filter the tests apply.
        if (project_root) test_support::write_text(root / hash / ".project_root", *project_root);
        return p;
    }

    // A failed call is recorded as a test failure and turned into an empty list, so the caller can
    // go on without checking the result.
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

    // A time that is not given is left out of the object, not written as null. Reading such a chat
    // back gives two items, the question and the answer.
    static json chat(std::string id, std::string user_text, std::optional<std::string> start,
                     std::optional<std::string> last) {
        json j = {{"sessionId", std::move(id)},
                  {"messages", json::array({{{"type", "user"}, {"content", std::move(user_text)}},
                                            {{"type", "gemini"}, {"content", "answer"}}})}};
        if (start) j["startTime"] = *start;
        if (last) j["lastUpdated"] = *last;
        return j;
    }

    test_support::TempHome home_;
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
    test_support::write_text(tmp() / "session-x.json", chat("x1", "q", {}, "2030").dump());
    // The misplaced and misnamed files carry the time "2030", so one listed by mistake would come
    // out ahead of the real chats and upset the order checked below.
    test_support::write_text(tmp() / "h6" / "logs" / "session-x.json", chat("x2", "q", {}, "2030").dump());
    test_support::write_text(tmp() / "h6" / "chats" / "checkpoint-x.json", chat("x3", "q", {}, "2030").dump());
    test_support::write_text(tmp() / "h6" / "chats" / "session-broken.json", "{not json");
    json no_id = chat("", "q", {}, "2030");
    no_id.erase("sessionId");
    session(tmp(), "h7", "session-noid.json", no_id);
    session(tmp(), "h8", "session-emptyid.json", chat("", "q", {}, "2030"));

    auto ts = list();
    // Newest first, by lastUpdated or else startTime: c on the 6th (start only), a on the 5th, b
    // on the 4th, d on the 3rd, e on the 1st. The second copy of a has the same time as the first,
    // which puts the two side by side.
    EXPECT_EQ(ids(ts), (std::vector<std::string>{"c", "a", "b", "d", "e"}));
    const auto& first_a = *std::find_if(ts.begin(), ts.end(), [](const auto& t) { return t.id == "a"; });
    EXPECT_EQ(first_a.title, "first question");
    // The file held "  /home/me/proj \n"; the root is trimmed before it is shown or compared.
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
    // "/home/me/pro" is a prefix of "/home/me/proj" as text but not a parent folder, so the filter
    // must compare whole path parts. It also has to run before duplicates are dropped: otherwise
    // the tmp copy of a would push out the history copy and then be filtered away itself.
    EXPECT_EQ(ids(pro), (std::vector<std::string>{"c", "a", "d"}));
    EXPECT_EQ(pro[1].title, "older copy");
}

TEST_F(GeminiStore, ReadThreadFindsTheFirstMatchingFile) {
    json body = chat("a", "question", {}, {});
    // Only the answer gets a time, so the check on items[1] shows that it comes from the message
    // itself.
    body["messages"][1]["timestamp"] = "2025-01-01T00:00:01Z";
    auto newer = session(tmp(), "h1", "session-a.json", body, "/home/me/proj");
    json older = chat("a", "an older copy", {}, {});
    auto old_path = session(history(), "h1", "session-a.json", older);
    // Set by hand, the two modification times lie 90 s apart, so which copy is newer does not hang
    // on how finely the file system records two quick writes.
    test_support::set_mtime_ago(old_path, std::chrono::seconds(100));
    test_support::set_mtime_ago(newer, std::chrono::seconds(10));

    auto items = read("a");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items_json(items)[0]["content"][0]["text"], "question");
    EXPECT_EQ(items[1].at(), "2025-01-01T00:00:01Z");

    // Outside the workspace the tmp copy is skipped; the history copy has no project root.
    auto other = read("a", "/home/me/elsewhere");
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(items_json(other)[0]["content"][0]["text"], "an older copy");

    // An unknown id is an empty thread, not an error: the helper would report a failed result.
    EXPECT_TRUE(read("missing").empty());

    // An empty id matches a file without one, the way the files compare.
    json no_id = chat("", "no id here", {}, {});
    no_id.erase("sessionId");
    session(tmp(), "h2", "session-z.json", no_id);
    // Listing leaves out chats without an id, as the listing test shows, yet reading with an empty
    // id does reach one.
    auto anonymous = read("");
    ASSERT_FALSE(anonymous.empty());
    EXPECT_EQ(items_json(anonymous)[0]["content"][0]["text"], "no id here");

    // An id is compared, never made into a path.
    EXPECT_TRUE(read("../h1/chats/session-a").empty());
}

// The form the tool writes now: "chats/session-<time>-<id8>.jsonl", a metadata line, then the records it
// appends (as the Gemini CLI 0.61.0 wrote them): messages by id, a message written again when it grows (here
// with its tool call) replacing the earlier one in place, {"$set": ...} for the metadata, {"$rewindTo": id}
// when the user went back. The first "user" message is the tool's own context, not the prompt.
std::string chat_lines(std::string_view id) {
    std::string out;
    // A compact dump writes line breaks inside strings as \n escapes, so each record stays on one
    // physical line however its text looks.
    auto line = [&out](const json& j) { out += j.dump() + "\n"; };
    // This opening record marks the form: a file without such a line is read as one JSON object.
    // Its startTime becomes created_at.
    line({{"sessionId", id}, {"projectHash", "dd56"}, {"startTime", "2026-01-01T10:00:00.000Z"},
          {"lastUpdated", "2026-01-01T10:00:00.000Z"}, {"kind", "main"}});
    line({{"$set", {{"messages", json::array({{{"id", "ctx"}, {"timestamp", "2026-01-01T10:00:00.001Z"}, {"type", "user"},
                                                {"content", json::array({{{"text", "<session_context>\nThis is the Gemini CLI.\n</session_context>"}}})}}})},
                    {"lastUpdated", "2026-01-01T10:00:00.001Z"}}}});
    line({{"id", "u1"}, {"timestamp", "2026-01-01T10:00:01.000Z"}, {"type", "user"},
          {"content", json::array({{{"text", "what is in this folder?\n"}}})}});
    line({{"$set", {{"lastUpdated", "2026-01-01T10:00:01.000Z"}}}});
    const json thinking = {{"id", "g1"}, {"timestamp", "2026-01-01T10:00:02.000Z"}, {"type", "gemini"}, {"content", ""},
                           {"thoughts", json::array({{{"subject", "Looking"}, {"description", "I will list it."},
                                                      {"timestamp", "2026-01-01T10:00:02.000Z"}}})}};
    line(thinking);
    json with_call = thinking;
    with_call["toolCalls"] = json::array({{{"id", "ls_1"}, {"name", "list_directory"}, {"args", {{"dir_path", "."}}},
                                           {"result", json::array({{{"functionResponse", {{"id", "ls_1"}, {"name", "list_directory"},
                                                                                           {"response", {{"output", "a.txt (3 bytes)"}}}}}}})},
                                           {"status", "success"}}});
    // The tool's result comes back as a "user" message holding just a functionResponse. It has no
    // text and so yields no item; the output is shown once, from the call in g1.
    line({{"id", "u2"}, {"timestamp", "2026-01-01T10:00:03.000Z"}, {"type", "user"},
          {"content", json::array({{{"functionResponse", {{"id", "ls_1"}, {"response", {{"output", "a.txt (3 bytes)"}}}}}}})}});
    // It has the same id as the earlier g1, so it takes that place, ahead of u2, and the thought
    // is not shown twice.
    line(with_call);
    line({{"id", "g2"}, {"timestamp", "2026-01-01T10:00:04.000Z"}, {"type", "gemini"}, {"content", "A first answer."}});
    // The rewind removes g2 itself, not just what follows it. What remains is ctx, u1, g1 with its
    // call, u2 and g3, which decode to six items: two user messages, the thought, the call, its
    // output and the answer. Tests below count on that six.
    line({{"$rewindTo", "g2"}});
    line({{"id", "g3"}, {"timestamp", "2026-01-01T10:00:05.000Z"}, {"type", "gemini"}, {"content", "The folder holds one file."}});
    line({{"$set", {{"lastUpdated", "2026-01-01T10:00:05.000Z"}}}});
    return out;
}

TEST_F(GeminiStore, ListsAndReadsTheJsonLinesForm) {
    auto file = tmp() / "proj" / "chats" / "session-2026-01-01T10-00-8273a3b6.jsonl";
    test_support::write_text(file, chat_lines("8273a3b6-eec0"));
    test_support::write_text(tmp() / "proj" / ".project_root", "/home/me/proj");
    // Not the tool's chats: files it keeps beside them.
    test_support::write_text(file.string() + ".tmp-42", chat_lines("tmp-copy"));
    // This one lies a folder deeper and lacks the "session-" prefix. The ids of both extra files
    // differ from the real one, so listing either would raise the count above 1.
    test_support::write_text(tmp() / "proj" / "chats" / "8273a3b6" / "sub-agent.jsonl", chat_lines("sub-agent"));

    auto ts = list("/home/me/proj");
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].id, "8273a3b6-eec0");
    // The title passes over the tool's context message and is trimmed, while the item read back
    // below keeps its closing line break.
    EXPECT_EQ(ts[0].title, "what is in this folder?");
    EXPECT_EQ(ts[0].cwd, "/home/me/proj");
    EXPECT_EQ(ts[0].created_at, "2026-01-01T10:00:00.000Z");
    EXPECT_EQ(ts[0].updated_at, "2026-01-01T10:00:05.000Z");
    EXPECT_EQ(ts[0].source_path, file.string());

    EXPECT_EQ(items_json(read("8273a3b6-eec0")), json::parse(R"j([
        {"type":"message","role":"user","content":[{"type":"input_text","text":"<session_context>\nThis is the Gemini CLI.\n</session_context>"}],"at":"2026-01-01T10:00:00.001Z"},
        {"type":"message","role":"user","content":[{"type":"input_text","text":"what is in this folder?\n"}],"at":"2026-01-01T10:00:01.000Z"},
        {"type":"reasoning","summary":[{"text":"I will list it."}],"at":"2026-01-01T10:00:02.000Z"},
        {"type":"function_call","name":"list_directory","arguments":{"dir_path":"."},"call_id":"ls_1","at":"2026-01-01T10:00:02.000Z"},
        {"type":"function_call_output","call_id":"ls_1","output":"a.txt (3 bytes)","at":"2026-01-01T10:00:02.000Z"},
        {"type":"message","role":"assistant","content":[{"type":"output_text","text":"The folder holds one file."}],"at":"2026-01-01T10:00:05.000Z"}
    ])j"));
}

TEST_F(GeminiStore, JsonLinesReplayRules) {
    // The title is worked out from what is left after the replay, not from the lines as they pass.
    // In the first case "one" is gone after the rewind to an id that does not exist, so "two" is
    // both the only text and the title. In the second, $set leaves a single "gemini" message, and
    // with no user message there is no title. In the last, the array, the record without an id and
    // the malformed $set are skipped, and the message after them still counts.
    struct Case {
        std::string name;
        std::vector<json> lines;
        std::vector<std::string> texts;  // the messages' texts, in order
        std::optional<std::string> title;
    } cases[] = {
        {"an unknown rewind drops every message",
         {{{"sessionId", "s"}, {"projectHash", "h"}}, {{"id", "a"}, {"type", "user"}, {"content", "one"}},
          {{"$rewindTo", "nope"}}, {{"id", "b"}, {"type", "user"}, {"content", "two"}}},
         {"two"}, "two"},
        {"$set with messages replaces them all",
         {{{"sessionId", "s"}, {"projectHash", "h"}}, {{"id", "a"}, {"type", "user"}, {"content", "one"}},
          {{"$set", {{"messages", json::array({{{"id", "c"}, {"type", "gemini"}, {"content", "three"}}})}}}}},
         {"three"}, std::nullopt},
        {"a rewritten file carries its messages on the metadata line",
         {{{"sessionId", "s"}, {"projectHash", "h"}, {"messages", json::array({{{"id", "a"}, {"type", "user"}, {"content", " x "}}})}},
          {{"id", "b"}, {"type", "gemini"}, {"content", "y"}}},
         {" x ", "y"}, "x"},
        {"records that are none of the tool's are passed over",
         {{{"sessionId", "s"}, {"projectHash", "h"}}, json::array({1}), {{"type", "user"}, {"content", "no id"}},
          {{"$set", "not an object"}}, {{"id", "a"}, {"type", "user"}, {"content", "/help"}}},
         {"/help"}, "/help"},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& l : c.lines) text += l.dump() + "\n";
        // Each case overwrites the same file, so exactly one chat can be listed and the cases do
        // not mix.
        test_support::write_text(tmp() / "p" / "chats" / "session-x.jsonl", text);
        auto ts = list();
        ASSERT_EQ(ts.size(), 1u) << c.name;
        EXPECT_EQ(ts[0].title, c.title) << c.name;
        std::vector<std::string> texts;
        for (const auto& item : read("s"))
            if (const auto* m = std::get_if<model::ThreadItem::Message>(&item.value))
                texts.push_back(model::ContentPart::flatten_text(m->content));
        EXPECT_EQ(texts, c.texts) << c.name;
    }
    // Without the tool's metadata line the file is read as the one-object form.
    test_support::write_text(tmp() / "p" / "chats" / "session-x.jsonl", chat("old", "  asked before  ", "s1", "s2").dump(2));
    auto old = list();
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].id, "old");
    EXPECT_EQ(old[0].title, "asked before");
}

// Resumed, the tool continues a chat of the older form in a ".jsonl" file beside it: listed once, the newer.
TEST_F(GeminiStore, AChatInBothFormsIsListedOnce) {
    // The times make a wrong choice visible: the lines form was last updated in January 2026,
    // "other" in June 2025 and this file in January 2025. Were the old copy kept, "other" would
    // come first. The count tells them apart as well, with six items in the new file against two
    // here.
    auto old_file = session(tmp(), "p", "session-2025-01-01T00-00-8273a3b6.json",
                            chat("8273a3b6-eec0", "what is in this folder?", "2025-01-01T00:00:00Z", "2025-01-01T00:00:01Z"));
    auto new_file = tmp() / "p" / "chats" / "session-2025-01-01T00-00-8273a3b6.jsonl";
    test_support::write_text(new_file, chat_lines("8273a3b6-eec0"));
    session(tmp(), "q", "session-other.json", chat("other", "q", std::nullopt, "2025-06-01T00:00:00Z"));
    test_support::set_mtime_ago(old_file, std::chrono::seconds(100));
    test_support::set_mtime_ago(new_file, std::chrono::seconds(10));
    auto ts = list();
    ASSERT_EQ(ids(ts), (std::vector<std::string>{"8273a3b6-eec0", "other"}));
    EXPECT_EQ(ts[0].source_path, new_file.string());
    EXPECT_EQ(read("8273a3b6-eec0").size(), 6u);
}

// A chat nested 100,000 levels took the whole process down: such a file or line is skipped with a warning. A
// file of the older form past the size bound is not read.
TEST_F(GeminiStore, DeepOrHugeChatsAreSkipped) {
    const std::string deep = test_support::nested_arrays(100'000);
    test_support::write_text(tmp() / "a" / "chats" / "session-deep.json", test_support::nested_to(R"({"sessionId":"deep","x":@})", 100'000));
    // One deep line stands before the metadata record and one after the last message. Skipping the
    // first must not keep the file from being recognised as JSON lines.
    test_support::write_text(tmp() / "b" / "chats" / "session-lines.jsonl", deep + "\n" + chat_lines("lines") + deep + "\n");
    json big = chat("big", "q", std::nullopt, std::nullopt);
    big["pad"] = std::string(4096, 'x');
    session(tmp(), "c", "session-big.json", big);

    test_support::LogCapture log;
    EXPECT_EQ(ids(list()), (std::vector<std::string>{"lines", "big"}));
    // One warning for the older-form file and two for the deep lines. The count is taken before
    // read, which goes through files again and could add more.
    EXPECT_EQ(log.starting_with("json: skipping a value nested deeper than 100 levels").size(), 3u);
    EXPECT_EQ(read("lines").size(), 6u);

    // The pad of 4096 characters puts "big" over the file bound of 2048 bytes. The lines file is
    // far larger because of its two deep lines, yet it stays listed: it is bounded line by line,
    // and its real records are each shorter than 1024 bytes.
    const GeminiAdapter bounded({.max_file_bytes = 2048, .max_line_bytes = 1024});
    auto ts = core::block_on(rt_, bounded.list_threads(std::nullopt));
    ASSERT_TRUE(ts);
    EXPECT_EQ(ids(*ts), std::vector<std::string>{"lines"});
    EXPECT_FALSE(log.starting_with("gemini: chat file not read").empty());
    auto items = core::block_on(rt_, bounded.read_thread("big", std::nullopt));
    ASSERT_TRUE(items);
    // A file too large to read looks like an unknown id to the caller: success with no items.
    EXPECT_TRUE(items->empty());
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

    // A piped session's prompt goes in the prompt option, not to standard input; a pane's is typed, and one
    // too long for a single argument still goes to standard input.
    struct Case {
        std::string name, prompt;
        bool in_pane, carried;
    } cases[] = {
        {"prompt", "-rf now", false, true},
        {"in a pane", "hi", true, false},
        {"no prompt", "", false, false},
        {"longest argument", std::string(kMaxArgumentBytes - 10, 'x'), false, true},
        {"too long", std::string(kMaxArgumentBytes - 9, 'x'), false, false},
    };
    // The option's "--prompt=" takes 9 bytes, so a prompt of kMaxArgumentBytes - 10 makes an
    // argument one byte below the limit and is carried, while one byte more reaches the limit and
    // is not. Joining name and value with "=" keeps "-rf now" from being taken for options of its
    // own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.prompt = c.prompt;
        ctx.in_pane = c.in_pane;
        ctx.extra_args = {"--yolo"};
        auto built = (*it)->build_command(ctx);
        ASSERT_TRUE(built);
        // This answer must agree with the arguments actually built. A caller uses it to decide
        // whether to write the prompt to standard input, so a mismatch would send the prompt twice
        // or not at all.
        EXPECT_EQ((*it)->command_carries_prompt(ctx), c.carried);
        std::vector<std::string> want = {"--yolo"};
        if (c.carried) want.push_back("--prompt=" + c.prompt);
        EXPECT_EQ(built->arguments(), want);
    }
}

// The installed Gemini CLI: found by the scanner's candidate names and detected with its own version.
TEST(GeminiRealTool, DetectedWithItsVersion) {
    // The test fails, and is not skipped, where the tool is not installed.
    auto exe = test_support::real_tool("gemini");
    ASSERT_FALSE(exe.empty());
    // The expected version comes from the installed package itself, so the test holds when the
    // tool is upgraded.
    auto pkg = core::read_file(test_support::real_tools_bin().parent_path() / "@google" / "gemini-cli" / "package.json");
    ASSERT_TRUE(pkg);
    const std::string version = json::parse(*pkg)["version"];

    test_support::TempHome home;
    const char* old = std::getenv("PATH");
    // The tool's folder goes first, so it wins over another "gemini" on the machine. The new value
    // is put together from the old pointer before the variable changes; the pointer should not be
    // used after that.
    test_support::ScopedEnv path("PATH", test_support::real_tools_bin().string() + ":" + (old ? old : "/usr/bin:/bin"));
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

// The real Gemini CLI, offline against the fake model API, run as a session runs it (the prompt on standard
// input): the chat it saves lists and reads back.
TEST(GeminiRealTool, SavedChatListsAndReadsBack) {
    auto exe = test_support::real_tool("gemini");
    ASSERT_FALSE(exe.empty());
    test_support::TempHome home;
    test_support::TempDir work_dir;
    // With symbolic links resolved, the folder has one spelling, which the workspace filter and
    // the check on t.cwd rely on.
    const fs::path work = fs::canonical(work_dir.path());
    test_support::write_text(work / "a.txt", "hi\n");
    // The API key way in, so that the base URL below is taken.
    test_support::write_text(home.path() / ".gemini" / "settings.json", R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})");
    test_support::FakeModelApi api;

    const std::string prompt = "What is in this folder?\n";
    SessionContext ctx;
    ctx.cwd = work;
    ctx.prompt = prompt;
    ctx.env = {{"GOOGLE_GEMINI_BASE_URL", api.url()},
               {"GEMINI_API_KEY", "any"},
               {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
               {std::string(kRuntimeBinEnv), exe.string()}};
    GeminiAdapter adapter;
    auto cmd = adapter.build_command(ctx);
    ASSERT_TRUE(cmd);
    // Settings of the machine's own account must not leak in.
    for (const char* name : {"GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_GCA", "GOOGLE_CLOUD_PROJECT",
                             "GEMINI_MODEL", "GEMINI_CLI_HOME"})
        cmd->env_remove(name);
    core::CaptureOptions opts;
    // As the runtime does: the prompt goes on standard input only when the command does not carry it.
    if (!adapter.command_carries_prompt(ctx)) opts.input = prompt;
    opts.time_limit = 300s;  // a hang guard only
    core::Runtime rt{2};
    auto ran = core::block_on(rt, core::run_capture(rt.executor(), std::move(*cmd), std::move(opts)));
    ASSERT_TRUE(ran) << ran.error().full();
    ASSERT_TRUE(ran->status.success()) << ran->status.to_string() << "\n" << ran->err;
    EXPECT_NE(ran->out.find(api.replies().answer), std::string::npos) << ran->out;

    auto threads = core::block_on(rt, adapter.list_threads(work.string()));
    ASSERT_TRUE(threads) << threads.error().full();
    ASSERT_EQ(threads->size(), 1u);
    const auto& t = threads->front();
    EXPECT_EQ(t.title, "What is in this folder?");
    EXPECT_EQ(t.cwd, work.string());
    EXPECT_TRUE(t.created_at && t.updated_at);
    const fs::path saved(t.source_path);
    EXPECT_EQ(saved.parent_path().filename(), "chats");
    EXPECT_TRUE(saved.filename().string().starts_with("session-")) << saved;
    EXPECT_EQ(saved.extension(), ".jsonl");

    auto items = core::block_on(rt, adapter.read_thread(t.id, work.string()));
    ASSERT_TRUE(items) << items.error().full();
    std::vector<std::string> kinds;
    for (const auto& i : *items) kinds.push_back(std::string(i.type_name()));
    // The tool's context, the prompt, the thought, the call and its output, the answer.
    EXPECT_EQ(kinds, (std::vector<std::string>{"message", "message", "reasoning", "function_call", "function_call_output",
                                               "message"}))
        << items_json(*items).dump(1);
    // The check above does not stop the test, so a wrong count leaves here before the fixed
    // indexes below could run past the end.
    if (kinds.size() != 6u) return;
    // Index 1, because the tool's own context message is at 0. The text must equal the prompt with
    // its line break, which the title had lost.
    const auto& asked = std::get<model::ThreadItem::Message>((*items)[1].value);
    EXPECT_EQ(asked.role, "user");
    EXPECT_EQ(model::ContentPart::flatten_text(asked.content), prompt);
    EXPECT_EQ(std::get<model::ThreadItem::Reasoning>((*items)[2].value).summary,
              std::vector<model::ReasoningSummary>{{api.replies().thought}});
    const auto& call = std::get<model::ThreadItem::FunctionCall>((*items)[3].value);
    EXPECT_EQ(call.name, "list_directory");
    const auto& output = std::get<model::ThreadItem::FunctionCallOutput>((*items)[4].value);
    // The call's id is optional and the output's is not, hence the wrapping; a call without an id
    // would fail here.
    EXPECT_EQ(std::optional(output.call_id), call.call_id);
    // The file was written into the working folder above, so its name in the output shows that the
    // tool really listed that folder.
    EXPECT_NE(output.output.find("a.txt"), std::string::npos) << output.output;
    const auto& answer = std::get<model::ThreadItem::Message>((*items)[5].value);
    EXPECT_EQ(model::ContentPart::flatten_text(answer.content), api.replies().answer);
}

}  // namespace
}  // namespace velmora::adapters
