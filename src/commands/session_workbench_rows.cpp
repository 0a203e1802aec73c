// The workbench commands that do a step of their own: a terminal started with the application handle, the
// tabs' registry, the folder dialog and the repository policy. The git queries, the other terminal
// operations, the layout and hook policy files and the file explorer are bound to their service in the table.
#include "commands/binders.hpp"
#include "commands/groups.hpp"
#include "core/async_runtime.hpp"
#include "policy/ai_policy.hpp"
#include "policy/registry.hpp"
#include "workbench/layout.hpp"
#include "workbench/pty.hpp"

namespace velmora::commands::handlers {

namespace asio = boost::asio;
namespace wb = velmora::workbench;

asio::awaitable<Answer> pty_spawn(const Call& c) {
    CMD_TRY(auto pty, binders::UsesTerminals::of(c));
    CMD_TRY(auto args, c.arg<wb::PtySpawnArgs>("args"));
    co_return binders::answer(wb::pty_spawn(*pty, c.ctx().app, args), chain);
}

asio::awaitable<Answer> terminal_register_tab(const Call& c) {
    CMD_TRY(auto registry, binders::UsesRegistry::of(c));
    CMD_TRY(auto args, c.arg<policy::RegisterTabArgs>("args"));
    registry->register_tab(args.cwd, policy::TabEntry{args.window_id, args.pty_id, args.project_id, args.auto_});
    co_return null_answer();
}

asio::awaitable<Answer> terminal_unregister_tab(const Call& c) {
    CMD_TRY(auto registry, binders::UsesRegistry::of(c));
    CMD_TRY(auto args, c.arg<policy::UnregisterTabArgs>("args"));
    registry->unregister_window(args.window_id);
    co_return null_answer();
}

asio::awaitable<Answer> terminal_pick_directory(const Call& c) {
    auto r = co_await wb::terminal_pick_directory(c.ctx().folder_picker.get());
    co_return binders::answer(std::move(r), chain);
}

asio::awaitable<Answer> ai_policy_get(const Call& c) {
    CMD_TRY(auto repo, c.arg<std::string>("repoPath"));
    auto r = co_await core::run_blocking([&] { return policy::ai_policy::load(repo); });
    co_return binders::answer(std::move(r), outer);
}

asio::awaitable<Answer> ai_policy_save(const Call& c) {
    CMD_TRY(auto repo, c.arg<std::string>("repoPath"));
    CMD_TRY(auto config, c.arg<policy::AiPolicyConfig>("config"));
    auto r = co_await core::run_blocking([&] { return policy::ai_policy::save(repo, config); });
    co_return binders::answer(std::move(r), outer);
}

}  // namespace velmora::commands::handlers
