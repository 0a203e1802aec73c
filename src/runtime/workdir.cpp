/*
 * Gives a task its own git checkout under the project, at .velmora/tasks/ plus the task id, on a
 * branch named after the id. The entry point is prepare: it checks the id, answers the project
 * folder itself when git sees no work tree there, and otherwise clears a leftover checkout and
 * adds a new one. A branch name already in use gets one more attempt with a timestamp appended.
 * The steps from the leftover to the final folder check run under a lock per repository, kept in
 * one table for the whole process.
 */
#include "runtime/workdir.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/git.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::runtime::workdir {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One mutex for each repository path, created on first use. Nothing here erases an entry, so the
// table grows with the number of distinct paths seen.
struct LockTable {
    std::mutex mu;  // held for the look-up only, never across an await
    std::map<fs::path, std::shared_ptr<core::AsyncMutex>> locks;
};

LockTable& repo_locks() {
    static LockTable table;
    return table;
}

// A path that is not valid UTF-8 gives an empty string.
std::string path_text(const fs::path& p) {
    const auto& s = p.native();
    return core::is_valid_utf8(s) ? s : std::string();
}

// git in `repo`, running none of the programs its configuration names.
asio::awaitable<core::Result<core::Command>> git(fs::path repo) {
    fs::path dir(path_text(repo));
    co_return co_await core::git::command_for(std::move(dir));
}

// A git command that cannot be built or run counts as no, just like a failing exit, so prepare
// then falls back to the project folder instead of reporting an error.
asio::awaitable<bool> inside_work_tree(fs::path root) {
    auto made = co_await git(root);
    if (!made) co_return false;
    auto cmd = std::move(*made);
    cmd.args({"rev-parse", "--is-inside-work-tree"});
    auto ex = co_await asio::this_coro::executor;
    core::CaptureOptions opts;
    auto r = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
    co_return r && r->status.success();
}

// A clock set before 1970 gives 0, since a negative count cast to unsigned would become a huge
// number.
uint64_t unix_seconds() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string show_exit(const std::optional<int32_t>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// git makes the last folder by its path: it must still be a folder of its own once git is done.
asio::awaitable<core::Result<fs::path>> checked_out_beneath(const fs::path& root, const fs::path& below) {
    // The lambda refers to the arguments of this coroutine, which stay alive because both it and
    // its caller are suspended until the check is done.
    auto reached = co_await core::run_blocking([&root, &below] { return core::check_dirs_beneath(root, below); });
    if (!reached) co_return std::unexpected(std::move(reached).error().context("task worktree folder"));
    co_return root / below;
}

}  // namespace

// worktree_dir and branch_for put the id into a path and a ref name without checking it, so this
// has to run before them, as it does in prepare.
core::Result<void> check_task_id(std::string_view task_id) {
    // 36 characters that parse are the hyphenated form: no braces, no "urn:uuid:", nothing a path or
    // a ref name could read differently.
    if (task_id.size() != 36 || !core::parse_uuid(task_id)) return core::fail("invalid session_id: must be a UUID");
    return {};
}

// The mutex is shared so that a caller can wait on it after the table's own lock is released.
// Equal keys get the same mutex, but two spellings of one folder do not, which is why prepare
// resolves the path first.
std::shared_ptr<core::AsyncMutex> lock_for_repo(const fs::path& repo_key) {
    auto& t = repo_locks();
    std::lock_guard g(t.mu);
    auto& slot = t.locks[repo_key];
    if (!slot) slot = std::make_shared<core::AsyncMutex>();
    return slot;
}

size_t repo_lock_count() {
    auto& t = repo_locks();
    std::lock_guard g(t.mu);
    return t.locks.size();
}

// With an empty root the result is the relative path, which prepare uses for its checks beneath
// the project.
fs::path worktree_dir(const fs::path& root, std::string_view task_id) {
    return root / ".velmora" / "tasks" / fs::path(std::string(task_id));
}

std::string branch_for(std::string_view task_id) {
    // An id starting 3f2a9c10- gives velmora/3f2a9c10. Ids that share their first eight characters
    // share the name, and prepare's second attempt deals with that.
    return fmt::format("velmora/{}", core::utf8_first_chars(task_id, 8));
}

