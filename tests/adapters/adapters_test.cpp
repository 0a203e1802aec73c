#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "adapters/adapter.hpp"
#include "adapters/custom_cli.hpp"
#include "adapters/shell_kimi.hpp"
#include "core/async_runtime.hpp"
#include "model/thread_hints.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

// Compares the complete list in order, so adding, removing or moving a kind fails here. The
// lookups by index at the end depend on the same order.
TEST(BuiltinAdapters, TenKindsInRegistrationOrderWithTheirFlags) {
    auto all = make_builtin_adapters();
    std::vector<std::string> kinds;
    for (auto& a : all) kinds.emplace_back(a->kind());
    EXPECT_EQ(kinds, (std::vector<std::string>{"shell", "claude", "codex", "gemini", "openclaw", "copilot", "cursor",
                                               "opencode", "hermes", "kimi"}));
    for (auto& a : all) {
        EXPECT_FALSE(a->is_custom());
        bool app = a->kind() == "claude" || a->kind() == "codex" || a->kind() == "cursor" || a->kind() == "opencode";
        EXPECT_EQ(a->supports_app_server(), app) << a->kind();
        // Shell is the one built-in kind that does not take its prompt on stdin; its prompt is the
        // script given to "sh -c".
        EXPECT_EQ(a->feeds_prompt_via_stdin(), a->kind() != "shell") << a->kind();
    }
    EXPECT_EQ(all[9]->display_name(), "Kimi ACP");
    EXPECT_EQ(all[9]->capabilities(), (std::vector<std::string>{"stream", "stdin", "interactive"}));
    EXPECT_EQ(all[0]->capabilities(), (std::vector<std::string>{"stream", "stdin"}));
}

// Only the last character decides: "y\n" stays as it is, while "a\r" and "a\nb" each gain a line
// feed and empty input becomes one.
TEST(AdapterDefaults, LineFeedRule) {
    ShellAdapter a;
    struct Case { std::string in, out; } cases[] = {{"", "\n"}, {"y", "y\n"}, {"y\n", "y\n"}, {"a\r", "a\r\n"}, {"a\nb", "a\nb\n"}};
    for (auto& c : cases) EXPECT_EQ(a.encode_input(c.in), c.out) << c.in;
    EXPECT_EQ(a.encode_approval_response("req", "deny"), "deny\n");
}

// The prompt must arrive untrimmed as the script. The extra arguments follow it, so under the
// rules of "sh -c" the script sees "a" as $0 and "b" as $1.
TEST(ShellAdapter, BuildsShDashCWithExtraArgsAndEveryEnvEntry) {
    ShellAdapter a;
    SessionContext ctx;
    ctx.prompt = "  echo hi  ";
    ctx.cwd = "/tmp";
    ctx.extra_args = {"a", "b"};
    ctx.env = {{"VELMORA_RUNTIME_BIN", "/x/tool"}, {"FOO", "1"}};
    auto cmd = a.build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), "/bin/sh");
    EXPECT_EQ(cmd->arguments(), (std::vector<std::string>{"-c", "  echo hi  ", "a", "b"}));
    auto env = cmd->environment();
    // The shell hands this variable on to its child, unlike the Kimi adapter, which consumes it.
    EXPECT_NE(std::find(env.begin(), env.end(), "VELMORA_RUNTIME_BIN=/x/tool"), env.end());
    EXPECT_EQ(cmd->stdout_mode(), core::Stdio::pipe);

    // Blank text counts as empty for the check, although an accepted prompt keeps its surrounding
    // spaces.
    ctx.prompt = "  \n ";
    auto bad = a.build_command(ctx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "shell adapter requires a non-empty prompt");
}

TEST(ShellAdapter, DetectReportsMissingShell) {
    EXPECT_EQ(ShellAdapter::detect_at("/bin/sh"), AdapterDetection::found("/bin/sh"));
    test_support::TempDir dir;
    // The new folder holds no "sh", so this path does not exist. The error still names /bin/sh,
    // not the path that was probed.
    auto d = ShellAdapter::detect_at(dir.path() / "sh");
    EXPECT_FALSE(d.available);
    EXPECT_EQ(d.error, "/bin/sh not found");
    EXPECT_FALSE(d.binary_path);
}

