/*
 * Builds the launch entry for one stdio MCP server and writes it as JSON, either as a whole file
 * or merged into one the workspace already has. A McpScope carries the ids and the launcher;
 * build_stdio_spec turns it into a command, arguments and environment, and to_value turns that
 * into JSON. The task's file goes through write_mcp_config, which replaces the file, while the
 * project and provider files go through merge_into, which keeps the other entries.
 */
#include "hooks/mcp_config.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "adapters/profile.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/lenient_json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::hooks::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An unset variable and one that is not valid UTF-8 look the same to callers; one set to nothing
// comes back as an empty string.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !core::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

core::Result<void> write_json(const fs::path& path, const nlohmann::json& value) {
    if (auto r = core::write_file_atomic(path, core::json::pretty(value)); !r)
        return std::unexpected(std::move(r).error().context(fmt::format("write {}", path.string())));
    return {};
}

// The largest MCP file we read back: far above any real one.
constexpr size_t kMcpFileLimit = 4 * 1024 * 1024;

// `relative` below the workspace, merged with our server. The workspace is not ours: the file, or a folder on
// the way, may be a link that leads out of it (to the user's own ~/.claude.json, say), and then nothing is
// read or written; nor is a FIFO, a device or an outsized file read.
core::Result<void> merge_into(const fs::path& work_dir, const fs::path& relative, const StdioServerSpec& spec) {
    VTRY(const fs::path path, core::resolve_inside(work_dir, relative));
    // Without a file the root stays an empty object, and the result holds our server alone.
    nlohmann::json root = nlohmann::json::object();
    std::error_code ec;
    // Asks about the link itself, not its target, so a dangling link is not taken for a missing
    // file.
    if (fs::exists(fs::symlink_status(path, ec))) {
        auto text = core::read_file_bounded(path, kMcpFileLimit);
        if (!text) return std::unexpected(std::move(text).error().context(fmt::format("reading {}", path.string())));
        auto parsed = core::lenient::parse(*text, path.string());
        if (!parsed) return std::unexpected(std::move(parsed).error().context(fmt::format("reading {}", path.string())));
        if (!parsed->is_object()) return core::failf("{} is not a JSON object; left unchanged", path.string());
        auto servers = parsed->find("mcpServers");
        if (servers != parsed->end() && !servers->is_object())
            return core::failf("\"mcpServers\" in {} is not an object; left unchanged", path.string());
        // Reached only after the checks above have passed: each refusal returns before anything is
        // written.
        root = std::move(*parsed);
    }
    // Creates "mcpServers" when it is missing and replaces our entry as a whole: a file with
    // server "a" ends up with "a" and "velmora", and a second run still gives those two.
    root["mcpServers"][kServerKey] = to_value(spec);
    // Its folder (".cursor") is made, or reached, without following a link.
    VTRY_VOID(core::make_dirs_beneath(work_dir, relative.parent_path()));
    return write_json(path, root);
}

}  // namespace

McpScope McpScope::from_context(std::string user_id, std::string project_id, std::string task_id,
                                std::optional<std::string> issue_id, std::optional<std::string> mode_id) {
    McpScope s{std::move(user_id), std::move(project_id), std::move(task_id), {}, {}, std::move(issue_id),
               std::move(mode_id)};
    if (auto dir = env_text("VELMORA_BACKEND_DIR"))
        s.backend_dir = *dir;
    else
        s.backend_dir = fs::path(env_text("HOME").value_or(".")) / "workspaces/velmora/backend";
    if (auto l = env_text("VELMORA_MCP_LAUNCHER"))
        s.launcher = *l;
    else
        s.launcher = core::find_executable("uv") ? "uv" : "python3";
    return s;
}

nlohmann::json to_value(const StdioServerSpec& spec) {
    nlohmann::json j = {{"command", spec.command}, {"args", spec.args}, {"env", spec.env}};
    if (spec.cwd) j["cwd"] = *spec.cwd;
    return j;
}

