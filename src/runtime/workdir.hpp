#pragma once
// Work folders of cloud tasks: a git worktree of the project on a branch of its own, so that several
// tasks of one repository can run at once without editing the same files. Worktree creation is
// serialised per repository through a process-wide table of async locks.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"

namespace velmora::runtime::workdir {

// A task id names a folder, a branch and a tmux session: only the 8-4-4-4-12 UUID text is accepted.
// Error: "invalid session_id: must be a UUID".
core::Result<void> check_task_id(std::string_view task_id);

// The lock of each repository key (a canonical path); entries are created on first use and kept.
std::shared_ptr<core::AsyncMutex> lock_for_repo(const std::filesystem::path& repo_key);
size_t repo_lock_count();

// <root>/.velmora/tasks/<task id>
std::filesystem::path worktree_dir(const std::filesystem::path& root, std::string_view task_id);
// "velmora/" and the first 8 characters of the task id.
std::string branch_for(std::string_view task_id);

struct WorktreeAddOutcome {
    bool success = false;
    std::optional<int32_t> exit_code;
    std::string stderr_text;  // invalid UTF-8 replaced
};

// git -C <repo> worktree add -b <branch> <worktree> HEAD. Error (context "git worktree add") only when
// git cannot be run; a refusal is in the outcome.
boost::asio::awaitable<core::Result<WorktreeAddOutcome>> run_worktree_add(std::filesystem::path repo,
                                                                          std::filesystem::path worktree,
                                                                          std::string branch);

// The folder the task runs in: a fresh worktree, or the project root itself when it is no git work
// tree. A leftover worktree of the same task id is removed first; a branch name already taken is
// retried once with a timestamp suffix.
boost::asio::awaitable<core::Result<std::filesystem::path>> prepare(std::filesystem::path project_root,
                                                                   std::string task_id);

}  // namespace velmora::runtime::workdir