// VELMORA_RUNTIME_BIN picks the program and is then left out of the child's environment.
TEST(KimiAdapter, RunsTheDetectedBinaryWithoutPassingItsVariable) {
    KimiAdapter a;
    SessionContext ctx;
    ctx.prompt = "hi";
    ctx.env = {{"VELMORA_RUNTIME_BIN", "/opt/kimi"}, {"FOO", "1"}};
    auto cmd = a.build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), "/opt/kimi");
    EXPECT_TRUE(cmd->arguments().empty());
    // rfind with position 0 can match only at the start, so a result of 0 would mean the entry
    // defines this variable.
    for (auto& e : cmd->environment()) EXPECT_NE(e.rfind("VELMORA_RUNTIME_BIN=", 0), 0u) << e;
    // Without the variable the program falls back to the bare name "kimi".
    ctx.env.clear();
    EXPECT_EQ(a.build_command(ctx)->program(), "kimi");
}

TEST(CustomCliAdapter, ArgumentsEnvironmentAndPromptPlacement) {
    // The closing true is args_only, which puts the prompt on the command line instead of stdin.
    CustomCliLaunch l{"custom:t", " My Tool ", "tool", {"A", "B"}, std::nullopt, {{"X", "record"}, {"Y", "y"}}, true};
    CustomCliAdapter a(l);
    SessionContext ctx;
    ctx.cwd = "/w";
    ctx.prompt = "do it";
    ctx.extra_args = {"C"};
    // X is set in both the launch record and the context, and the context's value must win; Y
    // comes from the record alone.
    ctx.env = {{"X", "context"}};
    auto cmd = a.build_command(ctx);
    ASSERT_TRUE(cmd);
    // The order is the record's arguments, then the context's extra ones, then the prompt last.
    EXPECT_EQ(cmd->arguments(), (std::vector<std::string>{"A", "B", "C", "do it"}));
    EXPECT_EQ(cmd->cwd(), std::filesystem::path("/w"));
    auto env = cmd->environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "X=context"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "Y=y"), env.end());
    EXPECT_EQ(a.capabilities(), (std::vector<std::string>{"stream"}));
    EXPECT_FALSE(a.feeds_prompt_via_stdin());
    EXPECT_EQ(a.display_name(), " My Tool ");
    ctx.prompt.clear();
    // An empty prompt adds no argument, not even an empty one, which leaves A, B and C.
    EXPECT_EQ(a.build_command(ctx)->arguments().size(), 3u);

    // With args_only off the prompt "p" stays out of the arguments, so the count is again three,
    // and the stdin capability appears. The record's own folder also takes precedence over the
    // context's /w.
    l.args_only = false;
    l.working_dir = "/elsewhere";
    CustomCliAdapter s(l);
    ctx.prompt = "p";
    EXPECT_EQ(s.build_command(ctx)->arguments().size(), 3u);
    EXPECT_EQ(s.build_command(ctx)->cwd(), std::filesystem::path("/elsewhere"));
    EXPECT_EQ(s.capabilities(), (std::vector<std::string>{"stream", "stdin"}));
}

TEST(CustomCliAdapter, Detection) {
    test_support::TempDir dir;
    // A plain file created this way has no execute permission, yet the table below expects it to
    // be found.
    auto file = dir.path() / "tool";
    { std::ofstream(file) << "x"; }
    // Covers a bare name found on PATH, an absolute path to a file, a relative path with a slash,
    // and a bare name that is nowhere on PATH. Both failures give the same wording, even for the
    // path that contains a slash.
    struct Case { std::string command; bool available; } cases[] = {
        {"sh", true}, {file.string(), true}, {"rel/tool", false}, {"no-such-tool-velmora", false}};
    for (auto& c : cases) {
        CustomCliAdapter a({"custom:x", "x", c.command, {}, {}, {}, false});
        auto d = a.detect_now();
        EXPECT_EQ(d.available, c.available) << c.command;
        if (!c.available) {
            EXPECT_EQ(d.error, "command " + c.command + " not found on PATH");
        }
    }
}

