#include "hooks/mcp_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/async.hpp"
#include "core/files.hpp"
#include "support/planted.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::hooks::mcp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTask = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class Mcp : public ::testing::Test {
protected:
    core::Runtime rt{2};
    test_support::TempHome home;
    test_support::ScopedEnv backend{"VELMORA_BACKEND_DIR", std::nullopt};
    test_support::ScopedEnv launcher{"VELMORA_MCP_LAUNCHER", "uv"};
    fs::path work = home.path() / "work";

    McpScope scope(std::string task = kTask) {
        return McpScope::from_context("", "proj-1", std::move(task), std::string(""), std::string("mode-a"));
    }
    // Claude Code's project file, or Cursor's own.
    core::Result<void> write_for(const std::string& provider) {
        if (provider == "claude") return core::block_on(rt, write_project_mcp_json(work, scope()));
        auto r = core::block_on(rt, write_provider_discovery_config(provider, work, scope()));
        if (!r) return std::unexpected(r.error());
        return {};
    }
};

TEST_F(Mcp, SpecsFollowTheLauncherAndTheIds) {
    {
        test_support::ScopedEnv none{"VELMORA_MCP_LAUNCHER", std::nullopt};
        test_support::ScopedEnv path{"PATH", (home.path() / "empty-bin").string()};
        auto s = build_stdio_spec(McpScope::from_context("", "p", "", std::nullopt, std::nullopt));
        EXPECT_EQ(s.command, "python3");
        EXPECT_THAT(s.args, ::testing::ElementsAre("-m", "app.mcp"));
        EXPECT_EQ(s.cwd, (home.path() / "workspaces/velmora/backend").string());
        EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"VELMORA_MCP_PROJECT_ID", "p"}}));
    }
    auto s = build_stdio_spec(scope());
    EXPECT_EQ(s.command, "uv");
    EXPECT_THAT(s.args, ::testing::ElementsAre("run", "--no-sync", "python", "-m", "app.mcp"));
    EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"VELMORA_MCP_ISSUE_ID", ""},
                                                         {"VELMORA_MCP_MODE_ID", "mode-a"},
                                                         {"VELMORA_MCP_PROJECT_ID", "proj-1"},
                                                         {"VELMORA_MCP_TASK_ID", kTask}}));
}

TEST_F(Mcp, TaskFileOnlyForAUuidTaskId) {
    auto path = core::block_on(rt, write_task_scope_config(scope()));
    ASSERT_TRUE(path) << path.error().full();
    EXPECT_EQ(*path, home.path() / ".velmora/tasks" / kTask / "mcp.json");
    auto text = core::read_file(*path);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, ::testing::StartsWith("{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"args\": ["));
    EXPECT_FALSE(text->ends_with("\n"));

    for (std::string bad : {"../../escape", "", "not-a-uuid", "6f1c2d3e/../x"}) {
        auto r = core::block_on(rt, write_task_scope_config(scope(bad)));
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_FALSE(fs::exists(home.path() / "escape"));
}

TEST_F(Mcp, MergesIntoTheUsersFilesAndLeavesAnInvalidOneAlone) {
    write_file(work / ".mcp.json",
               R"({"mine": true, "mcpServers": {"other": {"command": "x"}, "velmora": {"command": "old"}}})");
    ASSERT_TRUE(core::block_on(rt, write_project_mcp_json(work, scope())));
    auto v = nlohmann::json::parse(*core::read_file(work / ".mcp.json"));
    EXPECT_EQ(v["mine"], true);
    EXPECT_EQ(v["mcpServers"]["other"]["command"], "x");
    EXPECT_EQ(v["mcpServers"]["velmora"]["command"], "uv");
    EXPECT_EQ(v["mcpServers"]["velmora"]["env"], (nlohmann::json{{"VELMORA_MCP_PROJECT_ID", "proj-1"}}));

    for (std::string bad : {"{not json", "42", R"({"mcpServers": []})"}) {
        write_file(work / ".mcp.json", bad);
        EXPECT_FALSE(core::block_on(rt, write_project_mcp_json(work, scope()))) << bad;
        EXPECT_EQ(*core::read_file(work / ".mcp.json"), bad);
    }

    auto none = core::block_on(rt, write_provider_discovery_config("claude", work, scope()));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(work / ".cursor"));
    auto cursor = core::block_on(rt, write_provider_discovery_config("cursor", work, scope()));
    ASSERT_TRUE(cursor && *cursor);
    EXPECT_EQ(**cursor, work / ".cursor/mcp.json");
    auto c = nlohmann::json::parse(*core::read_file(**cursor));
    EXPECT_EQ(c["mcpServers"]["velmora"]["env"]["VELMORA_MCP_TASK_ID"], kTask);
}

// The repository's MCP files may be anything: a device, a FIFO or a huge file is not read (the call fails and
// says why), and the next write goes on.
TEST_F(Mcp, PlantedFilesFailTheWriteWithAReason) {
    for (const std::string name : {".mcp.json", ".cursor/mcp.json"}) {
        for (const auto kind : test_support::kPlantedKinds) {
            SCOPED_TRACE(name + " as " + std::string(test_support::planted_name(kind)));
            fs::remove_all(work);
            test_support::plant(work / name, kind);
            const core::Result<void> r = write_for(name == ".mcp.json" ? "claude" : "cursor");
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().full(), ::testing::AnyOf(::testing::HasSubstr("is not a regular file"),
                                                           ::testing::HasSubstr("is larger than"),
                                                           ::testing::HasSubstr("resolves outside")));
            EXPECT_THAT(r.error().full(), ::testing::HasSubstr((work / name).string()));
        }
    }
}

// A workspace's MCP file, or its folder, that links out of the workspace (to the user's own ~/.claude.json,
// say) is neither read nor written; a link that stays inside is written through.
TEST_F(Mcp, NoWriteThroughALinkOutOfTheWorkspace) {
    const fs::path users = home.path() / ".claude.json";
    const std::string mine = R"({"mcpServers": {"mine": {"command": "mine"}}, "projects": {}})";
    write_file(users, mine);
    fs::create_directories(home.path() / "outside");
    struct Case {
        std::string link;
        fs::path target;
        std::string provider;
    };
    for (const auto& c : std::vector<Case>{{".mcp.json", users, "claude"},
                                           {".cursor/mcp.json", users, "cursor"},
                                           {".cursor", home.path() / "outside", "cursor"}}) {
        SCOPED_TRACE(c.link);
        fs::remove_all(work);
        fs::create_directories((work / c.link).parent_path());
        fs::create_symlink(c.target, work / c.link);
        const core::Result<void> r = write_for(c.provider);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().full(), ::testing::HasSubstr("resolves outside " + work.string()));
        EXPECT_EQ(*core::read_file(users), mine);
        EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
    }
    fs::remove_all(work);
    write_file(work / "shared/mcp.json", "{}");
    fs::create_symlink("shared/mcp.json", work / ".mcp.json");
    ASSERT_TRUE(core::block_on(rt, write_project_mcp_json(work, scope())));
    EXPECT_TRUE(fs::is_symlink(work / ".mcp.json"));
    EXPECT_TRUE(nlohmann::json::parse(*core::read_file(work / "shared/mcp.json"))["mcpServers"].contains("velmora"));

    // The folder we make for a file is reached without following a link, even one that stays inside.
    fs::create_directories(work / "elsewhere");
    fs::create_symlink("elsewhere", work / ".cursor");
    const core::Result<void> folder = write_for("cursor");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().full(), (work / ".cursor").string() + " is a link, refused");
    EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
}

}  // namespace
}  // namespace velmora::hooks::mcp
