// Files a repository or an agent plants in the workspace where the post-session run and the skills installer
// read and write: devices, FIFOs and huge files are refused with a log line, and a link that leads out of the
// workspace is never written through.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "automation/skills.hpp"
#include "automation/test_command.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/planted.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::automation {
namespace {

namespace fs = std::filesystem;
using test_support::Planted;

bool logged(const test_support::LogCapture& log, std::string_view start, std::string_view path) {
    for (const auto& l : log.starting_with(start))
        if (l.text.find(path) != std::string::npos) return true;
    return false;
}

TEST(PlantedFiles, TestDetectionAndTheSkillsManifestReadNoDeviceFifoOrHugeFile) {
    core::Runtime rt{2};
    test_support::TempHome home;
    const fs::path ws = home.path() / "ws";
    struct Name {
        std::string relative;
        std::string log_start;
    };
    const std::vector<Name> names{{"package.json", "test command detection: file not read"},
                                  {"pyproject.toml", "test command detection: file not read"},
                                  {".claude/skills/" + std::string(skills::kManifestName), "skills manifest not read"}};
    for (const auto& name : names) {
        for (const auto kind : test_support::kPlantedKinds) {
            SCOPED_TRACE(name.relative + " as " + std::string(test_support::planted_name(kind)));
            fs::remove_all(ws);
            fs::create_directories(ws);
            const fs::path file = ws / name.relative;
            test_support::plant(file, kind);
            test_support::LogCapture log;
            if (name.relative.find("skills") == std::string::npos) {
                EXPECT_FALSE(post_session::detect_test_command(ws, std::nullopt));
            } else {
                // The plugin cannot be had; the run still goes to the end.
                auto set = core::block_on(rt, skills::install_for(ws, "claude", {"file:///nonexistent/plugin"}));
                ASSERT_TRUE(set) << set.error().full();
                EXPECT_TRUE(set->skills.empty());
                // What stood there gave way to a manifest of our own; only a file was read, and said so.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
                EXPECT_EQ(core::read_file(file).value_or(""), "{\n  \"installed\": []\n}");
                if (kind != Planted::SparseHuge) continue;
            }
            EXPECT_TRUE(logged(log, name.log_start, file.string()));
        }
    }
}

// The skills go into the workspace's own folder: a ".claude" (or its "skills") that is a link is refused with a
// log line, wherever it leads, and nothing is written there.
TEST(PlantedFiles, SkillsAreNotInstalledThroughALinkOutOfTheWorkspace) {
    core::Runtime rt{2};
    test_support::TempHome home;
    const fs::path ws = home.path() / "ws";
    const fs::path elsewhere = home.path() / "elsewhere";
    test_support::write_text(home.path() / ".tolvek/skills/review/SKILL.md", "review");
    for (const std::string linked : {".claude", ".claude/skills"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(ws);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::create_directories((ws / linked).parent_path());
        fs::create_symlink(elsewhere, ws / linked);
        test_support::LogCapture log;

        auto one = core::block_on(rt, skills::ensure_skill_in_workspace("review", ws));
        EXPECT_FALSE(one);
        auto set = core::block_on(rt, skills::install_for(ws, "claude", {"file:///nonexistent/plugin"}));
        EXPECT_FALSE(set);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << fs::directory_iterator(elsewhere)->path();
        EXPECT_THAT(log.starting_with("skill not installed: the workspace's skills folder is not a folder of its own"),
                    ::testing::SizeIs(1));
        EXPECT_THAT(log.starting_with("skills not installed: the workspace's skills folder is not a folder of its own"),
                    ::testing::SizeIs(1));
    }
    // A link that stays inside the workspace is refused as well; a plain folder takes the skill.
    fs::remove_all(ws);
    fs::create_directories(ws / "shared");
    fs::create_symlink(ws / "shared", ws / ".claude");
    auto inside = core::block_on(rt, skills::ensure_skill_in_workspace("review", ws));
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().full(), (ws / ".claude").string() + " is a link, refused");
    EXPECT_TRUE(fs::is_empty(ws / "shared"));
    fs::remove(ws / ".claude");
    ASSERT_TRUE(core::block_on(rt, skills::ensure_skill_in_workspace("review", ws)).value_or(false));
    EXPECT_TRUE(fs::exists(ws / ".claude/skills/review/SKILL.md"));
}

}  // namespace
}  // namespace velmora::automation
