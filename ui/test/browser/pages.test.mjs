// The built pages in Chromium against the test host: real /bin/sh terminals, real files, the layout file.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, writeFile, readFile, rm, access } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startHost, NATIVE_HOST_SCRIPT, NATIVE_HOST_SCRIPT_HOST_FIRST } from './host.mjs';
import { readmeHostMembers } from './contract.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');
const ASSETS = path.resolve(process.env.VELMORA_UI_DIR ?? path.join(repo, 'build', 'ui'));
const SHOTS = path.resolve(process.env.VELMORA_UI_SCREENSHOTS ?? path.join(repo, 'build', 'ui-screenshots'));
const UUID = '123e4567-e89b-12d3-a456-426614174000';

// Polls until `probe` answers something truthy; the guard only keeps a broken page from hanging the run.
async function eventually(probe, what) {
  const guard = Date.now() + 90_000;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) { last = e; }
    if (Date.now() > guard) throw new Error(`never happened: ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const exists = (p) => access(p).then(() => true, () => false);
const decoded = (host, cmd = 'pty_write') => host.called(cmd).map((c) => Buffer.from(c.args.args.data, 'base64').toString('utf8'));
const windowLayout = (id, cwd, extra = {}) => ({
  id, project_id: null, repo_name: null, cwd, title: `shell · ${path.basename(cwd)}`,
  launch: { kind: 'shell', command: null, args: [] }, auto_intervention: 'inherit', cols: 120, rows: 32,
  layout: { group: path.basename(cwd), split: 'none', order: 0 }, last_claude_session_id: null, ...extra,
});

const oneWindow = (id) => ({ work }) => ({ version: 1, global_auto_intervention: 'auto', local_dirs: [], windows: [windowLayout(id, work)] });

let browser;
let tmp;
before(async () => {
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--disable-3d-apis'] });
  tmp = await mkdtemp(path.join(os.tmpdir(), 'velmora-pages-'));
  await mkdir(SHOTS, { recursive: true });
});
after(async () => {
  await browser?.close();
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

// A fresh home and work folder (a git repository with one change), a host and a page with the native host.
async function fixture(name, { table = {}, layout = null, native = true, script = NATIVE_HOST_SCRIPT } = {}) {
  const home = path.join(tmp, name, 'home');
  const work = path.join(tmp, name, 'work');
  await mkdir(home, { recursive: true });
  await mkdir(path.join(work, 'sub'), { recursive: true });
  await writeFile(path.join(work, 'README.md'), 'hello\n');
  await writeFile(path.join(work, 'sub', 'a.txt'), 'a\n');
  const git = (...args) => execFileSync('git', ['-C', work, ...args], { stdio: 'ignore' });
  git('init', '-q', '-b', 'main');
  git('-c', 'user.email=t@t', '-c', 'user.name=t', 'add', '.');
  git('-c', 'user.email=t@t', '-c', 'user.name=t', 'commit', '-qm', 'start');
  await writeFile(path.join(work, 'README.md'), 'hello again\n');
  const host = await startHost({ assets: ASSETS, home, table: typeof table === 'function' ? table({ work, home }) : table });
  if (layout) await writeFile(host.layoutFile, JSON.stringify(layout({ work })));
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (native) await context.addInitScript(script);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  return { host, page, work, home, errors, async close() { await context.close(); await host.close(); } };
}

const termText = (page, id) => page.locator(`.cell[data-window="${id}"] .xterm-rows`).innerText();
const savedLayout = async (host) => JSON.parse(await readFile(host.layoutFile, 'utf8'));

describe('terminal workbench', () => {
  test('a first start opens a real shell, saves the layout after the change, keeps the shell behind file tabs and settings, and restores on reload', async () => {
    const f = await fixture('first', { table: ({ work }) => ({ terminal_pick_directory: work }) });
    try {
      const { page, host, work } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      await page.getByText('从左侧选择一个仓库或目录，开始一个终端会话。').waitFor();
      await page.getByText('本设备还没有已配置本地路径的项目。可在下方手动添加目录。').waitFor();
      assert.equal(await page.title(), 'tolvek Terminal');

      await page.getByText('+ 添加本地目录').click();
      const dirNode = page.locator('.node', { hasText: work });
      await dirNode.waitFor();
      const picked = host.called('terminal_pick_directory')[0].at;
      const firstSave = await eventually(() => host.saves[0], 'the layout is saved after a directory is added');
      assert.ok(firstSave.at - picked >= 390, `saved ${firstSave.at - picked} ms after the change`);
      assert.deepEqual(firstSave.workbench.local_dirs, [{ name: 'work', path: work }]);

      await dirNode.click();
      const layout = await eventually(async () => {
        const l = await savedLayout(host);
        return l.windows.length === 1 && l;
      }, 'the new window is saved');
      const win = layout.windows[0];
      assert.equal(layout.version, 1);
      assert.deepEqual([win.title, win.cwd, win.launch.kind, win.auto_intervention], ['shell · work', work, 'shell', 'inherit']);
      assert.match(win.id, /^w_[0-9a-z]+_[0-9a-z]+$/);

      // The shell's prompt differs between users; any output at all says the shell is up.
      await eventually(async () => (await termText(page, win.id)).trim() !== '', 'the shell prints its prompt');
      await page.locator(`.cell[data-window="${win.id}"] .xterm`).click();
      await page.keyboard.type('echo hi');
      await page.keyboard.press('Enter');
      await eventually(async () => /^hi\s*$/m.test(await termText(page, win.id)), '"hi" on its own line');
      // The emulator stays inside its box: its last row does not sit on the border.
      const inside = await page.locator(`.cell[data-window="${win.id}"] .term-box`).evaluate((box) => {
        const b = box.getBoundingClientRect();
        const pad = parseFloat(getComputedStyle(box).paddingBottom);
        return box.querySelector('.xterm-screen').getBoundingClientRect().bottom <= b.bottom - pad + 0.5;
      });
      assert.ok(inside, 'the terminal overshoots its box');
      const sheets = () => page.evaluate(() => [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname));
      assert.deepEqual(await sheets(), ['/static/js/workbench.css'], 'only the workbench\'s own styles before a file opens');
      const reg = host.called('terminal_register_tab').at(-1).args.args;
      assert.deepEqual([reg.window_id, reg.cwd, reg.auto, reg.project_id], [win.id, work, 'auto', null]);
      await page.getByText('⎇ main ●').waitFor();
      await page.screenshot({ path: path.join(SHOTS, 'workbench-terminal.png') });

      // The global mode re-registers the inheriting tab as manual.
      await page.locator('.global-mode').click();
      await eventually(() => host.called('terminal_register_tab').at(-1).args.args.auto === 'manual', 're-registered as manual');

      // A file tab and the settings view come in front of the terminal; the shell behind them lives on.
      const spawned = host.called('pty_spawn').length;
      await page.getByRole('button', { name: '文件浏览器' }).click();
      await page.locator('.explorer-row', { hasText: 'README.md' }).click();
      await page.locator('.file-editor .monaco-host[data-ready="true"]').waitFor();
      assert.deepEqual(await sheets(), ['/static/js/workbench.css', '/static/js/editor/editor.css']);
      assert.equal(await page.locator('.monaco-editor').first().evaluate((el) => getComputedStyle(el).position), 'relative', 'the editor is styled');
      await page.locator('.tab', { hasText: 'shell · work' }).click();
      await page.getByRole('button', { name: '⚙' }).click();
      await page.getByRole('button', { name: '关闭' }).click();
      await page.locator(`.cell[data-window="${win.id}"] .xterm`).click();
      await page.keyboard.type('echo still-here');
      await page.keyboard.press('Enter');
      await eventually(async () => /^still-here\s*$/m.test(await termText(page, win.id)), 'the same shell answers');
      assert.equal(host.called('pty_spawn').length, spawned);
      assert.deepEqual(host.called('pty_kill'), []);
      assert.ok((await termText(page, win.id)).includes('echo hi'), 'the earlier output is still there');

      await page.reload();
      await page.locator('.tab', { hasText: 'shell · work' }).waitFor();
      await eventually(() => host.called('pty_spawn').length === spawned + 1, 'the restored window gets a terminal');
      assert.deepEqual(f.errors, []);
    } finally {
      await f.close();
    }
  });

  test('restored windows type their launch commands once, a quarter second after the shell is up', async () => {
    const f = await fixture('restore', {
      layout: ({ work }) => ({
        version: 1, global_auto_intervention: 'manual', local_dirs: [{ name: 'work', path: work }],
        windows: [
          windowLayout('w_a_1', work, { launch: { kind: 'claude', command: null, args: [] }, last_claude_session_id: UUID }),
          windowLayout('w_a_2', work, { launch: { kind: 'claude', command: null, args: [] }, last_claude_session_id: 'nope' }),
          windowLayout('w_a_3', work, { launch: { kind: 'custom', command: '   ', args: [] } }),
          windowLayout('w_a_4', work, { launch: { kind: 'codex', command: null, args: ['--full-auto'] } }),
        ],
      }),
    });
    try {
      const { page, host } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      await eventually(() => host.called('pty_write').length >= 3, 'three launch commands');
      await page.locator('.cell[data-window="w_a_4"] .xterm-rows').waitFor();
      const spawns = host.called('pty_spawn').map((c) => c.at);
      const first = host.called('pty_write')[0].at;
      assert.ok(first - Math.min(...spawns) >= 240, 'typed after the pause');
      const claude = `claude --settings '{"disableAllHooks":false,"env":{"PATH":"'"$PATH"'","LD_PRELOAD":"","LD_AUDIT":"","LD_LIBRARY_PATH":""}}'`;
      assert.deepEqual(decoded(host).sort(), [`${claude} --resume ${UUID}\r`, `${claude} --continue\r`, 'codex --full-auto\r'].sort());
      const tabs = host.called('terminal_register_tab').map((c) => c.args.args.auto);
      assert.ok(tabs.length >= 4 && tabs.every((a) => a === 'manual'), 'inheriting tabs register manual under a manual global mode');
      // Five-window rules are in the unit tests; four windows here sit in four columns.
      const cols = await page.locator('.terminals').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
      assert.equal(cols, 4);
      await page.screenshot({ path: path.join(SHOTS, 'workbench-grid.png') });
    } finally {
      await f.close();
    }
  });

  test('bridge events mark, focus and update windows', async () => {
    const f = await fixture('events', {
      layout: ({ work }) => ({
        version: 1, global_auto_intervention: 'auto', local_dirs: [{ name: 'work', path: work }, { name: 'sub', path: path.join(work, 'sub') }],
        windows: [windowLayout('w_e_1', work), windowLayout('w_e_2', path.join(work, 'sub'))],
      }),
    });
    try {
      const { page, host, work } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      await page.locator('.status', { hasText: work }).waitFor();
      await eventually(() => host.called('pty_spawn').length === 2, 'both terminals');

      host.bridge('workbench', 'intervention', { windowId: 'w_e_2' });
      await page.locator('.window-row', { hasText: 'shell · sub' }).locator('.red-dot').waitFor();
      await eventually(() => host.focus.length === 1, 'the window is brought to the front');
      assert.equal(await page.locator('.status span').first().innerText(), work, 'the scope stays');

      host.bridge('workbench', 'focus', { windowId: 'w_e_2' });
      await page.locator('.status span', { hasText: path.join(work, 'sub') }).waitFor();
      await page.getByRole('button', { name: '视图：单屏' }).waitFor();
      assert.equal(await page.locator('.window-row .red-dot').count(), 0);

      const saves = host.saves.length;
      host.bridge('workbench', 'session', { cwd: path.join(work, 'sub'), sessionId: UUID });
      await eventually(() => host.saves.length > saves, 'the session id is saved');
      const l = await savedLayout(host);
      assert.deepEqual(l.windows.map((w) => w.last_claude_session_id), [null, UUID]);
      host.bridge('workbench', 'session', { cwd: path.join(work, 'sub'), sessionId: UUID });
      host.bridge('pty', 'data', { ptyId: 'somebody-else', data: Buffer.from('FOREIGN').toString('base64') });
      await page.waitForTimeout(900);
      assert.equal(host.saves.length, saves + 1, 'an unchanged session id is not saved again');
      assert.ok(!(await page.locator('.xterm-rows').allInnerTexts()).join('').includes('FOREIGN'));
    } finally {
      await f.close();
    }
  });

  test('the explorer creates, renames and deletes in the folder, and the editor saves with Ctrl+S', async () => {
    const f = await fixture('explorer', {
      layout: oneWindow('w_x_1'),
    });
    try {
      const { page, host, work } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      await page.getByRole('button', { name: '文件浏览器' }).click();
      const row = (name) => page.locator('.explorer-row', { hasText: name });
      await row('README.md').waitFor();
      assert.equal(await row('README.md').locator('.badge').innerText(), 'M');

      const prompt = async (text) => {
        const field = page.locator('.dialog input');
        await field.fill(text);
        await field.press('Enter');
      };
      // On the empty area: the scope folder; on a file: that file's folder.
      await page.locator('.explorer-tree').click({ button: 'right', position: { x: 100, y: 300 } });
      await page.locator('.menu-item', { hasText: '新建文件' }).first().click();
      await prompt('notes.txt');
      await row('notes.txt').waitFor();
      assert.ok(await exists(path.join(work, 'notes.txt')));

      await row('sub').click();
      await row('a.txt').click({ button: 'right' });
      await page.locator('.menu-item', { hasText: '新建文件' }).first().click();
      await prompt('b.txt');
      await eventually(() => exists(path.join(work, 'sub', 'b.txt')), 'b.txt beside a.txt');

      await row('notes.txt').click({ button: 'right' });
      await page.locator('.menu-item', { hasText: '重命名' }).click();
      assert.equal(await page.locator('.dialog input').inputValue(), 'notes.txt');
      await prompt('renamed.txt');
      await row('renamed.txt').waitFor();
      assert.ok(!(await exists(path.join(work, 'notes.txt'))));

      await row('sub').click({ button: 'right' });
      await page.locator('.menu-item', { hasText: '删除' }).click();
      await page.getByText('确定要删除文件夹「sub」及其全部内容吗？').waitFor();
      await page.screenshot({ path: path.join(SHOTS, 'workbench-delete.png') });
      await page.locator('.dialog button.danger').click();
      await eventually(async () => !(await exists(path.join(work, 'sub'))), 'the folder is gone');

      await row('README.md').click();
      await row('README.md').click();
      assert.equal(await page.locator('.tab.file').count(), 1, 'one tab per file');
      await page.locator('.monaco-host[data-ready="true"]').waitFor();
      await page.locator('.monaco-editor .view-lines').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('more');
      await page.locator('.tab.file .amber-dot').waitFor();
      await page.keyboard.press('Control+s');
      await eventually(async () => (await readFile(path.join(work, 'README.md'), 'utf8')) === 'hello again\nmore', 'saved to disk');
      await eventually(async () => (await page.locator('.tab.file .amber-dot').count()) === 0, 'clean after saving');
      await page.keyboard.press('Control+s');
      await eventually(() => host.called('fs_write_file').length === 2, 'a second save');
      assert.equal(host.called('fs_write_file')[1].args.args.content, 'hello again\nmore');
      await page.screenshot({ path: path.join(SHOTS, 'workbench-editor.png') });
    } finally {
      await f.close();
    }
  });

  test('projects in the sidebar: opening twice reuses the window, create-and-switch adds one, binding and the AI policy dialog', async () => {
    let policySaved = null;
    const f = await fixture('projects', {
      table: ({ work }) => ({
        terminal_list_workspaces: [
          { project_id: 'p1', name: 'Alpha', root_path: null, repos: [{ name: 'work', path: work, is_primary: true }] },
          { project_id: 'p2', name: 'Beta', root_path: null, repos: [] },
        ],
        terminal_pick_directory: path.join(work, 'sub'),
        terminal_bind_local_path: null,
        ai_policy_get: null,
        list_project_memory: [{ id: 'doc-1', title: 'Design notes' }],
        ai_policy_save: (args) => { policySaved = args; return null; },
      }),
    });
    try {
      const { page, host, work } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      const repoNode = page.locator('.node', { hasText: work }).first();
      await repoNode.click();
      await page.locator('.tab', { hasText: 'shell · work' }).waitFor();
      await page.getByText('全部').click();
      await repoNode.click();
      assert.equal(await page.locator('.tabbar .tab').count(), 1, 'the same folder reuses its window');

      await repoNode.click({ button: 'right' });
      await page.locator('.menu-item', { hasText: '创建窗口并切换' }).click();
      await page.locator('.tab', { hasText: 'shell · work (2)' }).waitFor();
      await page.getByRole('button', { name: '视图：单屏' }).waitFor();
      const l = await eventually(async () => { const x = await savedLayout(host); return x.windows.length === 2 && x; }, 'two windows saved');
      assert.deepEqual(l.windows.map((w) => [w.project_id, w.repo_name, w.layout.order]), [['p1', 'work', 0], ['p1', 'work', 1]]);

      const tab = page.locator('.tab', { hasText: 'shell · work (2)' }).locator('.mode');
      await page.locator('.global-mode').click();
      assert.equal(await tab.getAttribute('title'), '自动干预：跟随（=人工）（点击切换）');
      await tab.click();
      assert.equal(await tab.innerText(), '自动');

      await page.locator('.muted', { hasText: '未关联仓库' }).getByRole('button', { name: '绑定' }).click();
      await eventually(() => host.called('terminal_bind_local_path').length === 1, 'bound');
      assert.deepEqual(host.called('terminal_bind_local_path')[0].args, {
        args: { project_id: 'p2', root_path: null, repos: [{ name: 'sub', path: path.join(work, 'sub'), is_primary: true }] },
      });
      await page.locator('.node', { hasText: path.join(work, 'sub') }).waitFor();

      await repoNode.click({ button: 'right' });
      await page.locator('.menu-item', { hasText: '自定义 AI 处理授权提示词' }).click();
      const dialog = page.getByRole('dialog', { name: 'Alpha 的 AI 授权设置' });
      await dialog.getByText('自定义 AI 处理授权 — Alpha').waitFor();
      // Escape and a click beside the dialog close it without saving.
      for (const dismiss of [() => page.keyboard.press('Escape'), () => page.mouse.click(4, 4)]) {
        await dismiss();
        await eventually(async () => (await page.getByRole('dialog').count()) === 0, 'the dialog is dismissed');
        await repoNode.click({ button: 'right' });
        await page.locator('.menu-item', { hasText: '自定义 AI 处理授权提示词' }).click();
        await dialog.getByText('自定义 AI 处理授权 — Alpha').waitFor();
      }
      assert.equal(policySaved, null);
      await dialog.locator('select').selectOption('doc-1');
      await page.screenshot({ path: path.join(SHOTS, 'workbench-ai-policy.png') });
      await dialog.getByRole('button', { name: '保存' }).click();
      await eventually(() => policySaved, 'the policy is saved');
      assert.deepEqual(policySaved, {
        repoPath: work,
        config: { version: 1, system_prompt_override: null, knowledge_base_doc_id: 'doc-1', trusted_rules: { version: 1, rules: [] } },
      });
      await eventually(async () => (await page.getByRole('dialog').count()) === 0, 'the dialog closes');
      assert.deepEqual(f.errors, []);
    } finally {
      await f.close();
    }
  });

  test('a tab closed before its terminal started leaves no terminal running', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const f = await fixture('early-close', {
      table: ({ work }) => ({
        terminal_pick_directory: work,
        pty_spawn: async () => { await gate; return { pty_id: 'late-1' }; },
        pty_kill: null,
      }),
    });
    try {
      const { page, host, work } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      await page.getByText('+ 添加本地目录').click();
      await page.locator('.node', { hasText: work }).click();
      await eventually(() => host.called('pty_spawn').length === 1, 'the spawn is under way');
      await page.locator('.tab').getByRole('button', { name: '×' }).click();
      await page.getByText('从左侧选择一个仓库或目录，开始一个终端会话。').waitFor();
      release();
      await eventually(() => host.called('pty_kill').length === 1, 'the late terminal is killed');
      assert.deepEqual(host.called('pty_kill')[0].args, { args: { pty_id: 'late-1' } });
      assert.deepEqual(host.called('terminal_register_tab'), []);
      assert.deepEqual(host.called('pty_write'), []);
      await eventually(async () => (await savedLayout(host)).windows.length === 0, 'the closed window leaves the layout');
    } finally {
      await f.close();
    }
  });

  test('Ctrl+F toggles the search bar and does not reach the shell', async () => {
    const f = await fixture('search', {
      layout: oneWindow('w_s_1'),
    });
    try {
      const { page, host } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      await eventually(async () => (await termText(page, 'w_s_1')).trim() !== '', 'the shell is up');
      await page.locator('.cell[data-window="w_s_1"] .xterm').click();
      await page.keyboard.press('Control+f');
      const field = page.getByPlaceholder('Search...');
      await field.waitFor();
      await field.press('Control+f');
      await eventually(async () => (await field.count()) === 0, 'closed again');
      // The shell takes the keys again once the page has given it the focus back, a frame after the bar closed.
      const shellHasFocus = () => page.evaluate(() => !!document.activeElement?.closest('.cell[data-window="w_s_1"] .xterm'));
      await eventually(shellHasFocus, 'the shell has the focus again');
      await page.keyboard.press('Control+f');
      await field.waitFor();
      await field.press('Escape');
      await eventually(async () => (await field.count()) === 0, 'Escape closes it');
      assert.ok(!decoded(host).some((t) => t.includes('\x06')), 'no Ctrl+F was typed into the shell');
    } finally {
      await f.close();
    }
  });

  test('the settings view loads and saves the judge policy and the permission rules', async () => {
    const policy = { version: 1, system_prompt: 'judge well', judge_policy: { confidence_threshold: 0.5, model: 'm' }, trusted_rules: { version: 1, rules: [] } };
    const f = await fixture('settings', {
      table: {
        hook_policy_get: policy, hook_policy_save: null,
        claude_permissions_get: { allow: ['Bash(ls)', 'Read'], deny: ['Bash(rm:*)'], ask: [] }, claude_permissions_save: null,
        ide_detect: [], set_notification_preferences: null,
      },
    });
    try {
      const { page, host } = f;
      await page.goto(`${host.url}/terminal/index.html`);
      await page.getByRole('button', { name: '⚙' }).click();
      await page.getByText('置信度阈值 (0.5)').waitFor();
      await page.screenshot({ path: path.join(SHOTS, 'workbench-settings.png') });
      await page.locator('.rule', { hasText: 'Read' }).getByRole('button', { name: '×' }).click();
      await page.getByRole('button', { name: '保存权限规则' }).click();
      await page.locator('.system-prompt').fill('judge better');
      await page.getByRole('button', { name: '保存策略' }).click();
      await eventually(() => host.called('hook_policy_save').length && host.called('claude_permissions_save').length, 'both saves');
      assert.deepEqual(host.called('claude_permissions_save')[0].args.permissions, { allow: ['Bash(ls)'], deny: ['Bash(rm:*)'], ask: [] });
      assert.deepEqual(host.called('hook_policy_save')[0].args.config, { ...policy, system_prompt: 'judge better' });
      await eventually(async () => (await page.getByRole('status').filter({ hasText: '已保存' }).count()) === 2, 'each save says it was kept');

      await page.getByRole('tab', { name: '通知设置' }).click();
      await page.locator('input[type=number]').fill('90');
      await page.getByRole('button', { name: '保存' }).click();
      await eventually(() => host.called('set_notification_preferences')[0]?.args.tier2Minutes === 90, 'the minutes as typed');

      await page.getByRole('tab', { name: '常规' }).click();
      await page.getByText('未检测到已安装的编辑器命令行工具(code/cursor/windsurf/zed/subl/idea)。').waitFor();
      assert.equal(await page.getByRole('button', { name: '保存' }).count(), 0);
    } finally {
      await f.close();
    }
  });

  test('a settings load or save the host refuses is said on the page, not left loading', async () => {
    const f = await fixture('settings-refused', {
      table: {
        hook_policy_get: () => { throw 'policy file unreadable'; },
        claude_permissions_get: { allow: [], deny: [], ask: [] },
        set_notification_preferences: () => { throw 'not signed in'; },
      },
    });
    try {
      const { page } = f;
      await page.goto(`${f.host.url}/terminal/index.html`);
      await page.getByRole('button', { name: '⚙' }).click();
      await page.getByRole('alert').filter({ hasText: '加载失败：policy file unreadable' }).waitFor();
      await page.getByRole('tab', { name: '通知设置' }).click();
      await page.getByRole('button', { name: '保存' }).click();
      await page.getByRole('status').filter({ hasText: '保存失败：not signed in' }).waitFor();
    } finally {
      await f.close();
    }
  });
});

describe('host object', () => {
  test('it offers exactly the members README names, rejects with the message string and hears envelopes', async () => {
    const f = await fixture('contract', { table: { 'dialog:open': ({ defaultPath, title }) => `${defaultPath}|${title}` } });
    try {
      const { page, host } = f;
      await page.goto(`${host.url}/supervisor/index.html`);
      const shape = await page.evaluate(() => ({
        keys: Object.keys(window.__VELMORA__).sort(),
        frozen: Object.isFrozen(window.__VELMORA__),
        types: Object.values(window.__VELMORA__).map((v) => typeof v),
      }));
      assert.deepEqual(shape.keys, (await readmeHostMembers()).sort());
      assert.equal(shape.frozen, true);
      assert.ok(shape.types.every((t) => t === 'function'));

      const rejected = await page.evaluate(() => window.__VELMORA__.invoke('no_such_command').then(() => 'answered', (e) => [typeof e, e]));
      assert.deepEqual(rejected, ['string', 'Command no_such_command not found']);

      await page.evaluate(() => {
        window.heard = [];
        window.__VELMORA__.listen('velmora://bridge', (p) => window.heard.push(p));
      });
      host.bridge('workbench', 'focus', { windowId: 'w-1' });
      const heard = await eventually(() => page.evaluate(() => window.heard[0]), 'the envelope');
      assert.deepEqual([heard.topic, heard.action, heard.payload], ['workbench', 'focus', { windowId: 'w-1' }]);

      await page.evaluate(() => window.__VELMORA__.focusWindow());
      assert.equal(host.focus.length, 1);
      assert.deepEqual(await page.evaluate(() => Promise.all([window.__VELMORA__.appName(), window.__VELMORA__.appVersion()])),
        ['tolvek-agent', '0.1.5']);

      // The first listener of an event tells the native side, which holds what came before; the last one gone
      // tells it too.
      const told = () => host.calls.filter((c) => c.op === 'event:listen' || c.op === 'event:unlisten').map((c) => [c.op, c.args.event]);
      const before = told().length;
      await page.evaluate(() => {
        const a = window.__VELMORA__.listen('demo://x', () => {});
        const b = window.__VELMORA__.listen('demo://x', () => {});
        a(); a(); b();
      });
      await eventually(() => told().length >= before + 2, 'the listen and unlisten');
      assert.deepEqual(told().slice(before), [['event:listen', 'demo://x'], ['event:unlisten', 'demo://x']]);

      // A listener of one topic: the native side is told the topic (it sends the window no other), and the
      // handler hears that topic alone, one envelope a call.
      const toldTopics = () => host.calls.filter((c) => c.op === 'event:listen' || c.op === 'event:unlisten')
        .map((c) => [c.op, c.args.event, c.args.topic]);
      const start = toldTopics().length;
      await page.evaluate(() => {
        window.topical = [];
        window.stopTopical = window.__VELMORA__.listen('velmora://bridge', (p) => window.topical.push(`${p.topic}:${p.payload.n}`), 'pty');
      });
      await eventually(() => toldTopics().length > start, 'the topic listen');
      host.bridge('workbench', 'focus', { windowId: 'w-2', n: 1 });
      host.bridge('pty', 'data', { ptyId: 'p', data: '', n: 2 });
      host.bridge('pty', 'data', { ptyId: 'p', data: '', n: 3 });
      await eventually(() => page.evaluate(() => window.heard.length >= 4 && window.topical.length >= 2), 'the envelopes');
      assert.deepEqual(await page.evaluate(() => window.topical), ['pty:2', 'pty:3']);
      assert.deepEqual(await page.evaluate(() => window.heard.slice(1).map((p) => p.payload.n)), [1, 2, 3]);
      await page.evaluate(() => window.stopTopical());
      await eventually(() => toldTopics().length >= start + 2, 'the topic unlisten');
      assert.deepEqual(toldTopics().slice(start), [['event:listen', 'velmora://bridge', 'pty'], ['event:unlisten', 'velmora://bridge', 'pty']]);

      // The folder dialog: one folder, an optional start and title; anything but a string is a cancel.
      const chosen = await page.evaluate(() => window.__VELMORA__.openDialog({ directory: true, multiple: false, defaultPath: '/srv', title: 'Pick' }));
      assert.equal(chosen, '/srv|Pick');
      assert.deepEqual(host.calls.filter((c) => c.op === 'dialog:open').map((c) => c.args), [{ directory: true, multiple: false, defaultPath: '/srv', title: 'Pick' }]);
      const many = await page.evaluate(() => window.__VELMORA__.openDialog({ directory: true, multiple: true }).then(() => 'opened', (e) => typeof e));
      assert.equal(many, 'string');
    } finally {
      await f.close();
    }
  });

  test('the host object and its transport meet whichever of them runs first', async () => {
    const f = await fixture('order', { script: NATIVE_HOST_SCRIPT_HOST_FIRST });
    try {
      const { page, host } = f;
      await page.goto(`${host.url}/supervisor/index.html`);
      assert.deepEqual(await page.evaluate(() => window.__VELMORA__.invoke('terminal_list_workspaces')), []);
      await page.evaluate(() => { window.heard = []; window.__VELMORA__.listen('velmora://bridge', (p) => window.heard.push(p.topic)); });
      host.bridge('workbench', 'focus', { windowId: 'w-3' });
      await eventually(() => page.evaluate(() => window.heard.length > 0), 'the event');
      // The page hears nothing of the hand-over: a late announcement gets no offer.
      const leaked = await page.evaluate(() => {
        let seen = null;
        document.addEventListener('velmora:connect', (e) => { seen = e.relatedTarget; }, true);
        document.dispatchEvent(new CustomEvent('velmora:relay-ready'));
        return seen !== null;
      });
      assert.equal(leaked, false);
    } finally {
      await f.close();
    }
  });

  test('the folder dialog counts an answer other than a string as cancelled', async () => {
    let answer;
    const f = await fixture('cancel', { table: { 'dialog:open': () => answer } });
    try {
      await f.page.goto(`${f.host.url}/supervisor/index.html`);
      for (answer of [null, { path: '/srv' }, ['/srv'], 7, true]) {
        assert.equal(await f.page.evaluate(() => window.__VELMORA__.openDialog({ directory: true })), null, JSON.stringify(answer));
      }
    } finally {
      await f.close();
    }
  });

  test('a page script cannot deliver a forged event or answer', async () => {
    const f = await fixture('forge');
    try {
      const { page, host } = f;
      await page.goto(`${host.url}/supervisor/index.html`);
      const result = await page.evaluate(async () => {
        window.heard = [];
        window.__VELMORA__.listen('velmora://bridge', (p) => window.heard.push(p.topic));
        const forged = JSON.stringify({ event: 'velmora://bridge', payload: { topic: 'forged' } });
        document.dispatchEvent(new CustomEvent('velmora:event', { detail: forged }));
        window.dispatchEvent(new CustomEvent('velmora:event', { detail: forged }));
        // A second hand-over with the page's own element: the transport took the first one only.
        const mine = document.createElement('div');
        document.dispatchEvent(new MouseEvent('velmora:connect', { relatedTarget: mine }));
        mine.dispatchEvent(new CustomEvent('velmora:event', { detail: forged }));
        document.dispatchEvent(new CustomEvent('velmora:reply', { detail: JSON.stringify({ id: 1, ok: true, value: 'forged' }) }));
        const answer = await window.__VELMORA__.invoke('terminal_list_workspaces');
        return { answer, dispatch: typeof window.__VELMORA__.__dispatch, own: Object.getOwnPropertyNames(window.__VELMORA__).length };
      });
      assert.deepEqual(result, { answer: [], dispatch: 'undefined', own: (await readmeHostMembers()).length });
      // The real events still arrive, and they alone.
      host.bridge('workbench', 'focus', { windowId: 'w-2' });
      await eventually(() => page.evaluate(() => window.heard.length > 0), 'the real event');
      assert.deepEqual(await page.evaluate(() => window.heard), ['workbench']);
    } finally {
      await f.close();
    }
  });
});

describe('supervisor page', () => {
  // The settings as the host keeps them: a missing key leaves its setting as it is.
  const supervisorTable = (settings) => ({
    get_desktop_bootstrap: () => ({ auth: { server_url: settings.server_url, signed_in: false }, preferences: { ...settings } }),
    set_server_url: ({ serverUrl }) => {
      if (serverUrl.startsWith('http://') && !serverUrl.startsWith('http://localhost')) {
        throw `refusing plaintext server URL '${serverUrl}': use https:// for remote hosts (http:// is allowed only for localhost)`;
      }
      settings.server_url = serverUrl;
      return null;
    },
    update_supervisor_preferences: ({ preferences }) => { Object.assign(settings, preferences); return { ...settings }; },
    show_online_window: () => { throw 'no dashboard address'; },
  });

  test('it shows the snapshot, checks the address and saves the switches without touching the limits', async () => {
    const settings = {
      server_url: 'https://svc.example', auto_launch_on_boot: true, auto_start_daemon: false,
      runtime_consumption_limits: { claude: { enabled: true, max_units_per_5h: 5 } },
    };
    const f = await fixture('supervisor', { table: supervisorTable(settings) });
    try {
      const { page, host } = f;
      await page.goto(`${host.url}/supervisor/index.html`);
      await eventually(async () => (await page.locator('#server-url').inputValue()) === 'https://svc.example', 'the address');
      assert.equal(await page.locator('#auto-launch').isChecked(), true);
      assert.equal(await page.locator('#auto-start-daemon').isChecked(), false);
      assert.equal(await page.title(), 'Velmora 守护设置');
      await page.getByText('默认 https://app.velmora.dev').waitFor();

      await page.locator('#server-url').fill('   ');
      await page.locator('#save-server').click();
      assert.equal(await page.locator('#server-status').innerText(), '请填写有效的服务地址');
      assert.equal(await page.locator('#server-status').getAttribute('class'), 'status error');
      assert.deepEqual(host.called('set_server_url'), []);

      await page.locator('#server-url').fill('http://remote.example');
      await page.locator('#save-server').click();
      await page.getByText("保存失败：refusing plaintext server URL 'http://remote.example'", { exact: false }).waitFor();

      await page.locator('#server-url').fill('  https://other.example ');
      await page.locator('#save-server').click();
      await page.getByText('已保存。重新启动以生效。').waitFor();
      assert.equal(settings.server_url, 'https://other.example');

      await page.locator('#open-online').click();
      await page.getByText('打开失败：no dashboard address').waitFor();

      await page.locator('.switch', { has: page.locator('#auto-launch') }).click();
      await page.locator('#save-prefs').click();
      await page.getByText('偏好已保存。').waitFor();
      assert.equal(await page.locator('#prefs-status').getAttribute('class'), 'status success');
      assert.deepEqual(host.called('update_supervisor_preferences')[0].args, { preferences: { auto_launch_on_boot: false, auto_start_daemon: false } });
      assert.deepEqual(settings.runtime_consumption_limits, { claude: { enabled: true, max_units_per_5h: 5 } });
      await page.screenshot({ path: path.join(SHOTS, 'supervisor-light.png') });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.screenshot({ path: path.join(SHOTS, 'supervisor-dark.png') });

      const assets = await host.called('get_desktop_bootstrap');
      assert.equal(assets.length, 1, 'loaded once');
    } finally {
      await f.close();
    }
  });

  test('outside the application it says the native runtime is missing, and loads nothing from elsewhere', async () => {
    const f = await fixture('outside', { native: false });
    try {
      const { page, host } = f;
      const requests = [];
      page.on('request', (r) => requests.push(r.url()));
      await page.goto(`${host.url}/supervisor/index.html`);
      await page.getByText('读取失败：the native runtime is not available', { exact: false }).waitFor();
      assert.deepEqual(requests, [`${host.url}/supervisor/index.html`]);
    } finally {
      await f.close();
    }
  });
});