// An error means git could not be run. A git that ran and refused is a normal outcome with success
// false, because prepare needs its error text to decide on a second attempt.
asio::awaitable<core::Result<WorktreeAddOutcome>> run_worktree_add(fs::path repo, fs::path worktree,
                                                                   std::string branch) {
    auto made = co_await git(repo);
    if (!made) co_return std::unexpected(std::move(made).error().context("git worktree add"));
    auto cmd = std::move(*made);
    // The new branch starts at HEAD, so uncommitted changes in the project are not in the
    // checkout.
    cmd.args({"worktree", "add", "-b"}).arg(std::move(branch)).arg(worktree.string()).arg("HEAD");
    auto ex = co_await asio::this_coro::executor;
    core::CaptureOptions opts;
    auto r = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
    if (!r) co_return std::unexpected(std::move(r).error().context("git worktree add"));
    WorktreeAddOutcome out;
    out.exit_code = r->status.code();
    out.success = r->status.success();
    out.stderr_text = core::utf8_lossy(r->err);
    co_return out;
}

asio::awaitable<core::Result<fs::path>> prepare(fs::path project_root, std::string task_id) {
    VCO_TRY_VOID(check_task_id(task_id));
    if (!co_await inside_work_tree(project_root)) {
        spdlog::debug("workdir::prepare: project is not a git repo; isolation skipped{}{}",
                      core::kv("project", project_root.string()), core::kv("task_id", task_id));
        co_return project_root;
    }

    // A project reached through a symlink and by its real path must get the same lock. If the path
    // cannot be resolved, it is used as given.
    fs::path key = co_await core::run_blocking([&project_root] {
        std::error_code ec;
        auto c = fs::canonical(project_root, ec);
        return ec ? project_root : c;
    });
    auto lock = lock_for_repo(key);
    // Held until the coroutine ends, across the git runs, so two tasks of one repository cannot
    // interleave their removal and add.
    auto guard = co_await lock->lock();

    // The tasks folder is in the workspace, which a sandboxed agent wrote: a link there (to a folder that a
    // program loads everything from) would take the checkout, or the removal of a leftover, elsewhere.
    const fs::path folder = worktree_dir(project_root, task_id);
    const fs::path below = worktree_dir(fs::path(), task_id);
    auto reached = co_await core::run_blocking([&project_root, &below] {
        return core::check_dirs_beneath(project_root, below, true);
    });
    if (!reached) co_return std::unexpected(std::move(reached).error().context("task worktree folder"));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as something in the
    // way.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
        auto made = co_await git(project_root);
        if (made) {
            auto cmd = std::move(*made);
            // --force drops the leftover even with uncommitted work in it. The result is ignored:
            // if the removal fails, the add below meets the folder and its failure is reported.
            cmd.args({"worktree", "remove", "--force"}).arg(folder.string());
            auto ex = co_await asio::this_coro::executor;
            core::CaptureOptions opts;
            (void)co_await core::run_capture(ex, std::move(cmd), std::move(opts));
        }
    }

    const fs::path parent = below.parent_path();
    // Only the parent is made here, because git creates the last folder itself.
    auto made = co_await core::run_blocking([&project_root, &parent] {
        return core::make_dirs_beneath(project_root, parent, 0755);
    });
    if (!made) co_return std::unexpected(std::move(made).error().context("creating worktree parent"));

    const std::string branch = branch_for(task_id);
    VCO_TRY(auto first, co_await run_worktree_add(project_root, folder, branch));
    if (first.success) co_return co_await checked_out_beneath(project_root, below);
    WorktreeAddOutcome last = std::move(first);
    // Removing a worktree leaves its branch behind, so a second run of the same task normally
    // comes here: velmora/3f2a9c10 exists, and the next attempt uses a name like
    // velmora/3f2a9c10-1700000000.
    if (last.stderr_text.find("already exists") != std::string::npos ||
        last.stderr_text.find("already used by worktree") != std::string::npos) {
        std::string retry = fmt::format("{}-{}", branch, unix_seconds());
        spdlog::warn("git worktree add collided on branch name; retrying with timestamp suffix{}{}{}{}",
                     core::kv("project", project_root.string()), core::kv("task_id", task_id),
                     core::kv("branch", branch), core::kv("retry", retry));
        VCO_TRY(auto second, co_await run_worktree_add(project_root, folder, retry));
        if (second.success) co_return co_await checked_out_beneath(project_root, below);
        last = std::move(second);
    }
    // After a second attempt, `last` holds that one's exit code and text, so the first refusal
    // appears only in the warning above.
    co_return core::failf("git worktree add at {} failed (exit {}): {}", folder.string(), show_exit(last.exit_code),
                          last.stderr_text);
}

}  // namespace velmora::runtime::workdir