// An adapter whose thread is a fixed list, or a fixed failure, and which remembers what it was asked.
class FixedThreadAdapter final : public RuntimeAdapter {
public:
    // Accepts a list or an error, since both convert to the Result that every read then answers
    // with.
    explicit FixedThreadAdapter(core::Result<std::vector<model::ThreadItem>> thread) : thread_(std::move(thread)) {}
    std::string_view kind() const override { return "fixed"; }
    std::string_view display_name() const override { return "Fixed"; }
    std::vector<std::string> capabilities() const override { return {}; }
    boost::asio::awaitable<AdapterDetection> detect() const override { co_return AdapterDetection::found("/x"); }
    core::Result<CommandSpec> build_command(const SessionContext&) const override { return core::fail("unused"); }
    bool feeds_prompt_via_stdin() const override { return false; }
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override {
        // Noting the arguments first means failed reads are recorded as well.
        asked_.emplace_back(std::move(thread_id), std::move(cwd));
        co_return thread_;
    }
    // Changed from the const read_thread, hence mutable; public so that tests can compare it
    // directly.
    mutable std::vector<std::pair<std::string, std::optional<std::string>>> asked_;

private:
    core::Result<std::vector<model::ThreadItem>> thread_;
};

// The inherited delta ignores the caller's position: given identity {"f", 9} and offset 7, it
// answers with the fallback identity, both offsets 0, reset set and every item again.
TEST(AdapterDefaults, ThreadDeltaIsAFullReReadWithHints) {
    using nlohmann::json_literals::operator""_json;
    core::Runtime rt{1};
    const std::vector<model::ThreadItem> items{
        {model::ThreadItem::Message{"user", {{model::ContentPart::Type::InputText, "go"}}, std::nullopt}},
        {model::ThreadItem::FunctionCall{"Bash", R"({"command":"ls"})"_json, "A", std::nullopt}},
    };
    FixedThreadAdapter a{items};
    auto d = core::block_on(rt, a.read_thread_delta("t1", "/w", model::ThreadIdentity{"f", 9}, 7));
    ASSERT_TRUE(d) << d.error().full();
    // Comparing the whole record also proves that one delta costs exactly one read.
    EXPECT_EQ(a.asked_, (decltype(a.asked_){{"t1", "/w"}}));
    EXPECT_EQ(d->thread_id, "t1");
    EXPECT_EQ(d->identity, (model::ThreadIdentity{"fallback", 0}));
    EXPECT_EQ(d->from_offset, 0u);
    EXPECT_EQ(d->new_offset, 0u);  // not the number of items
    EXPECT_TRUE(d->reset);
    ASSERT_EQ(d->items.size(), 2u);
    EXPECT_EQ(d->items[0], model::EnvelopedThreadItem::from_item(items[0]));
    // The summary joins the tool name with the command taken from the call's JSON arguments.
    EXPECT_EQ(d->items[1].display.summary, "▸ Bash · ls");

    auto s = core::block_on(rt, a.classify_thread("t1", std::nullopt));
    ASSERT_TRUE(s) << s.error().full();
    // The Bash call has no output after it, so the thread counts as executing.
    EXPECT_EQ(*s, model::ThreadStatus::Executing);
    EXPECT_EQ(a.asked_.back(), (std::pair<std::string, std::optional<std::string>>{"t1", std::nullopt}));

    // Without thread support: the empty thread.
    ShellAdapter shell;
    auto empty = core::block_on(rt, shell.read_thread_delta("t2", std::nullopt, std::nullopt, 3));
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(*empty, (model::ThreadDelta{"t2", {"fallback", 0}, 0, 0, {}, true}));
    auto waiting = core::block_on(rt, shell.classify_thread("t2", std::nullopt));
    ASSERT_TRUE(waiting);
    // A thread with no items is classed as waiting, not as an error.
    EXPECT_EQ(*waiting, model::ThreadStatus::Waiting);
}

// A failed read must come back from both inherited methods with its chain intact: full() puts the
// added context first and the cause last, and nothing more is wrapped around it.
TEST(AdapterDefaults, ThreadReadErrorsPassThroughUnchanged) {
    core::Runtime rt{1};
    FixedThreadAdapter a{std::unexpected(core::Error("thread file unreadable").context("reading thread t"))};
    auto d = core::block_on(rt, a.read_thread_delta("t", std::nullopt, std::nullopt, 0));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().full(), "reading thread t: thread file unreadable");
    auto s = core::block_on(rt, a.classify_thread("t", std::nullopt));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "reading thread t: thread file unreadable");
}

}  // namespace
}  // namespace velmora::adapters
