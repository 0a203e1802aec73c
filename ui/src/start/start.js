// The start page's ways on. The dashboard's own scripts never run in the main window, so after the splash has
// shown for a moment the page offers the dashboard (which also signs in) and the supervisor window; the spinner
// stops then, as nothing is loading any more. When the dashboard could not be loaded, the native side tells the
// page which address and why, and the page says so at once.
import { invoke, listenBridge, errorText } from '../ipc.js';

export const SPLASH_MS = 1200;

export function startPage(doc = document, { delay = SPLASH_MS } = {}) {
  const $ = (id) => doc.getElementById(id);
  const boot = doc.querySelector('.boot');
  const title = boot.querySelector('.title');
  const text = boot.querySelector('.text');
  const status = $('start-status');
  const dashboard = $('open-dashboard');

  const offer = (heading, detail) => {
    clearTimeout(timer);
    title.textContent = heading;
    text.textContent = detail;
    boot.classList.add('ready');
  };
  const say = (message, kind = '') => {
    status.textContent = message;
    status.className = kind ? `status ${kind}` : 'status';
  };
  const open = (button, cmd) => button.addEventListener('click', async () => {
    say('');
    try {
      await invoke(cmd);
    } catch (e) {
      say(`打开失败：${errorText(e)}`, 'error');
    }
  });
  open(dashboard, 'show_online_window');
  open($('open-supervisor'), 'show_supervisor_window');

  const timer = setTimeout(() => offer('欢迎使用 Velmora', '打开控制台以登录并连接本机；服务地址与开机自启在守护设置中。'), delay);
  listenBridge('page', (env) => {
    if (env.action !== 'dashboard-failed') return;
    const { url, reason } = env.payload ?? {};
    dashboard.textContent = '重试';
    say('');
    offer('无法打开控制台', `${url} 无法加载：${reason}`);
  });
}
