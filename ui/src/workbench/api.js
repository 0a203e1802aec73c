// Every native command the workbench page calls, one function each. The commands differ in how they take their
// arguments (most read one record under "args", some read top-level keys of their own), so the components call
// these and never name a command or build its arguments themselves. Each resolves with the command's answer as
// it stands and rejects with its error message, a string (../ipc.js).
import { invoke } from '../ipc.js';
import { encodeBase64Utf8 } from './logic.js';

// ---- Pseudo-terminals ----

/** @param {string} cwd @returns {Promise<{pty_id: string}>} */
export const ptySpawn = (cwd) => invoke('pty_spawn', { args: { cwd } });

/** Sends `text` as typed: its UTF-8 bytes in standard base64. @param {string} ptyId @param {string} text */
export const ptyWrite = (ptyId, text) => invoke('pty_write', { args: { pty_id: ptyId, data: encodeBase64Utf8(text) } });

/** @param {string} ptyId @param {number} rows @param {number} cols */
export const ptyResize = (ptyId, rows, cols) => invoke('pty_resize', { args: { pty_id: ptyId, rows, cols } });

/** @param {string} ptyId */
export const ptyKill = (ptyId) => invoke('pty_kill', { args: { pty_id: ptyId } });

/**
 * A tab with its resolved mode, for the hook gate to find by folder.
 * @param {{windowId: string, ptyId: string, cwd: string, auto: 'auto' | 'manual', projectId: string | null}} tab
 */
export const terminalRegisterTab = ({ windowId, ptyId, cwd, auto, projectId }) =>
  invoke('terminal_register_tab', { args: { window_id: windowId, pty_id: ptyId, cwd, auto, project_id: projectId } });

/** @param {string} windowId */
export const terminalUnregisterTab = (windowId) => invoke('terminal_unregister_tab', { args: { window_id: windowId } });

// ---- The layout, the sidebar's projects and folders ----

/** @returns {Promise<object | null>} the stored layout */
export const terminalWorkbenchLoad = () => invoke('terminal_workbench_load');

/** @param {object} workbench the whole layout */
export const terminalWorkbenchSave = (workbench) => invoke('terminal_workbench_save', { workbench });

/** @returns {Promise<Array<{project_id: string, name: string, root_path: string | null, repos: Array<object>}>>} */
export const terminalListWorkspaces = () => invoke('terminal_list_workspaces');

/** @returns {Promise<string | null>} the folder chosen, or null */
export const terminalPickDirectory = () => invoke('terminal_pick_directory');

/**
 * @param {string} projectId @param {string | null} rootPath
 * @param {Array<{name: string, path: string, is_primary: boolean}>} repos
 */
export const terminalBindLocalPath = (projectId, rootPath, repos) =>
  invoke('terminal_bind_local_path', { args: { project_id: projectId, root_path: rootPath, repos } });

// ---- Editors ----

/** @returns {Promise<Array<{id: string, display_name: string}>>} */
export const ideDetect = () => invoke('ide_detect');

/** @returns {Promise<string | null>} */
export const getDefaultIde = () => invoke('get_default_ide');

/** @param {string | null} ideId */
export const setDefaultIde = (ideId) => invoke('set_default_ide', { ideId });

/** @param {string} ideId @param {string} path */
export const ideOpen = (ideId, path) => invoke('ide_open', { ideId, path });

// ---- Git ----

/** @param {string} workspacePath @returns {Promise<{current_branch: string, dirty: boolean}>} */
export const gitRepoStatus = (workspacePath) => invoke('git_repo_status', { args: { workspace_path: workspacePath } });

/** @param {string} workspacePath @returns {Promise<Array<{path: string, status: string}>>} */
export const gitFileStatuses = (workspacePath) => invoke('git_file_statuses', { args: { workspace_path: workspacePath } });

// ---- Files ----

/** @param {string} path @returns {Promise<Array<{name: string, path: string, is_dir: boolean}>>} */
export const fsReadDir = (path) => invoke('fs_read_dir', { args: { path } });

/** @param {string} path @returns {Promise<string>} */
export const fsReadFile = (path) => invoke('fs_read_file', { args: { path } });

/** @param {string} path @param {string} content */
export const fsWriteFile = (path, content) => invoke('fs_write_file', { args: { path, content } });

/** @param {string} parent @param {string} name @param {boolean} isDir */
export const fsCreateEntry = (parent, name, isDir) => invoke('fs_create_entry', { args: { parent, name, is_dir: isDir } });

/** @param {string} path @param {string} newName */
export const fsRenameEntry = (path, newName) => invoke('fs_rename_entry', { args: { path, new_name: newName } });

/** @param {string} path @param {boolean} recursive */
export const fsDeleteEntry = (path, recursive) => invoke('fs_delete_entry', { args: { path, recursive } });

/** @param {string} path */
export const fsRevealInFinder = (path) => invoke('fs_reveal_in_finder', { args: { path } });

// ---- Policies and preferences ----

/** @returns {Promise<object>} the global judge policy */
export const hookPolicyGet = () => invoke('hook_policy_get');

/** @param {object} config the whole policy record, as loaded and edited */
export const hookPolicySave = (config) => invoke('hook_policy_save', { config });

/** @returns {Promise<{allow: string[], deny: string[], ask: string[]}>} */
export const claudePermissionsGet = () => invoke('claude_permissions_get');

/** @param {{allow: string[], deny: string[], ask: string[]}} permissions */
export const claudePermissionsSave = (permissions) => invoke('claude_permissions_save', { permissions });

/** @param {string} repoPath @returns {Promise<object | null>} the repository's policy, null when it has none */
export const aiPolicyGet = (repoPath) => invoke('ai_policy_get', { repoPath });

/** @param {string} repoPath @param {object} config */
export const aiPolicySave = (repoPath, config) => invoke('ai_policy_save', { repoPath, config });

/** @param {string} projectId @returns {Promise<Array<{id: string, title: string}>>} */
export const listProjectMemory = (projectId) => invoke('list_project_memory', { projectId });

/** @param {number} tier2Minutes */
export const setNotificationPreferences = (tier2Minutes) => invoke('set_notification_preferences', { tier2Minutes });
