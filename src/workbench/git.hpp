#pragma once
// The git queries of the workbench and dashboard pages: repository status, file statuses, branches,
// checkout and branch deletion, worktrees, and the repository's pull requests through `gh`. Every run is
// a fresh child in its own session with LC_ALL=C and a time limit; nothing is cached.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::workbench {

// A git or gh run that takes longer is killed with its process group.
inline constexpr std::chrono::seconds kGitTimeLimit{120};
inline constexpr std::chrono::seconds kGhTimeLimit{60};

// ---- Arguments ----

struct GitWorkspaceArgs {
    std::string workspace_path;
};
struct GitCheckoutArgs {
    std::string workspace_path;
    std::string name;
    bool create = false;
    std::optional<std::string> from;
};
struct GitDeleteBranchArgs {
    std::string workspace_path;
    std::string name;
    bool force = false;
};
struct GitAddWorktreeArgs {
    std::string workspace_path;
    std::string name;
    std::string from_ref;
};
struct GitRemoveWorktreeArgs {
    std::string workspace_path;
    std::string path;
    bool force = false;
};

// ---- Results ----

struct GitRepoStatus {
    std::string root;
    std::string current_branch;  // "HEAD" when detached
    bool detached = false;
    bool dirty = false;
};
struct GitFileStatus {
    std::string path;
    std::string status;
    bool operator==(const GitFileStatus&) const = default;
};
struct GitBranch {
    std::string name;
    bool is_current = false;
    bool is_remote = false;
    std::optional<std::string> upstream;
    uint32_t ahead = 0;
    uint32_t behind = 0;
};
struct Worktree {
    std::string path;
    std::optional<std::string> branch;
    std::string head;
    bool is_main = false;
    bool detached = false;
    bool locked = false;
    bool dirty = false;
};
struct PrInfo {
    uint64_t number = 0;
    std::string state;
    std::string url;
    std::string head_branch;
    uint32_t checks_failed = 0;
    uint32_t checks_total = 0;
};

nlohmann::ordered_json to_json(const GitRepoStatus& s);
nlohmann::ordered_json to_json(const GitFileStatus& s);
nlohmann::ordered_json to_json(const GitBranch& b);
nlohmann::ordered_json to_json(const Worktree& w);
nlohmann::ordered_json to_json(const PrInfo& p);

// ---- Pieces ----

// `git -C <workspace> <args...>` with the workspace's own programs off (core/git): standard output (lossy
// UTF-8), or standard error trimmed on a non-zero exit, or "failed to run git: {reason}".
boost::asio::awaitable<core::Result<std::string>> git(std::string workspace, std::vector<std::string> args);
// "workspace_path required" / "workspace_path must be an absolute path".
core::Result<void> validate_workspace(std::string_view workspace);
// "ahead 2, behind 3" → (2, 3); anything unreadable counts 0.
std::pair<uint32_t, uint32_t> parse_ahead_behind(std::string_view track);
// Porcelain v1 lines to entries under `workspace`. `prefix` is the workspace's place below the top level
// ("sub/dir/", as `rev-parse --show-prefix` prints it): git prints paths from the top level.
std::vector<GitFileStatus> parse_file_statuses(std::string_view porcelain, std::string_view workspace,
                                               std::string_view prefix);
std::vector<Worktree> parse_worktree_list(std::string_view porcelain);
core::Result<std::string> sanitize_worktree_name(std::string_view name);
std::vector<PrInfo> parse_pr_list(std::string_view text);

// ---- Command bodies ----

boost::asio::awaitable<core::Result<GitRepoStatus>> git_repo_status(GitWorkspaceArgs args);
boost::asio::awaitable<core::Result<std::vector<GitFileStatus>>> git_file_statuses(GitWorkspaceArgs args);
boost::asio::awaitable<core::Result<std::vector<GitBranch>>> git_list_branches(GitWorkspaceArgs args);
boost::asio::awaitable<core::Result<void>> git_checkout(GitCheckoutArgs args);
boost::asio::awaitable<core::Result<void>> git_delete_branch(GitDeleteBranchArgs args);
boost::asio::awaitable<core::Result<std::vector<Worktree>>> git_list_worktrees(GitWorkspaceArgs args);
boost::asio::awaitable<core::Result<Worktree>> git_add_worktree(GitAddWorktreeArgs args);
boost::asio::awaitable<core::Result<void>> git_remove_worktree(GitRemoveWorktreeArgs args);
// gh missing, failing or unreadable: an empty list.
boost::asio::awaitable<core::Result<std::vector<PrInfo>>> git_list_prs(GitWorkspaceArgs args);

}  // namespace velmora::workbench

VELMORA_DECLARE_READERS(velmora::workbench, GitWorkspaceArgs, GitCheckoutArgs, GitDeleteBranchArgs,
                        GitAddWorktreeArgs, GitRemoveWorktreeArgs)
