#include <gtest/gtest.h>

#include "adapters/adapter.hpp"
#include "adapters/profile.hpp"
#include "adapters/shell_kimi.hpp"
#include "core/async_runtime.hpp"
#include "model/thread_hints.hpp"

namespace velmora::adapters {
namespace {

// The order is part of the contract checked here: the list is compared as a whole, so a new kind
// must be added at its exact place, and the index lookups at the end rely on it.
TEST(BuiltinAdapters, TenKindsInRegistrationOrderWithTheirFlags) {
    auto all = make_builtin_adapters();
    std::vector<std::string> kinds;
    for (auto& a : all) kinds.emplace_back(a->kind());
    EXPECT_EQ(kinds, (std::vector<std::string>{"shell", "claude", "codex", "gemini", "openclaw", "copilot", "cursor",
                                               "opencode", "hermes", "kimi"}));
    for (auto& a : all) {
        EXPECT_FALSE(a->is_custom());
        bool app = a->kind() == "claude" || a->kind() == "codex" || a->kind() == "cursor" || a->kind() == "opencode";
        // The streamed kind tells which adapter failed, since the loop does not stop at the first
        // mismatch.
        EXPECT_EQ(a->supports_app_server(), app) << a->kind();
        EXPECT_EQ(a->feeds_prompt_via_stdin(), a->kind() != "shell") << a->kind();
    }
    EXPECT_EQ(all[9]->display_name(), "Kimi ACP");
    EXPECT_EQ(all[9]->capabilities(), (std::vector<std::string>{"stream", "stdin", "interactive"}));
    EXPECT_EQ(all[0]->capabilities(), (std::vector<std::string>{"stream", "stdin"}));
}

// A line feed is added only when the text does not already end in one. Empty input still becomes a
// bare "\n", a trailing "\r" does not count as an ending, and a line feed in the middle changes
// nothing: "a\nb" becomes "a\nb\n".
TEST(AdapterDefaults, LineFeedRule) {
    ShellAdapter a;
    struct Case { std::string in, out; } cases[] = {{"", "\n"}, {"y", "y\n"}, {"y\n", "y\n"}, {"a\r", "a\r\n"}, {"a\nb", "a\nb\n"}};
    for (auto& c : cases) EXPECT_EQ(a.encode_input(c.in), c.out) << c.in;
    // The decision goes out as an ordinary input line, and the request id does not appear in it.
    EXPECT_EQ(a.encode_approval_response("req", "deny"), "deny\n");
}

// An adapter whose thread is a fixed list, or a fixed failure, and which remembers what it was asked.
class FixedThreadAdapter final : public RuntimeAdapter, public ThreadStore {
public:
    // Taking a Result lets a test pass either a list of items or a std::unexpected error.
    explicit FixedThreadAdapter(core::Result<std::vector<model::ThreadItem>> thread) : thread_(std::move(thread)) {}
    std::string_view kind() const override { return "fixed"; }
    std::string_view display_name() const override { return "Fixed"; }
    std::vector<std::string> capabilities() const override { return {}; }
    boost::asio::awaitable<AdapterDetection> detect() const override { co_return AdapterDetection::found("/x"); }
    core::Result<CommandSpec> build_command(const SessionContext&) const override { return core::fail("unused"); }
    bool feeds_prompt_via_stdin() const override { return false; }
    // The adapter is its own store, so the pointer is good only as long as the adapter lives.
    const ThreadStore* thread_store() const override { return this; }
    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string>) const override {
        co_return std::vector<model::ThreadInfo>{};
    }
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override {
        // Recorded before the answer is given, so a read that fails is recorded too.
        asked_.emplace_back(std::move(thread_id), std::move(cwd));
        // Returns a copy of the member, so repeated reads give the same answer.
        co_return thread_;
    }
    // Mutable because read_thread is const and still has to record its arguments.
    mutable std::vector<std::pair<std::string, std::optional<std::string>>> asked_;

private:
    core::Result<std::vector<model::ThreadItem>> thread_;
};

TEST(AdapterDefaults, ThreadDeltaIsAFullReReadWithHints) {
    using nlohmann::json_literals::operator""_json;
    core::Runtime rt{1};
    const std::vector<model::ThreadItem> items{
        {model::ThreadItem::Message{"user", {{model::ContentPart::Type::InputText, "go"}}, std::nullopt}},
        {model::ThreadItem::FunctionCall{"Bash", R"({"command":"ls"})"_json, "A", std::nullopt}},
    };
    FixedThreadAdapter fixed{items};
    const RuntimeAdapter& a = fixed;
    // The identity {"f", 9} and offset 7 are deliberately unlike the expected result, which shows
    // that the caller's position has no influence on it.
    auto d = core::block_on(rt, a.read_thread_delta("t1", "/w", model::ThreadIdentity{"f", 9}, 7));
    ASSERT_TRUE(d) << d.error().full();
    EXPECT_EQ(fixed.asked_, (decltype(fixed.asked_){{"t1", "/w"}}));
    EXPECT_EQ(d->thread_id, "t1");
    EXPECT_EQ(d->identity, (model::ThreadIdentity{"fallback", 0}));
    EXPECT_EQ(d->from_offset, 0u);
    EXPECT_EQ(d->new_offset, 0u);  // not the number of items
    EXPECT_TRUE(d->reset);
    ASSERT_EQ(d->items.size(), 2u);
    EXPECT_EQ(d->items[0], model::EnvelopedThreadItem::from_item(items[0]));
    EXPECT_EQ(d->items[1].display.summary, "▸ Bash · ls");

    auto s = core::block_on(rt, a.classify_thread("t1", std::nullopt));
    ASSERT_TRUE(s) << s.error().full();
    // The list ends with the Bash call and holds no output for it, which counts as still
    // executing.
    EXPECT_EQ(*s, model::ThreadStatus::Executing);
    EXPECT_EQ(fixed.asked_.back(), (std::pair<std::string, std::optional<std::string>>{"t1", std::nullopt}));

    // Without thread support: the empty thread.
    ShellAdapter shell;
    // Offset 3 is ignored here as well: the result is an empty delta at offset 0 with reset set.
    auto empty = core::block_on(rt, shell.read_thread_delta("t2", std::nullopt, std::nullopt, 3));
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(*empty, (model::ThreadDelta{"t2", {"fallback", 0}, 0, 0, {}, true}));
    auto waiting = core::block_on(rt, shell.classify_thread("t2", std::nullopt));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, model::ThreadStatus::Waiting);
}

// The whole chain is compared, so an extra context added by either default method would fail the
// test.
TEST(AdapterDefaults, ThreadReadErrorsPassThroughUnchanged) {
    core::Runtime rt{1};
    FixedThreadAdapter fixed{std::unexpected(core::Error("thread file unreadable").context("reading thread t"))};
    const RuntimeAdapter& a = fixed;
    auto d = core::block_on(rt, a.read_thread_delta("t", std::nullopt, std::nullopt, 0));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().full(), "reading thread t: thread file unreadable");
    auto s = core::block_on(rt, a.classify_thread("t", std::nullopt));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "reading thread t: thread file unreadable");
}

}  // namespace
}  // namespace velmora::adapters