// Launcher "uv" gives "uv run --no-sync python -m app.mcp"; any other text is taken as the
// interpreter itself, so "python3" gives "python3 -m app.mcp".
StdioServerSpec build_stdio_spec(const McpScope& scope) {
    StdioServerSpec spec;
    if (scope.launcher == "uv") {
        spec.command = "uv";
        spec.args = {"run", "--no-sync", "python"};
    } else {
        spec.command = scope.launcher;
    }
    spec.args.insert(spec.args.end(), {"-m", "app.mcp"});
    spec.env["VELMORA_MCP_PROJECT_ID"] = scope.project_id;
    // An empty user or task id gets no variable at all, which is how write_project_mcp_json drops
    // the task by clearing it. The issue and mode ids go by whether they are set, not by their
    // text.
    if (!scope.user_id.empty()) spec.env["VELMORA_MCP_USER_ID"] = scope.user_id;
    if (!scope.task_id.empty()) spec.env["VELMORA_MCP_TASK_ID"] = scope.task_id;
    if (scope.issue_id) spec.env["VELMORA_MCP_ISSUE_ID"] = *scope.issue_id;
    if (scope.mode_id) spec.env["VELMORA_MCP_MODE_ID"] = *scope.mode_id;
    spec.cwd = core::utf8_lossy(scope.backend_dir.string());
    return spec;
}

asio::awaitable<core::Result<void>> write_mcp_config(fs::path path, StdioServerSpec spec) {
    // The lambda may capture by reference because path and spec are by-value parameters: they live
    // in the coroutine frame, which waits here until the work is done.
    co_return co_await core::run_blocking([&]() -> core::Result<void> {
        if (path.has_parent_path())
            if (auto r = core::create_dirs(path.parent_path()); !r)
                return std::unexpected(
                    std::move(r).error().context(fmt::format("create_dir_all {}", path.parent_path().string())));
        const nlohmann::json root = {{"mcpServers", {{kServerKey, to_value(spec)}}}};
        return write_json(path, root);
    });
}

asio::awaitable<core::Result<fs::path>> write_task_scope_config(McpScope scope) {
    auto home = env_text("HOME");
    if (!home) co_return core::fail("HOME not set");
    // The id becomes a folder name: only a UUID may.
    if (!core::parse_uuid(scope.task_id)) co_return core::failf("invalid task id: must be a UUID");
    const fs::path path = fs::path(*home) / ".velmora/tasks" / scope.task_id / "mcp.json";
    StdioServerSpec spec = build_stdio_spec(scope);
    fs::path target = path;
    if (auto r = co_await write_mcp_config(std::move(target), std::move(spec)); !r)
        co_return std::unexpected(std::move(r).error());
    co_return path;
}

asio::awaitable<core::Result<void>> write_project_mcp_json(fs::path work_dir, McpScope scope) {
    // With these three gone, build_stdio_spec leaves out their variables, so the project's file is
    // not tied to one task.
    scope.task_id.clear();
    scope.issue_id.reset();
    scope.mode_id.reset();
    const StdioServerSpec spec = build_stdio_spec(scope);
    const fs::path relative = ".mcp.json";
    co_return co_await core::run_blocking([&] { return merge_into(work_dir, relative, spec); });
}

asio::awaitable<core::Result<std::optional<fs::path>>> write_provider_discovery_config(std::string provider,
                                                                                       fs::path work_dir,
                                                                                       McpScope scope) {
    const auto* profile = adapters::find_profile(provider);
    // An unknown provider, or one without such a file, is a success with no path, and nothing is
    // written.
    if (!profile || !profile->mcp_discovery_file) co_return std::optional<fs::path>{};
    const StdioServerSpec spec = build_stdio_spec(scope);
    const fs::path relative(*profile->mcp_discovery_file);
    auto r = co_await core::run_blocking([&] { return merge_into(work_dir, relative, spec); });
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::optional<fs::path>(work_dir / relative);
}

}  // namespace velmora::hooks::mcp
