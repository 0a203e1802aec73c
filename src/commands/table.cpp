// The command names in registration order, and the table built from every group.
#include "commands/dispatcher.hpp"
#include "commands/groups.hpp"
#include "commands/session_groups.hpp"

namespace velmora::commands {

const std::array<CommandName, 86> kCommandNames = {{
    {"scan_runtimes"},
    {"get_auth_status"},
    {"set_session_token"},
    {"clear_session_token"},
    {"get_session_status"},
    {"forget_runtime"},
    {"rescan_runtimes"},
    {"set_server_url"},
    {"start_daemon"},
    {"stop_daemon"},
    {"get_daemon_status"},
    {"get_desktop_bootstrap"},
    {"get_supervisor_preferences"},
    {"update_supervisor_preferences"},
    {"check_for_updates"},
    {"install_update"},
    {"focus_main_window"},
    {"show_online_window"},
    {"show_supervisor_window"},
    {"open_terminal_window"},
    {"notify_frontend"},
    {"report_bridge_event"},
    {"runtime_list"},
    {"runtime_create_session"},
    {"run_skill"},
    {"ext_bridge_status"},
    {"runtime_stop_session"},
    {"runtime_send_input"},
    {"runtime_resolve_approval"},
    {"runtime_resolve_elicitation"},
    {"runtime_list_sessions"},
    {"runtime_get_session"},
    {"runtime_read_session_log"},
    {"terminal_list_workspaces"},
    {"terminal_bind_local_path"},
    {"terminal_workbench_load"},
    {"set_notification_preferences"},
    {"ide_detect", true},
    {"ide_open"},
    {"set_default_ide"},
    {"get_default_ide"},
    {"terminal_workbench_save"},
    {"terminal_pick_directory"},
    {"terminal_register_tab"},
    {"terminal_unregister_tab"},
    {"runtime_save_custom_runtime"},
    {"runtime_delete_custom_runtime"},
    {"runtime_list_custom_runtimes"},
    {"runtime_resume_session"},
    {"runtime_retry_session"},
    {"runtime_set_concurrency"},
    {"runtime_suggest_model"},
    {"runtime_get_notepad"},
    {"runtime_save_notepad_manual_note"},
    {"runtime_list_learned_skills"},
    {"runtime_get_project_memory"},
    {"runtime_attach_terminal"},
    {"git_repo_status"},
    {"git_file_statuses"},
    {"git_list_branches"},
    {"git_checkout"},
    {"git_delete_branch"},
    {"git_list_worktrees"},
    {"git_add_worktree"},
    {"git_remove_worktree"},
    {"git_list_prs"},
    {"install_claude_hooks"},
    {"uninstall_claude_hooks"},
    {"claude_permissions_get"},
    {"claude_permissions_save"},
    {"hook_policy_get"},
    {"hook_policy_save"},
    {"ai_policy_get"},
    {"ai_policy_save"},
    {"list_project_memory"},
    {"pty_spawn"},
    {"pty_write"},
    {"pty_resize"},
    {"pty_kill"},
    {"fs_read_dir"},
    {"fs_read_file"},
    {"fs_write_file"},
    {"fs_create_entry"},
    {"fs_rename_entry"},
    {"fs_delete_entry"},
    {"fs_reveal_in_finder"},
}};

CommandTable build_table() {
    CommandTable t;
    register_auth_commands(t);
    register_daemon_commands(t);
    register_memory_commands(t);
    register_custom_runtime_commands(t);
    register_runtime_tool_commands(t);
    register_update_commands(t);
    register_settings_commands(t);
    register_window_commands(t);
    register_cloud_commands(t);
    register_session_commands(t);
    register_page_event_commands(t);
    register_claude_commands(t);
    register_workbench_commands(t);
    return t;
}

}  // namespace velmora::commands
