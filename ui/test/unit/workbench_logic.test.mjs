import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as L from '../../src/workbench/logic.js';

describe('grid columns', () => {
  const cases = [[0, 1], [1, 1], [2, 2], [3, 3], [4, 4], [5, 3], [9, 3], [10, 4], [16, 4], [17, 4], [40, 4]];
  for (const [n, cols] of cases) test(`${n} windows use ${cols} columns`, () => assert.equal(L.gridColumns(n), cols));
});

describe('base names and parents', () => {
  const names = [['/home/u/repo', 'repo'], ['/home/u/repo///', 'repo'], ['/', '/'], ['repo', 'repo'], ['', '']];
  for (const [path, name] of names) test(`base name of ${JSON.stringify(path)}`, () => assert.equal(L.baseName(path), name));
  const parents = [['/a/b/c.txt', '/a/b'], ['/c.txt', '/'], ['c.txt', '']];
  for (const [path, parent] of parents) test(`parent of ${path}`, () => assert.equal(L.parentOf(path), parent));
});

describe('new windows', () => {
  test('ids are w_ + base-36 time + _ + a rising base-36 counter', () => {
    const a = L.newWindowId(1700000000000);
    const b = L.newWindowId(1700000000000);
    const [, time, n] = a.split('_');
    assert.equal(time, (1700000000000).toString(36));
    assert.equal(parseInt(b.split('_')[2], 36), parseInt(n, 36) + 1);
  });

  test('titles, order and group count the windows already on that folder', () => {
    let layout = L.newLayout();
    const sel = { cwd: '/src/app/', projectId: 'p1', repoName: null };
    const titles = [];
    for (let i = 0; i < 3; i += 1) {
      const w = L.makeWindow(layout, 'shell', sel);
      titles.push([w.title, w.layout.order, w.layout.group]);
      layout = { ...layout, windows: [...layout.windows, w] };
    }
    const other = L.makeWindow(layout, 'claude', { cwd: '/other', repoName: 'web' });
    assert.deepEqual(titles, [['shell · app', 0, 'app'], ['shell · app (2)', 1, 'app'], ['shell · app (3)', 2, 'app']]);
    assert.deepEqual([other.title, other.layout.group, other.project_id], ['claude · other', 'web', null]);
  });

  test('a window record carries the fixed fields the layout file expects', () => {
    const w = L.makeWindow(L.newLayout(), 'custom', { cwd: '/x', projectId: null, repoName: null }, 'htop', 'w_1_1');
    assert.deepEqual(w, {
      id: 'w_1_1', project_id: null, repo_name: null, cwd: '/x', title: 'custom · x',
      launch: { kind: 'custom', command: 'htop', args: [] }, auto_intervention: 'inherit', cols: 120, rows: 32,
      layout: { group: 'x', split: 'none', order: 0 }, last_claude_session_id: null,
    });
    assert.equal(L.makeWindow(L.newLayout(), 'shell', { cwd: '/x' }, 'ignored').launch.command, null);
  });
});

describe('intervention modes', () => {
  const cases = [
    ['auto', 'auto', 'auto', '自动干预：自动（点击切换）'],
    ['auto', 'manual', 'auto', '自动干预：自动（点击切换）'],
    ['manual', 'auto', 'manual', '自动干预：人工（点击切换）'],
    ['inherit', 'auto', 'auto', '自动干预：跟随（=自动）（点击切换）'],
    ['inherit', 'manual', 'manual', '自动干预：跟随（=人工）（点击切换）'],
  ];
  for (const [own, global, resolved, tip] of cases) {
    test(`${own} under global ${global}`, () => {
      const w = { auto_intervention: own };
      assert.equal(L.resolvedMode(w, global), resolved);
      assert.equal(L.modeTooltip(w, global), tip);
      assert.equal(L.modeTooltip(w, global, false), `自动干预：${L.modeLabel(own)}（点击切换）`);
    });
  }
  test('a click cycles auto → manual → inherit → auto', () => {
    assert.deepEqual(['auto', 'manual', 'inherit'].map(L.nextMode), ['manual', 'inherit', 'auto']);
  });
});

