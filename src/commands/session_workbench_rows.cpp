// The rows of the commands whose work is the terminal workbench's: git queries, pseudo-terminals, tabs, the
// layout file, the policy files and the file explorer. File work runs on the blocking pool.
#include "commands/dispatcher.hpp"
#include "commands/groups.hpp"
#include "commands/session_commands.hpp"
#include "commands/session_groups.hpp"
#include "core/async_runtime.hpp"
#include "workbench/ai_policy.hpp"
#include "workbench/explorer.hpp"
#include "workbench/git.hpp"
#include "workbench/hook_policy.hpp"
#include "workbench/layout.hpp"
#include "workbench/pty.hpp"
#include "workbench/registry.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
namespace wb = velmora::workbench;

namespace {

using Format = std::string (*)(const core::Error&);

Answer done(const core::Result<void>& r, Format format = chain) {
    if (!r) return std::unexpected(format(r.error()));
    return null_answer();
}

template <class T>
Answer value(const core::Result<T>& r, Format format = chain) {
    if (!r) return std::unexpected(format(r.error()));
    return to_json(*r);
}

template <class T>
Answer list(const core::Result<std::vector<T>>& r, Format format = chain) {
    if (!r) return std::unexpected(format(r.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& x : *r) out.push_back(to_json(x));
    return out;
}

// ---- Git ----

template <class Args, class R, asio::awaitable<core::Result<R>> (*Body)(Args)>
asio::awaitable<Answer> git_row(const Call& c) {
    CMD_TRY(auto args, c.arg<Args>("args"));
    auto r = co_await Body(std::move(args));
    if constexpr (std::is_void_v<R>) co_return done(r);
    else if constexpr (requires { typename R::value_type; }) co_return list(r);
    else co_return value(r);
}

// ---- Pseudo-terminals and tabs ----

asio::awaitable<Answer> pty_spawn_row(const Call& c) {
    CMD_TRY(auto pty, c.state("manager", c.ctx().pty));
    CMD_TRY(auto args, c.arg<wb::PtySpawnArgs>("args"));
    co_return value(wb::pty_spawn(*pty, c.ctx().app, args));
}

template <class Args, core::Result<void> (*Body)(wb::PtyManager&, const Args&)>
asio::awaitable<Answer> pty_row(const Call& c) {
    CMD_TRY(auto pty, c.state("manager", c.ctx().pty));
    CMD_TRY(auto args, c.arg<Args>("args"));
    co_return done(Body(*pty, args));
}

asio::awaitable<Answer> register_tab_row(const Call& c) {
    CMD_TRY(auto registry, c.state("registry", c.ctx().workbench));
    CMD_TRY(auto args, c.arg<wb::RegisterTabArgs>("args"));
    registry->register_tab(args.cwd, wb::TabEntry{args.window_id, args.pty_id, args.project_id, args.auto_});
    co_return null_answer();
}

asio::awaitable<Answer> unregister_tab_row(const Call& c) {
    CMD_TRY(auto registry, c.state("registry", c.ctx().workbench));
    CMD_TRY(auto args, c.arg<wb::UnregisterTabArgs>("args"));
    registry->unregister_window(args.window_id);
    co_return null_answer();
}

// ---- Layout and policies ----

asio::awaitable<Answer> workbench_load_row(const Call&) {
    // The whole chain: the JSON reader's line and column sit beneath "parsing {path}".
    auto r = co_await core::run_blocking([] { return wb::terminal_workbench_load(); });
    co_return value(r);
}

asio::awaitable<Answer> workbench_save_row(const Call& c) {
    CMD_TRY(auto state, c.arg<wb::WorkbenchState>("workbench"));
    auto r = co_await core::run_blocking([&] { return wb::terminal_workbench_save(state); });
    co_return done(r);
}

asio::awaitable<Answer> pick_directory_row(const Call& c) {
    auto r = co_await wb::terminal_pick_directory(c.ctx().folder_picker.get());
    if (!r) co_return std::unexpected(chain(r.error()));
    co_return *r ? nlohmann::ordered_json(**r) : nlohmann::ordered_json(nullptr);
}

asio::awaitable<Answer> hook_policy_get_row(const Call&) {
    // The policy commands answer the outermost line alone ("parsing {path}").
    auto r = co_await core::run_blocking([] { return wb::hook_policy::load(); });
    co_return value(r, outer);
}

asio::awaitable<Answer> hook_policy_save_row(const Call& c) {
    CMD_TRY(auto config, c.arg<wb::HookPolicyConfig>("config"));
    auto r = co_await core::run_blocking([&] { return wb::hook_policy::save(config); });
    co_return done(r, outer);
}

asio::awaitable<Answer> ai_policy_get_row(const Call& c) {
    CMD_TRY(auto repo, c.arg<std::string>("repoPath"));
    auto r = co_await core::run_blocking([&] { return wb::ai_policy::load(repo); });
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return *r ? to_json(**r) : nlohmann::ordered_json(nullptr);
}

asio::awaitable<Answer> ai_policy_save_row(const Call& c) {
    CMD_TRY(auto repo, c.arg<std::string>("repoPath"));
    CMD_TRY(auto config, c.arg<wb::AiPolicyConfig>("config"));
    auto r = co_await core::run_blocking([&] { return wb::ai_policy::save(repo, config); });
    co_return done(r, outer);
}

// ---- Files ----

asio::awaitable<Answer> fs_read_dir_row(const Call& c) {
    CMD_TRY(auto args, c.arg<wb::FsPathArgs>("args"));
    auto r = co_await core::run_blocking([&] { return wb::fs_read_dir(args); });
    co_return list(r);
}

asio::awaitable<Answer> fs_read_file_row(const Call& c) {
    CMD_TRY(auto args, c.arg<wb::FsPathArgs>("args"));
    auto r = co_await core::run_blocking([&] { return wb::fs_read_file(args); });
    if (!r) co_return std::unexpected(chain(r.error()));
    co_return nlohmann::ordered_json(std::move(*r));
}

template <class Args, core::Result<void> (*Body)(const Args&)>
asio::awaitable<Answer> fs_row(const Call& c) {
    CMD_TRY(auto args, c.arg<Args>("args"));
    auto r = co_await core::run_blocking([&] { return Body(args); });
    co_return done(r);
}

asio::awaitable<Answer> fs_reveal_row(const Call& c) {
    CMD_TRY(auto args, c.arg<wb::FsPathArgs>("args"));
    auto r = co_await wb::fs_reveal_in_finder(std::move(args));
    co_return done(r);
}

}  // namespace

void register_workbench_commands(CommandTable& t) {
    t.add("git_repo_status", git_row<wb::GitWorkspaceArgs, wb::GitRepoStatus, wb::git_repo_status>);
    t.add("git_file_statuses",
          git_row<wb::GitWorkspaceArgs, std::vector<wb::GitFileStatus>, wb::git_file_statuses>);
    t.add("git_list_branches", git_row<wb::GitWorkspaceArgs, std::vector<wb::GitBranch>, wb::git_list_branches>);
    t.add("git_checkout", git_row<wb::GitCheckoutArgs, void, wb::git_checkout>);
    t.add("git_delete_branch", git_row<wb::GitDeleteBranchArgs, void, wb::git_delete_branch>);
    t.add("git_list_worktrees", git_row<wb::GitWorkspaceArgs, std::vector<wb::Worktree>, wb::git_list_worktrees>);
    t.add("git_add_worktree", git_row<wb::GitAddWorktreeArgs, wb::Worktree, wb::git_add_worktree>);
    t.add("git_remove_worktree", git_row<wb::GitRemoveWorktreeArgs, void, wb::git_remove_worktree>);
    t.add("git_list_prs", git_row<wb::GitWorkspaceArgs, std::vector<wb::PrInfo>, wb::git_list_prs>);

    t.add("pty_spawn", pty_spawn_row);
    t.add("pty_write", pty_row<wb::PtyWriteArgs, wb::pty_write>);
    t.add("pty_resize", pty_row<wb::PtyResizeArgs, wb::pty_resize>);
    t.add("pty_kill", pty_row<wb::PtyKillArgs, wb::pty_kill>);
    t.add("terminal_register_tab", register_tab_row);
    t.add("terminal_unregister_tab", unregister_tab_row);

    t.add("terminal_workbench_load", workbench_load_row);
    t.add("terminal_workbench_save", workbench_save_row);
    t.add("terminal_pick_directory", pick_directory_row);
    t.add("hook_policy_get", hook_policy_get_row);
    t.add("hook_policy_save", hook_policy_save_row);
    t.add("ai_policy_get", ai_policy_get_row);
    t.add("ai_policy_save", ai_policy_save_row);

    t.add("fs_read_dir", fs_read_dir_row);
    t.add("fs_read_file", fs_read_file_row);
    t.add("fs_write_file", fs_row<wb::FsWriteFileArgs, wb::fs_write_file>);
    t.add("fs_create_entry", fs_row<wb::FsCreateEntryArgs, wb::fs_create_entry>);
    t.add("fs_rename_entry", fs_row<wb::FsRenameEntryArgs, wb::fs_rename_entry>);
    t.add("fs_delete_entry", fs_row<wb::FsDeleteEntryArgs, wb::fs_delete_entry>);
    t.add("fs_reveal_in_finder", fs_reveal_row);
}

}  // namespace velmora::commands
