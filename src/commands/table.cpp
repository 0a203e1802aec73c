// The command table: every page command's row, in registration order. A row names the command and its
// handler: a body of ours where a step of ours stands between the page and the service, else the service
// method itself, bound with the argument record (or key) it is called with.
#include "commands/binders.hpp"
#include "commands/groups.hpp"
#include "commands/records.hpp"
#include "commands/session_commands.hpp"
#include "policy/hook_policy.hpp"
#include "workbench/explorer.hpp"
#include "workbench/git.hpp"
#include "workbench/layout.hpp"
#include "workbench/pty.hpp"

namespace velmora::commands {

// Builds a new table on each call and hands it back by value. What a binder needs stands in its
// template arguments: the service method, chain or outer where the row names one, then field
// pointers or a key such as "filter". A row therefore captures nothing at run time, and a misspelt
// field or method stops the build, while a misspelt command name or key is just another string and
// compiles. The aliases are local, so wb, pc and Manager mean nothing outside this function; the
// manager binders take members of CustomRuntimes as well as of Manager.
CommandTable build_table() {
    using namespace binders;
    using Manager = runtime::RuntimeManager;
    using runtime::CustomRuntimes;
    namespace wb = velmora::workbench;
    namespace pc = velmora::daemon::page_commands;
    // The first string of a row is the name the page uses, so renaming a C++ function leaves it
    // alone, and changing the string breaks callers. Field pointers stand in the order of the
    // method's parameters: runtime_send_input passes session_id, then text. Neighbouring rows can
    // differ on purpose, so check the binder before copying one: show_online_window and
    // show_supervisor_window use the after_state form while focus_main_window does not,
    // fs_reveal_in_finder uses call_with among fs_ rows that use blocking_with, and
    // runtime_create_session takes chain where resume and retry take outer.
    return CommandTable({
        {"scan_runtimes", handlers::scan_runtimes},
        {"get_auth_status", handlers::get_auth_status},
        {"set_session_token", handlers::set_session_token},
        {"clear_session_token", handlers::clear_session_token},
        {"get_session_status", handlers::get_session_status},
        {"forget_runtime", handlers::forget_runtime},
        {"rescan_runtimes", handlers::rescan_runtimes},
        {"set_server_url", handlers::set_server_url},
        {"start_daemon", daemon_call<&DaemonPort::start>},
        {"stop_daemon", daemon_call<&DaemonPort::stop>},
        {"get_daemon_status", daemon_call<&DaemonPort::status>},
        {"get_desktop_bootstrap", cloud_call<pc::get_desktop_bootstrap>},
        {"get_supervisor_preferences", handlers::get_supervisor_preferences},
        {"update_supervisor_preferences", handlers::update_supervisor_preferences},
        {"check_for_updates", update_call<updates::check_for_updates>},
        {"install_update", update_call<updates::install_update>},
        {"focus_main_window", window_call<&WindowPort::focus_main>},
        {"show_online_window", window_call_after_state<&WindowPort::show_online>},
        {"show_supervisor_window", window_call_after_state<&WindowPort::show_supervisor>},
        {"open_terminal_window", window_call<&WindowPort::open_terminal>},
        {"notify_frontend", handlers::notify_frontend},
        {"report_bridge_event", handlers::report_bridge_event},
        {"runtime_list", manager_call<&Manager::list, outer>},
        {"runtime_create_session", manager_start<&Manager::start_session, chain, &RuntimeCreateSessionPayload::args>},
        {"run_skill", manager_start_body<run_skill, outer, "payload">},
        {"ext_bridge_status", handlers::ext_bridge_status},
        {"runtime_stop_session", manager_call<&Manager::stop_session, chain, &RuntimeStopArgs::session_id>},
        {"runtime_send_input",
         manager_call<&Manager::send_input, chain, &RuntimeSendInputArgs::session_id, &RuntimeSendInputArgs::text>},
        {"runtime_resolve_approval",
         manager_call<&Manager::resolve_approval, outer, &RuntimeResolveApprovalArgs::session_id,
                      &RuntimeResolveApprovalArgs::request_id, &RuntimeResolveApprovalArgs::option_id>},
        {"runtime_resolve_elicitation",
         manager_call<&Manager::resolve_elicitation, outer, &RuntimeResolveElicitationArgs::session_id,
                      &RuntimeResolveElicitationArgs::request_id, &RuntimeResolveElicitationArgs::value>},
        {"runtime_list_sessions", manager_value<&Manager::list_sessions, outer, "filter">},
        {"runtime_get_session", manager_body<runtime_get_session, outer>},
        {"runtime_read_session_log", handlers::runtime_read_session_log},
        {"terminal_list_workspaces", cloud_call<pc::terminal_list_workspaces>},
        {"terminal_bind_local_path", handlers::terminal_bind_local_path},
        {"terminal_workbench_load", blocking<wb::terminal_workbench_load, chain>},
        {"set_notification_preferences", cloud_call<pc::set_notification_preferences, "tier2Minutes">},
        {"ide_detect", handlers::ide_detect},
        {"ide_open", handlers::ide_open},
        {"set_default_ide", handlers::set_default_ide},
        {"get_default_ide", handlers::get_default_ide},
        {"terminal_workbench_save", blocking_with<wb::terminal_workbench_save, chain, "workbench">},
        {"terminal_pick_directory", handlers::terminal_pick_directory},
        {"terminal_register_tab", handlers::terminal_register_tab},
        {"terminal_unregister_tab", handlers::terminal_unregister_tab},
        {"runtime_save_custom_runtime", manager_value<&CustomRuntimes::save, outer, "config">},
        {"runtime_delete_custom_runtime", manager_call<&CustomRuntimes::remove, outer, &RuntimeDeleteCustomArgs::kind>},
        {"runtime_list_custom_runtimes", manager_call<&CustomRuntimes::list, outer>},
        {"runtime_resume_session", manager_start<&Manager::resume_session, outer, &RuntimeResumeSessionArgs::session_id,
                                                       &RuntimeResumeSessionArgs::prompt_override>},
        {"runtime_retry_session", manager_start<&Manager::retry_session, outer, &RuntimeRetrySessionArgs::session_id>},
        {"runtime_set_concurrency", handlers::runtime_set_concurrency},
        {"runtime_suggest_model", handlers::runtime_suggest_model},
        {"runtime_get_notepad", handlers::runtime_get_notepad},
        {"runtime_save_notepad_manual_note", handlers::runtime_save_notepad_manual_note},
        {"runtime_list_learned_skills", handlers::runtime_list_learned_skills},
        {"runtime_get_project_memory", handlers::runtime_get_project_memory},
        {"runtime_attach_terminal", handlers::runtime_attach_terminal},
        {"git_repo_status", call_with<wb::git_repo_status, chain>},
        {"git_file_statuses", call_with<wb::git_file_statuses, chain>},
        {"git_list_branches", call_with<wb::git_list_branches, chain>},
        {"git_checkout", call_with<wb::git_checkout, chain>},
        {"git_delete_branch", call_with<wb::git_delete_branch, chain>},
        {"git_list_worktrees", call_with<wb::git_list_worktrees, chain>},
        {"git_add_worktree", call_with<wb::git_add_worktree, chain>},
        {"git_remove_worktree", call_with<wb::git_remove_worktree, chain>},
        {"git_list_prs", call_with<wb::git_list_prs, chain>},
        {"install_claude_hooks", handlers::install_claude_hooks},
        {"uninstall_claude_hooks", call_without_args<uninstall_claude_hooks, chain>},
        {"claude_permissions_get", blocking<claude_permissions_get, outer>},
        {"claude_permissions_save", blocking_with<claude_permissions_save, outer, "permissions">},
        {"hook_policy_get", blocking<policy::hook_policy::load, outer>},
        {"hook_policy_save", blocking_with<policy::hook_policy::save, outer, "config">},
        {"ai_policy_get", handlers::ai_policy_get},
        {"ai_policy_save", handlers::ai_policy_save},
        {"list_project_memory", cloud_call<pc::list_project_memory, "projectId">},
        {"pty_spawn", handlers::pty_spawn},
        {"pty_write", pty_call<wb::pty_write>},
        {"pty_resize", pty_call<wb::pty_resize>},
        {"pty_kill", pty_call<wb::pty_kill>},
        {"fs_read_dir", blocking_with<wb::fs_read_dir, chain>},
        {"fs_read_file", blocking_with<wb::fs_read_file, chain>},
        {"fs_write_file", blocking_with<wb::fs_write_file, chain>},
        {"fs_create_entry", blocking_with<wb::fs_create_entry, chain>},
        {"fs_rename_entry", blocking_with<wb::fs_rename_entry, chain>},
        {"fs_delete_entry", blocking_with<wb::fs_delete_entry, chain>},
        {"fs_reveal_in_finder", call_with<wb::fs_reveal_in_finder, chain>},
    });
}

}  // namespace velmora::commands