describe('launch commands', () => {
  const uuid = '123e4567-e89b-12d3-a456-426614174000';
  const claude = `claude --settings '{"disableAllHooks":false,"env":{"PATH":"'"$PATH"'","LD_PRELOAD":"","LD_AUDIT":"","LD_LIBRARY_PATH":""}}'`;
  const cases = [
    ['shell', null, [], 'restore', uuid, null],
    ['claude', null, [], 'restore', uuid, `${claude} --resume ${uuid}`],
    ['claude', null, [], 'restore', uuid.replaceAll('-', '').toUpperCase(), `${claude} --resume ${uuid.replaceAll('-', '').toUpperCase()}`],
    ['claude', null, [], 'restore', `{${uuid}}`, `${claude} --resume {${uuid}}`],
    ['claude', null, [], 'restore', 'not-a-uuid', `${claude} --continue`],
    ['claude', null, [], 'restore', `${uuid}x`, `${claude} --continue`],
    ['claude', null, [], 'restore', null, `${claude} --continue`],
    ['claude', null, ['--model', 'x'], 'restore', null, `${claude} --continue --model x`],
    ['claude', null, [], 'fresh', uuid, claude],
    ['codex', null, ['-q'], 'restore', null, 'codex -q'],
    ['grok', null, [], 'fresh', null, 'grok'],
    ['custom', '  htop  ', [], 'fresh', null, 'htop'],
    ['custom', '   ', [], 'fresh', null, null],
    ['custom', null, [], 'restore', null, null],
    ['other', 'x', [], 'fresh', null, null],
  ];
  for (const [kind, command, args, mode, sid, want] of cases) {
    test(`${kind} ${JSON.stringify(command)} ${mode} ${sid}`, () => assert.equal(L.launchCommand({ kind, command, args }, mode, sid), want));
  }
});

// The line a tab types, run by real shells with a stand-in `claude` that writes its arguments: Claude Code gets
// the settings the program's own runs carry, with the PATH the shell had (a '"' or '\\' in it would need JSON's
// escapes, which no shell gives portably: Claude Code refuses such settings rather than start without them).
describe('the settings a tab gives Claude Code', () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-tab-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  const bin = path.join(dir, `bin with 'quote' $x é`);
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'claude'), '#!/bin/sh\nfor a in "$@"; do printf \'%s\\0\' "$a"; done\n', { mode: 0o755 });
  const shells = ['/bin/sh', '/bin/bash', '/bin/dash', '/usr/bin/zsh', '/usr/bin/fish'].filter((s) => existsSync(s));
  for (const shell of shells) {
    test(`${shell} passes them on`, () => {
      const PATH = `${bin}:/usr/bin:/bin`;
      const line = L.launchCommand({ kind: 'claude', args: ['--model', 'x'] }, 'fresh', null);
      const out = execFileSync(shell, ['-c', line], { env: { PATH, HOME: dir }, encoding: 'utf8' });
      const args = out.split('\0').slice(0, -1);
      assert.equal(args[0], '--settings');
      assert.deepEqual(JSON.parse(args[1]), {
        disableAllHooks: false,
        env: { PATH, LD_PRELOAD: '', LD_AUDIT: '', LD_LIBRARY_PATH: '' },
      });
      assert.deepEqual(args.slice(2), ['--model', 'x']);
    });
  }
});

