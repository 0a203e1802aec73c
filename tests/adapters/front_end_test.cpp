/*
 * Checks how a runtime is picked from scan rows, how long a scan is reused, how standard-input
 * tools are launched and how a one-shot command reports its end. The cache tests pass in their own
 * scan function, which numbers its results, so a path such as "/scan/2" tells which scan answered
 * a lookup. The launch test inspects built commands without starting them, while the one-shot
 * tests write small shell scripts into a temporary folder and run them. Coroutines are driven to
 * their end with block_on, so a test body reads as plain sequential code.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/detection.hpp"
#include "adapters/one_shot.hpp"
#include "adapters/stdin_tools.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

using discovery::DetectedRuntime;
using namespace std::chrono_literals;

// The name is copied before provider is moved from, and bin is copied from the filled field
// afterwards; in another order they could read a moved-from string.
DetectedRuntime row(std::string provider, std::string status, std::string path, std::optional<std::string> version = {}) {
    DetectedRuntime r;
    r.name = provider;
    r.provider = std::move(provider);
    r.bin = r.provider;
    r.status = std::move(status);
    r.path = std::move(path);
    r.version = std::move(version);
    return r;
}

// The first row settles the matter: cursor stays unavailable though a later row is online with a
// path. Names must match whole and by case, so "user:hermes" does not answer for "hermes", nor
// "claude" for "Claude".
TEST(DetectionFromRows, FirstRowOfTheProviderDecides) {
    std::vector<DetectedRuntime> rows = {
        row("claude", "online", "/bin/claude", "2.1.0"), row("codex", "online", ""), row("gemini", "offline", "/x"),
        row("user:hermes", "online", "/bin/h"), row("custom:hermes", "online", "/bin/h"),
        row("cursor", "offline", ""), row("cursor", "online", "/late/cursor")};
    rows[0].account = "me@example.com";
    struct Case {
        std::string provider;
        bool available;
        std::optional<std::string> path, error;
    } cases[] = {
        {"claude", true, "/bin/claude", std::nullopt},
        {"codex", false, std::nullopt, "codex binary not found on PATH"},
        {"gemini", false, std::nullopt, "gemini binary not found on PATH"},
        {"hermes", false, std::nullopt, "hermes not registered in scanner"},
        {"cursor", false, std::nullopt, "cursor binary not found on PATH"},
        {"Claude", false, std::nullopt, "Claude not registered in scanner"},
    };
    for (const auto& c : cases) {
        auto d = detection_from_rows(rows, c.provider);
        EXPECT_EQ(d.available, c.available) << c.provider;
        EXPECT_EQ(d.binary_path, c.path) << c.provider;
        EXPECT_EQ(d.error, c.error) << c.provider;
        if (!c.available) {
            EXPECT_FALSE(d.version || d.account) << c.provider;
        }
    }
    auto d = detection_from_rows(rows, "claude");
    EXPECT_EQ(d.version, "2.1.0");
    EXPECT_EQ(d.account, "me@example.com");
}

struct ScanCounter {
    std::atomic<int> scans{0};
    std::chrono::milliseconds delay{0};
};

// The number is taken before the wait, so overlapping scans would return different paths. The
// counter is held by reference and must outlive the coroutine.
boost::asio::awaitable<std::vector<DetectedRuntime>> counted_scan(ScanCounter& c) {
    int n = ++c.scans;
    if (c.delay.count() > 0) co_await core::sleep_for(c.delay);
    co_return std::vector<DetectedRuntime>{row("claude", "online", "/scan/" + std::to_string(n))};
}

TEST(DetectionCache, ReusedYoungerThanThirtySecondsAndRescannedAfter) {
    core::Runtime rt{2};
    ScanCounter counter;
    // The test moves this clock by hand: a scan at 1000 s, reuse at 1029.9 s, a new scan at 1030
    // s. The middle lookup does not renew the age, or the one 0.1 s later would still get
    // "/scan/1".
    auto now = DetectionCache::Clock::time_point{} + 1000s;
    DetectionCache cache([&counter]() { return counted_scan(counter); }, [&now] { return now; });

    auto first = core::block_on(rt, detect_by_provider(cache, "claude"));
    EXPECT_EQ(first.binary_path, "/scan/1");
    now += 29900ms;
    EXPECT_EQ(core::block_on(rt, detect_by_provider(cache, "claude")).binary_path, "/scan/1");
    now += 100ms;  // 30.0 s after the scan
    EXPECT_EQ(core::block_on(rt, detect_by_provider(cache, "claude")).binary_path, "/scan/2");
    EXPECT_EQ(counter.scans, 2);
}

// The spawned lambda takes the cache and the sender as parameters, not captures: a coroutine keeps
// parameters in its own frame, while captures would vanish with the temporary closure.
boost::asio::awaitable<std::vector<AdapterDetection>> detect_many(DetectionCache& cache, int n) {
    auto [tx, rx] = core::make_unbounded_channel<AdapterDetection>();
    for (int i = 0; i < n; ++i)
        core::spawn_detached(co_await boost::asio::this_coro::executor,
                             [](DetectionCache& c, core::Sender<AdapterDetection> out) -> boost::asio::awaitable<void> {
                                 auto d = co_await detect_by_provider(c, "claude");
                                 co_await out.send(std::move(d));
                             }(cache, tx),
                             "detect");
    { auto done = std::move(tx); }
    // This coroutine's own sender was dropped just above, so recv comes back empty once the
    // spawned lookups have let go of theirs; a sender kept here would leave the loop waiting.
    std::vector<AdapterDetection> got;
    while (auto d = co_await rx.recv()) got.push_back(std::move(*d));
    co_return got;
}

// Lookups that find the cache stale at the same moment share one scan.
TEST(DetectionCache, ConcurrentStaleLookupsShareOneScan) {
    core::Runtime rt{4};
    ScanCounter counter;
    // The wait keeps the first scan unfinished while the other lookups arrive. Without it they
    // could simply find a filled cache, and sharing would go untested.
    counter.delay = 100ms;
    DetectionCache cache([&counter]() { return counted_scan(counter); });
    auto got = core::block_on(rt, detect_many(cache, 8));
    ASSERT_EQ(got.size(), 8u);
    for (const auto& d : got) EXPECT_EQ(d.binary_path, "/scan/1");
    EXPECT_EQ(counter.scans, 1);
}

TEST(StdinLaunch, RuntimeBinReplacesTheProgramAndStaysWithTheSupervisor) {
    HermesAdapter hermes;
    OpenClawAdapter claw;
    EXPECT_EQ(hermes.kind(), "hermes");
    EXPECT_EQ(claw.display_name(), "OpenClaw");
    EXPECT_EQ(claw.capabilities(), (std::vector<std::string>{"stream", "stdin", "interactive"}));
    EXPECT_TRUE(hermes.feeds_prompt_via_stdin());
    EXPECT_FALSE(hermes.supports_app_server());

    SessionContext ctx;
    ctx.cwd = "/tmp";
    ctx.prompt = "do it";
    auto plain = hermes.build_command(ctx);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->program(), "hermes");
    EXPECT_TRUE(plain->arguments().empty());

    // The value is used as it stands, spaces included, and the variable itself is not handed to
    // the child, while "A" is. "two words" must stay one argument, since no shell splits it.
    ctx.env = {{"VELMORA_RUNTIME_BIN", " /opt/x/hermes "}, {"A", "1"}};
    ctx.extra_args = {"--fast", "two words"};
    auto cmd = hermes.build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), " /opt/x/hermes ");
    EXPECT_EQ(cmd->arguments(), (std::vector<std::string>{"--fast", "two words"}));
    auto env = cmd->environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "A=1"), env.end());
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VELMORA_RUNTIME_BIN="); }));
    EXPECT_EQ(cmd->stdin_mode(), core::Stdio::pipe);
    EXPECT_EQ(cmd->stderr_mode(), core::Stdio::pipe);
}

using Item = model::TurnInputItem;

TEST(FlattenTurnInput, TextAndImagesJoinedByLineBreaks) {
    // Blankness is judged on the text as a whole and the result is not trimmed: "  hi  " and ""
    // give "  hi  \n", where the line break is only the joint. An image counts as content even
    // with an empty address.
    struct Case {
        std::vector<Item> items;
        std::optional<std::string> out;  // nullopt: "empty turn input"
    } cases[] = {
        {{{Item::Type::InputText, "hello"}, {Item::Type::InputImage, "file:///tmp/a.png"}}, "hello\n[image: file:///tmp/a.png]"},
        {{}, std::nullopt},
        {{{Item::Type::InputText, "  \n "}, {Item::Type::InputText, "\n"}}, std::nullopt},
        {{{Item::Type::InputText, "  hi  "}, {Item::Type::InputText, ""}}, "  hi  \n"},
        {{{Item::Type::InputImage, ""}}, "[image: ]"},
    };
    for (const auto& c : cases) {
        auto r = flatten_turn_input(c.items);
        if (c.out) {
            ASSERT_TRUE(r) << *c.out;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), "empty turn input");
        }
    }
}

class OneShot : public ::testing::Test {
protected:
    std::filesystem::path script(const std::string& name, const std::string& body) {
        return test_support::write_script(dir_.path() / name, body);
    }
    // The fixed label "opencode.send_turn" is what the expected error texts begin with.
    core::Result<void> run(std::string program, std::vector<std::string> args,
                           std::chrono::milliseconds limit = kOneShotLimit,
                           std::optional<std::filesystem::path> cwd = std::nullopt) {
        return core::block_on(rt_, spawn_cli_oneshot(std::move(program), std::move(args), "opencode.send_turn",
                                                     std::move(cwd), limit));
    }
    core::Runtime rt_{2};
    test_support::TempDir dir_;
};

TEST_F(OneShot, ExitCodesAndArguments) {
    // The script sees "run" as $1, the text with a real line break as $4 and the output path as
    // $5. A failed test in the && chain gives a non-zero exit, so success proves that the
    // arguments arrived unsplit.
    auto ok = script("ok", "[ \"$1\" = run ] && [ \"$4\" = 'two\nlines' ] && pwd > \"$5\" && echo answer\n");
    auto out = dir_.path() / "cwd.txt";
    auto r = run(ok.string(), {"run", "--session", "ses_1", "two\nlines", out.string()}, kOneShotLimit, dir_.path());
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    std::ifstream in(out);
    std::string cwd;
    std::getline(in, cwd);
    EXPECT_EQ(std::filesystem::path(cwd), dir_.path());

    // Standard error becomes the end of the message, trimmed: "  boom \n" is reported as "boom".
    auto boom = script("boom", "printf '  boom \\n' >&2; exit 2\n");
    auto r2 = run(boom.string(), {});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().full(), "opencode.send_turn: `" + boom.string() + "` exited 2: boom");

    // Standard input is empty: a tool that reads it gets end of input at once.
    auto reads = script("reads", "cat; exit 0\n");
    EXPECT_TRUE(run(reads.string(), {}));
}

TEST_F(OneShot, MissingProgramAndTimeLimit) {
    auto r = run("velmora-no-such-tool", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "opencode.send_turn: spawn `velmora-no-such-tool`: No such file or directory");

    // The script would take 30 s, so ending below 20 s shows that the limit of 1 s cut the wait
    // short, with slack for a slow machine.
    auto hang = script("hang", "sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    auto r2 = run(hang.string(), {}, 1s);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().full(), "opencode.send_turn: `" + hang.string() + "` did not finish within 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace velmora::adapters
