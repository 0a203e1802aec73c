#pragma once
// The bodies of the commands that do a step of their own, by the file that holds them; the table
// (table.cpp) names each in its row, beside the rows bound straight to a service (binders.hpp).
#include "commands/dispatcher.hpp"

namespace velmora::commands {

// The answer of a body whose result is nothing.
inline Answer null_answer() { return nlohmann::ordered_json(nullptr); }

}  // namespace velmora::commands

namespace velmora::commands::handlers {

using Body = boost::asio::awaitable<Answer>;

// auth_commands.cpp: the sign-in state.
Body get_auth_status(const Call& c);
Body set_session_token(const Call& c);
Body clear_session_token(const Call& c);
Body get_session_status(const Call& c);

// daemon_commands.cpp: tool discovery and the daemon's registration.
Body scan_runtimes(const Call& c);
Body rescan_runtimes(const Call& c);

// settings_commands.cpp: the server address, the supervisor preferences, the editors.
Body set_server_url(const Call& c);
Body get_supervisor_preferences(const Call& c);
Body update_supervisor_preferences(const Call& c);
Answer ide_detect(const Call& c);
Body ide_open(const Call& c);
Body set_default_ide(const Call& c);
Body get_default_ide(const Call& c);

// cloud_rows.cpp: the daemon's page commands behind a record of their own.
Body terminal_bind_local_path(const Call& c);
Body forget_runtime(const Call& c);

// session_rows.cpp: page events, the stored log of a session and the hook entries.
Body notify_frontend(const Call& c);
Body report_bridge_event(const Call& c);
Body ext_bridge_status(const Call& c);
Body runtime_read_session_log(const Call& c);
Body install_claude_hooks(const Call& c);

// runtime_tool_commands.cpp: per-kind limits, the model suggestion, the attached terminal.
Body runtime_set_concurrency(const Call& c);
Body runtime_suggest_model(const Call& c);
Body runtime_attach_terminal(const Call& c);

// memory_commands.cpp: a session's notepad and a project's memory.
Body runtime_get_notepad(const Call& c);
Body runtime_save_notepad_manual_note(const Call& c);
Body runtime_list_learned_skills(const Call& c);
Body runtime_get_project_memory(const Call& c);

// session_workbench_rows.cpp: terminals and tabs, the folder dialog, the repository policy.
Body pty_spawn(const Call& c);
Body terminal_register_tab(const Call& c);
Body terminal_unregister_tab(const Call& c);
Body terminal_pick_directory(const Call& c);
Body ai_policy_get(const Call& c);
Body ai_policy_save(const Call& c);

}  // namespace velmora::commands::handlers

// Unwraps an expected<T, std::string> inside a body, answering its error text.
#define CMD_TRY(decl, expr) CMD_TRY_IMPL_(decl, expr, VELMORA_CAT(cmd_r_, __LINE__))
#define CMD_TRY_IMPL_(decl, expr, tmp)                                    \
    auto tmp = (expr);                                                    \
    if (!tmp) co_return std::unexpected(std::move(tmp).error());          \
    decl = std::move(*tmp)
#define CMD_TRY_VOID(expr) CMD_TRY_VOID_IMPL_(expr, VELMORA_CAT(cmd_r_, __LINE__))
#define CMD_TRY_VOID_IMPL_(expr, tmp)                                     \
    auto tmp = (expr);                                                    \
    if (!tmp) co_return std::unexpected(std::move(tmp).error())