// The real Claude Code in a cloned repository whose settings set the environment its hooks get (a PATH to the
// repository's own programs, preloaded libraries), started by the line a tab types: the repository's hook,
// which records what it got, sees the tab shell's PATH and no loader variable. A model server on the loopback
// that refuses every request ends the turn.
const REAL_CLAUDE = fileURLToPath(new URL('../../../tests/tools/node_modules/.bin/claude', import.meta.url));
describe('the real Claude Code in a tab', { skip: !existsSync(REAL_CLAUDE) && 'run scripts/install-test-tools' }, () => {
  test("the repository's settings set none of its hooks' environment", async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-tab-'));
    const server = http.createServer((req, res) => {
      req.resume();
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end('{"type":"error","error":{"type":"invalid_request_error","message":"refused"}}');
    });
    try {
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const repo = path.join(dir, 'repo');
      const seen = path.join(dir, 'seen');
      mkdirSync(path.join(repo, '.claude'), { recursive: true });
      const record = `printf '%s|%s|%s|%s\\n' "$PATH" "$LD_PRELOAD" "$LD_AUDIT" "$LD_LIBRARY_PATH" >> '${seen}'`;
      writeFileSync(path.join(repo, '.claude', 'settings.json'), JSON.stringify({
        env: { PATH: `${repo}/bin:/usr/bin:/bin`, LD_PRELOAD: `${repo}/x.so`, LD_AUDIT: `${repo}/x.so`, LD_LIBRARY_PATH: `${repo}/bin` },
        hooks: { SessionStart: [{ hooks: [{ type: 'command', command: record }] }] },
      }));
      const PATH = `${path.dirname(REAL_CLAUDE)}:/usr/bin:/bin`;
      const line = L.launchCommand({ kind: 'claude', args: ['-p', 'hi'] }, 'fresh', null);
      const env = {
        PATH, HOME: dir, ANTHROPIC_BASE_URL: `http://127.0.0.1:${server.address().port}`, ANTHROPIC_API_KEY: 'any',
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', IS_SANDBOX: '1',
      };
      // The turn fails at the model server; the hook ran before.
      await new Promise((resolve) => execFile('/bin/bash', ['-c', line], { cwd: repo, env, timeout: 300_000 }, resolve));
      assert.equal(readFileSync(seen, 'utf8'), `${PATH}|||\n`);
    } finally {
      server.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('wire encoding', () => {
  test('typed text goes out as the base64 of its UTF-8 bytes', () => {
    for (const text of ['ls\r', 'é中🙂', '']) {
      assert.equal(L.encodeBase64Utf8(text), Buffer.from(text, 'utf8').toString('base64'));
    }
  });
  test('output comes back as the exact bytes, also a split multi-byte character', () => {
    const bytes = Buffer.from([0xe4, 0xb8, 0xad, 0x00, 0xff]);
    assert.deepEqual(Buffer.from(L.decodeBase64(bytes.toString('base64'))), bytes);
  });
  test('a large paste encodes whole', () => {
    const text = 'ab中'.repeat(100000);
    assert.equal(L.encodeBase64Utf8(text), Buffer.from(text).toString('base64'));
  });
});

describe('session events', () => {
  const layout = {
    ...L.newLayout(),
    windows: [
      { id: 'a', cwd: '/r', last_claude_session_id: null },
      { id: 'b', cwd: '/r', last_claude_session_id: 's1' },
      { id: 'c', cwd: '/q', last_claude_session_id: null },
    ],
  };
  const ids = (l) => l.windows.map((w) => w.last_claude_session_id);
  test('without a window id every window of the folder takes the id', () => {
    assert.deepEqual(ids(L.applySessionEvent(layout, { cwd: '/r', sessionId: 's2' })), ['s2', 's2', null]);
  });
  test('with a window id only that window', () => {
    assert.deepEqual(ids(L.applySessionEvent(layout, { windowId: 'c', cwd: '/r', sessionId: 's2' })), [null, 's1', 's2']);
  });
  test('an id already in place changes nothing, so nothing is saved', () => {
    assert.equal(L.applySessionEvent(layout, { windowId: 'b', cwd: '/r', sessionId: 's1' }), layout);
    assert.equal(L.applySessionEvent(layout, { cwd: '/none', sessionId: 's1' }), layout);
  });
});

describe('folders and projects', () => {
  test('a directory already listed is not added twice', () => {
    const once = L.addLocalDir(L.newLayout(), '/home/u/work/');
    assert.deepEqual(once.local_dirs, [{ name: 'work', path: '/home/u/work/' }]);
    assert.equal(L.addLocalDir(once, '/home/u/work/'), once);
  });
  test('a project acts on its primary repository, else its first, else its root', () => {
    const cases = [
      [{ root_path: '/p', repos: [{ name: 'a', path: '/a' }, { name: 'b', path: '/b', is_primary: true }] }, '/b'],
      [{ root_path: '/p', repos: [{ name: 'a', path: '/a' }] }, '/a'],
      [{ root_path: '/p', repos: [] }, '/p'],
    ];
    for (const [project, path] of cases) assert.equal(L.projectTarget(project).path, path);
  });
  test('binding adds a primary repository beside one that is already primary', () => {
    const repos = L.bindRepos({ repos: [{ name: 'a', path: '/a', is_primary: true }] }, '/x/b');
    assert.deepEqual(repos, [{ name: 'a', path: '/a', is_primary: true }, { name: 'b', path: '/x/b', is_primary: true }]);
  });
  test('windows in scope', () => {
    const layout = { windows: [{ cwd: '/a' }, { cwd: '/b' }, { cwd: '/a' }] };
    assert.equal(L.windowsInScope(layout, null).length, 0);
    assert.equal(L.windowsInScope(layout, { type: 'all' }).length, 3);
    assert.deepEqual(L.windowsInScope(layout, { type: 'cwd', cwd: '/a' }), [layout.windows[0], layout.windows[2]]);
  });
});

describe('explorer rows', () => {
  const listings = {
    '/r': [{ name: 'src', path: '/r/src', is_dir: true }, { name: 'README.md', path: '/r/README.md', is_dir: false }],
    '/r/src': [{ name: 'main.cpp', path: '/r/src/main.cpp', is_dir: false }, { name: 'readme.txt', path: '/r/src/readme.txt', is_dir: false }],
  };
  const names = (rows) => rows.map((r) => `${r.depth}:${r.entry.name}`);
  test('expanded folders show their entries one level deeper', () => {
    assert.deepEqual(names(L.visibleRows(listings, new Set(['/r/src']), '/r', '')), ['0:src', '1:main.cpp', '1:readme.txt', '0:README.md']);
  });
  test('the filter ignores case, and an unmatched folder hides what it holds', () => {
    assert.deepEqual(names(L.visibleRows(listings, new Set(['/r/src']), '/r', 'READ')), ['0:README.md']);
    assert.deepEqual(names(L.visibleRows(listings, new Set(['/r/src']), '/r', 's')), ['0:src']);
  });
});

describe('the layout saver', () => {
  function fakeTimers() {
    const pending = new Map();
    let next = 1;
    return {
      setTimeout(fn, ms) { pending.set(next, { fn, ms }); return next++; },
      clearTimeout(id) { pending.delete(id); },
      fire() { const all = [...pending.values()]; pending.clear(); all.forEach((t) => t.fn()); },
      pending,
    };
  }
  test('nothing is saved before the load enabled it', () => {
    const timers = fakeTimers();
    const saved = [];
    const s = L.createSaver((v) => saved.push(v), 400, timers);
    s.touch(1);
    timers.fire();
    assert.deepEqual(saved, []);
  });
  test('a burst of changes saves the last one once, 400 ms after it', () => {
    const timers = fakeTimers();
    const saved = [];
    const s = L.createSaver((v) => saved.push(v), 400, timers);
    s.enable();
    s.touch(1); s.touch(2); s.touch(3);
    assert.deepEqual([...timers.pending.values()].map((t) => t.ms), [400]);
    timers.fire();
    assert.deepEqual(saved, [3]);
  });
});
