/*
 * Covers two steps of a one-shot turn: flattening mixed text and image input into one prompt, and
 * running a command-line tool to its end. The flattening cases form a table in which a missing
 * result stands for the error. The process tests write small shell scripts into a temporary
 * folder, start them through `run`, which blocks on the asynchronous launch, and compare whole
 * error messages. Those messages begin with the label that `run` passes.
 */
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "adapters/one_shot.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

using namespace std::chrono_literals;

using Item = model::TurnInputItem;

// Blankness only decides whether a turn is empty; text is not trimmed. So "  hi  " and "" give "
// hi  \n", with the separator kept for the empty item, while two blank texts are an error. An
// image counts as content even with an empty address.
TEST(FlattenTurnInput, TextAndImagesJoinedByLineBreaks) {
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
    // The `&&` chain makes the exit code the check: one wrong argument stops it with a failure.
    // `$4` holds a real line break, so it matches only if the prompt arrives as one argument.
    auto ok = script("ok", "[ \"$1\" = run ] && [ \"$4\" = 'two\nlines' ] && pwd > \"$5\" && echo answer\n");
    auto out = dir_.path() / "cwd.txt";
    auto r = run(ok.string(), {"run", "--session", "ses_1", "two\nlines", out.string()}, kOneShotLimit, dir_.path());
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    std::ifstream in(out);
    std::string cwd;
    std::getline(in, cwd);
    EXPECT_EQ(std::filesystem::path(cwd), dir_.path());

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

    auto hang = script("hang", "sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    auto r2 = run(hang.string(), {}, 1s);
    ASSERT_FALSE(r2);
    // The bound of 20s lies between the 1s limit and the script's 30s sleep, so only a run that
    // was cut short passes, with slack for a slow machine.
    EXPECT_EQ(r2.error().full(), "opencode.send_turn: `" + hang.string() + "` did not finish within 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace velmora::adapters