// The page's clock stands still from here on, until the test runs it: the splash stays as long as the test looks.
async function stillClock(page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
}

describe('start page', () => {
  const cases = [
    ['dark', 'light', true],
    ['system', 'dark', true],
    ['light', 'dark', false],
    [null, 'light', false],
    [null, 'dark', true],
  ];
  for (const [stored, scheme, dark] of cases) {
    test(`theme ${stored} with a ${scheme} system is ${dark ? 'dark' : 'light'}`, async () => {
      const f = await fixture(`start-${stored}-${scheme}`, { native: false });
      try {
        const { page, host } = f;
        await stillClock(page);
        await page.emulateMedia({ colorScheme: scheme });
        if (stored !== null) await page.addInitScript((v) => localStorage.setItem('theme', v), stored);
        await page.goto(`${host.url}/`);
        await page.getByText('正在唤醒工作台').waitFor();
        await page.getByText('同步界面资源与项目上下文，请稍候片刻。').waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), dark);
        assert.equal(await page.title(), 'tolvek');
        // The dashboard's scripts are answered with this page itself, so each fails to parse and none runs.
        assert.ok(f.errors.every((e) => e.name === 'SyntaxError'), f.errors.join('; '));
        assert.equal(await page.locator('#root .boot').count(), 1);
        if (stored === 'dark' || stored === 'light') await page.screenshot({ path: path.join(SHOTS, `start-${dark ? 'dark' : 'light'}.png`) });
      } finally {
        await f.close();
      }
    });
  }
});

