// PATH augmentation.
#include <gtest/gtest.h>

#include "shell/path_env.hpp"

namespace velmora::shell {
namespace {

// Each case runs one PATH value through augmented_path and then feeds the result back in, so a
// folder appended in the first pass must be recognised as present in the second.
TEST(PathEnv, AppendsWellKnownFoldersFirstOccurrenceWins) {
    // With no npm prefix given, the npm folder falls back to .npm-global under the home. The order
    // of this list is also the order in which missing folders are appended below.
    const auto extra = path_env::well_known_dirs(std::string("/home/u"), std::nullopt);
    EXPECT_EQ(extra, (std::vector<std::string>{"/home/u/.local/bin", "/home/u/.npm-global/bin", "/home/u/.cargo/bin",
                                               "/home/u/.bun/bin", "/usr/local/bin"}));
    const struct {
        std::optional<std::string> path;
        std::string want;
    } cases[] = {
        // An existing entry keeps its place and is not added again.
        {"/usr/bin:/home/u/.cargo/bin",
         "/usr/bin:/home/u/.cargo/bin:/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.bun/bin:/usr/local/bin"},
        // Trailing, repeated separators and "." parts make no difference; letter case does.
        {"/home/u/.cargo/bin/:/home/U/.cargo/bin:/usr//local/./bin",
         "/home/u/.cargo/bin/:/home/U/.cargo/bin:/usr//local/./bin:/home/u/.local/bin:/home/u/.npm-global/bin:"
         "/home/u/.bun/bin"},
        // Empty entries disappear.
        {"/a::/b:", "/a:/b:/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.cargo/bin:/home/u/.bun/bin:/usr/local/bin"},
        // Unset PATH: only the well-known folders.
        {std::nullopt,
         "/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.cargo/bin:/home/u/.bun/bin:/usr/local/bin"},
        // Repeats within the existing PATH go too.
        {"/a:/b:/a", "/a:/b:/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.cargo/bin:/home/u/.bun/bin:/usr/local/bin"},
    };
    for (const auto& c : cases) {
        const std::string once = path_env::augmented_path(c.path, extra);
        EXPECT_EQ(once, c.want) << c.path.value_or("<unset>");
        EXPECT_EQ(path_env::augmented_path(once, extra), once) << "not idempotent";
    }
    // With nothing to append only the clean-up shows: the empty entry goes, "/a/" counts as a
    // repeat of "/a", and the first spelling stays.
    EXPECT_EQ(path_env::augmented_path("/a::/a/", {}), "/a");
}

// Without a home the folders under it are left out, while the npm prefix still contributes its bin
// folder, ahead of /usr/local/bin.
TEST(PathEnv, NoHomeAddsOnlySystemFoldersAndNpmPrefix) {
    EXPECT_EQ(path_env::well_known_dirs(std::nullopt, std::string("/opt/npm")),
              (std::vector<std::string>{"/opt/npm/bin", "/usr/local/bin"}));
}

TEST(PathEnv, AugmentProcessPathIsIdempotent) {
    const char* saved = std::getenv("PATH");
    // Copied, because the pointer from getenv may not survive the setenv calls that follow.
    const std::string original = saved ? saved : "";
    ::setenv("PATH", "/usr/bin:/bin::/usr/bin", 1);
    path_env::augment_process_path();
    const std::string once = std::getenv("PATH");
    path_env::augment_process_path();
    EXPECT_EQ(std::getenv("PATH"), once);
    // The closing colon matters: it requires that at least one folder was appended after the
    // cleaned-up entries.
    EXPECT_TRUE(once.starts_with("/usr/bin:/bin:"));
    ::setenv("PATH", original.c_str(), 1);
}

}  // namespace
}  // namespace velmora::shell
