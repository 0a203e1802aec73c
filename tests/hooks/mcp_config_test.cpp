#include "hooks/mcp_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/async.hpp"
#include "core/files.hpp"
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

}  // namespace
}  // namespace velmora::hooks::mcp