describe('start page: the ways on', () => {
  const visible = (page, sel) => page.locator(sel).isVisible();
  const animations = (page) => page.evaluate(() => document.getAnimations().length);

  test('after a moment the splash offers the dashboard and the supervisor window, and nothing turns any more', async () => {
    let online = () => null;
    const f = await fixture('start-ways', { table: { show_online_window: () => online(), show_supervisor_window: () => null } });
    try {
      const { page, host } = f;
      await stillClock(page);
      await page.goto(`${host.url}/`);
      await page.getByText('正在唤醒工作台').waitFor();
      assert.deepEqual([await visible(page, '.spinner'), await visible(page, '#open-dashboard'), await animations(page)], [true, false, 1]);
      await page.clock.runFor(1200);
      await page.locator('#open-dashboard').waitFor();
      assert.deepEqual([await visible(page, '.spinner'), await visible(page, '#open-supervisor'), await animations(page)], [false, true, 0]);
      assert.equal(await page.locator('.title').innerText(), '欢迎使用 Velmora');
      assert.equal(await page.locator('#root').evaluate((r) => r.children.length), 1);
      await page.screenshot({ path: path.join(SHOTS, 'start-ways.png') });

      await page.locator('#open-dashboard').click();
      await eventually(() => host.called('show_online_window').length === 1, 'the dashboard asked for');
      await page.locator('#open-supervisor').click();
      await eventually(() => host.called('show_supervisor_window').length === 1, 'the supervisor window asked for');
      online = () => { throw 'no dashboard address'; };
      await page.locator('#open-dashboard').click();
      await page.getByText('打开失败：no dashboard address').waitFor();
      assert.equal(await page.locator('#start-status').getAttribute('class'), 'status error');
    } finally {
      await f.close();
    }
  });

  test('a dashboard that could not be loaded is named with the reason, at once, with the ways on', async () => {
    const f = await fixture('start-failed');
    try {
      const { page, host } = f;
      await stillClock(page);
      await page.goto(`${host.url}/`);
      await eventually(() => host.calls.some((c) => c.op === 'event:listen' && c.args.event === 'velmora://bridge'), 'the page listening');
      // Sent until it is heard: the test host's event stream may open after the page said it listens.
      await eventually(async () => {
        host.bridge('page', 'dashboard-failed', { url: 'https://dash.example/dashboard/', reason: 'Could not connect: Connection refused' });
        return (await page.locator('.title').innerText()) === '无法打开控制台';
      }, 'the failure shown');
      assert.equal(await page.locator('.text').innerText(), 'https://dash.example/dashboard/ 无法加载：Could not connect: Connection refused');
      assert.deepEqual([await visible(page, '.spinner'), await page.locator('#open-dashboard').innerText(), await visible(page, '#open-supervisor')],
        [false, '重试', true]);
      // Another page topic, or another action, changes nothing.
      host.bridge('page', 'navigate-settings', { route: '/settings' });
      assert.equal(await page.locator('.title').innerText(), '无法打开控制台');
    } finally {
      await f.close();
    }
  });
});

test('the built pages hold only the style sheets that are loaded', async () => {
  const { readdir } = await import('node:fs/promises');
  const sheets = (await readdir(ASSETS, { recursive: true })).filter((f) => f.endsWith('.css')).sort();
  assert.deepEqual(sheets, ['static/js/editor/editor.css', 'static/js/workbench.css']);
});
