#pragma once
// MCP configuration for a cloud task's agent tool: one stdio server "velmora" (the service backend's
// "app.mcp" module) written into the task's own file, the project's ".mcp.json" and, for Cursor,
// ".cursor/mcp.json". The user's files are merged, never replaced, and written atomically; one that
// does not read as a JSON object is left as it is. A workspace file that is not a regular file of at most
// 4 MiB, or that resolves outside the work directory (a link, or a link on the way), is neither read nor
// written: the call fails and says why.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace velmora::hooks::mcp {

inline constexpr const char* kServerKey = "velmora";

struct McpScope {
    std::string user_id;
    std::string project_id;
    std::string task_id;
    std::filesystem::path backend_dir;
    std::string launcher;
    std::optional<std::string> issue_id;
    std::optional<std::string> mode_id;

    // Backend folder from VELMORA_BACKEND_DIR (else $HOME/workspaces/velmora/backend), launcher from
    // VELMORA_MCP_LAUNCHER (else "uv" when on PATH, else "python3").
    static McpScope from_context(std::string user_id, std::string project_id, std::string task_id,
                                 std::optional<std::string> issue_id, std::optional<std::string> mode_id);
};

struct StdioServerSpec {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> cwd;
};

nlohmann::json to_value(const StdioServerSpec& spec);

StdioServerSpec build_stdio_spec(const McpScope& scope);

// A file that holds exactly this one server.
boost::asio::awaitable<core::Result<void>> write_mcp_config(std::filesystem::path path, StdioServerSpec spec);

// $HOME/.velmora/tasks/<task id>/mcp.json; the task id must be a UUID.
boost::asio::awaitable<core::Result<std::filesystem::path>> write_task_scope_config(McpScope scope);

// Merges the project-level server (only the project and user ids) into <work dir>/.mcp.json.
boost::asio::awaitable<core::Result<void>> write_project_mcp_json(std::filesystem::path work_dir, McpScope scope);

// For a provider with an MCP file of its own (Cursor's <work dir>/.cursor/mcp.json): merges the full server
// into it and answers its path; nothing for other providers.
boost::asio::awaitable<core::Result<std::optional<std::filesystem::path>>> write_provider_discovery_config(
    std::string provider, std::filesystem::path work_dir, McpScope scope);

}  // namespace velmora::hooks::mcp
