import { invoke, errorText } from '../ipc.js';
import { preferencesUpdate } from './prefs.js';

const $ = (id) => document.getElementById(id);

function show(id, text, kind) {
  const el = $(id);
  el.textContent = text;
  el.className = kind ? `status ${kind}` : 'status';
}

async function load() {
  try {
    const snap = await invoke('get_desktop_bootstrap');
    const url = snap?.auth?.server_url;
    if (typeof url === 'string' && url !== '') $('server-url').value = url;
    $('auto-launch').checked = snap?.preferences?.auto_launch_on_boot === true;
    $('auto-start-daemon').checked = snap?.preferences?.auto_start_daemon === true;
  } catch (e) {
    show('server-status', `读取失败：${errorText(e)}`, 'error');
  }
}

$('save-server').addEventListener('click', async () => {
  const serverUrl = $('server-url').value.trim();
  if (serverUrl === '') {
    show('server-status', '请填写有效的服务地址', 'error');
    return;
  }
  try {
    await invoke('set_server_url', { serverUrl });
    show('server-status', '已保存。重新启动以生效。', 'success');
  } catch (e) {
    show('server-status', `保存失败：${errorText(e)}`, 'error');
  }
});

$('open-online').addEventListener('click', async () => {
  try {
    await invoke('show_online_window');
  } catch (e) {
    show('server-status', `打开失败：${errorText(e)}`, 'error');
  }
});

$('save-prefs').addEventListener('click', async () => {
  try {
    const preferences = preferencesUpdate($('auto-launch').checked, $('auto-start-daemon').checked);
    await invoke('update_supervisor_preferences', { preferences });
    show('prefs-status', '偏好已保存。', 'success');
  } catch (e) {
    show('prefs-status', `保存失败：${errorText(e)}`, 'error');
  }
});

load();
