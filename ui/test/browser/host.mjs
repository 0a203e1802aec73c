// A small test host for the built pages: serves the asset folder with the desktop layer's fallbacks, installs
// the page's native host (`window.__VELMORA__`) over HTTP, and answers commands. Terminals are real /bin/sh
// pseudo-terminals and file commands act on real files; the rest answers from a table the test fills.
import http from 'node:http';
import { readFile, writeFile, readdir, stat, mkdir, rename, rm } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');
const require = createRequire(import.meta.url);
// The pseudo-terminal binding that comes with the agent tools the tests install.
const pty = require(path.join(repo, 'tests', 'tools', 'node_modules', 'node-pty'));

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf', '.png': 'image/png' };

// What the program installs before any page script runs: the host object's own file, unchanged, on top of the
// transport's half of the hand-over (also the desktop relay's file, unchanged) over this host's HTTP endpoints
// where the relay posts to WebKit's message handler. The transport comes first, as the relay does, so that it
// hears the host object's hand-over of its private element.
export const TRANSPORT_PORT_FILE = path.join(repo, 'ui', 'src', 'host', 'transport-port.js');
const TRANSPORT_SCRIPT = `
(${await readFile(TRANSPORT_PORT_FILE, 'utf8')})(
  async (message) => {
    const r = await fetch('/__invoke', { method: 'POST', body: JSON.stringify(message) });
    const reply = await r.json();
    if (!reply.ok) throw reply.error;
    return reply.value;
  },
  (deliver) => {
    const source = new EventSource('/__events');
    source.onmessage = (m) => { const { event, payload } = JSON.parse(m.data); deliver(event, payload); };
  });`;
export const HOST_OBJECT_FILE = path.join(repo, 'ui', 'src', 'host', 'native-host.js');
const HOST_OBJECT_SCRIPT = await readFile(HOST_OBJECT_FILE, 'utf8');
export const NATIVE_HOST_SCRIPT = `${TRANSPORT_SCRIPT}\n${HOST_OBJECT_SCRIPT}`;
// The same two in the other order, which WebKit may run them in.
export const NATIVE_HOST_SCRIPT_HOST_FIRST = `${HOST_OBJECT_SCRIPT}\n${TRANSPORT_SCRIPT}`;

async function gitStatus(cwd) {
  return new Promise((resolve, reject) => {
    execFile('git', ['-C', cwd, 'status', '--porcelain=v1', '-b'], (err, out) => (err ? reject(String(err.message)) : resolve(out)));
  });
}

export async function startHost({ assets, home, table = {} }) {
  const calls = [];
  const clients = new Set();
  const ptys = new Map();
  const focus = [];
  let nextPty = 1;
  const layoutFile = path.join(home, 'terminal-workbench.json');
  const saves = [];

  const emit = (event, payload) => {
    const line = `data: ${JSON.stringify({ event, payload })}\n\n`;
    for (const res of clients) res.write(line);
  };
  const bridge = (topic, action, payload) =>
    emit('velmora://bridge', { version: 1, source: 'native', topic, action, timestamp: Date.now(), payload });

  const commands = {
    async terminal_workbench_load() {
      try { return JSON.parse(await readFile(layoutFile, 'utf8')); } catch { return { version: 1, global_auto_intervention: 'auto', local_dirs: [], windows: [] }; }
    },
    async terminal_workbench_save({ workbench }) {
      saves.push({ at: Date.now(), workbench });
      await writeFile(layoutFile, JSON.stringify(workbench, null, 2));
      return null;
    },
    pty_spawn({ args }) {
      const id = `pty-${nextPty++}`;
      const term = pty.spawn('/bin/sh', [], { cwd: args.cwd, cols: 80, rows: 24, env: { ...process.env, PS1: '$ ' }, encoding: null });
      let started;
      const firstOutput = new Promise((resolve) => { started = resolve; });
      term.onData((chunk) => {
        bridge('pty', 'data', { ptyId: id, data: Buffer.from(chunk).toString('base64') });
        started();
      });
      term.onExit(() => { ptys.delete(id); bridge('pty', 'exit', { ptyId: id }); started(); });
      ptys.set(id, term);
      // The answer comes after the shell's first output went out, as it can from the native side.
      return firstOutput.then(() => ({ pty_id: id }));
    },
    pty_write({ args }) {
      const term = ptys.get(args.pty_id);
      if (!term) throw `no pty ${args.pty_id}`;
      term.write(Buffer.from(args.data, 'base64'));
      return null;
    },
    pty_resize({ args }) {
      ptys.get(args.pty_id)?.resize(args.cols, args.rows);
      return null;
    },
    pty_kill({ args }) {
      ptys.get(args.pty_id)?.kill('SIGHUP');
      ptys.delete(args.pty_id);
      return null;
    },
    async fs_read_dir({ args }) {
      const names = (await readdir(args.path)).sort();
      const out = [];
      for (const name of names) {
        const p = path.join(args.path, name);
        out.push({ name, path: p, is_dir: (await stat(p)).isDirectory() });
      }
      return out.sort((a, b) => Number(b.is_dir) - Number(a.is_dir));
    },
    async fs_read_file({ args }) { return readFile(args.path, 'utf8'); },
    async fs_write_file({ args }) { await writeFile(args.path, args.content); return null; },
    async fs_create_entry({ args }) {
      const p = path.join(args.parent, args.name);
      if (args.is_dir) await mkdir(p);
      else await writeFile(p, '', { flag: 'wx' });
      return null;
    },
    async fs_rename_entry({ args }) { await rename(args.path, path.join(path.dirname(args.path), args.new_name)); return null; },
    async fs_delete_entry({ args }) { await rm(args.path, { recursive: args.recursive }); return null; },
    async git_repo_status({ args }) {
      const out = await gitStatus(args.workspace_path);
      const lines = out.split('\n').filter(Boolean);
      return { current_branch: lines[0].replace(/^## /, '').split('...')[0].replace(/^No commits yet on /, ''), dirty: lines.length > 1 };
    },
    async git_file_statuses({ args }) {
      const out = await gitStatus(args.workspace_path);
      return out.split('\n').filter((l) => l && !l.startsWith('##'))
        .map((l) => ({ path: path.join(args.workspace_path, l.slice(3)), status: l.slice(0, 2).trim() }));
    },
    terminal_register_tab() { return null; },
    terminal_unregister_tab() { return null; },
    get_default_ide() { return null; },
    'dialog:open'() { return null; },
    terminal_list_workspaces() { return []; },
  };

  const answer = async (cmd, args) => {
    const fromTable = table[cmd];
    if (typeof fromTable === 'function') return fromTable(args);
    if (fromTable !== undefined) return fromTable;
    const own = commands[cmd];
    if (!own) throw `Command ${cmd} not found`;
    return own(args);
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://host');
    if (req.method === 'POST' && url.pathname === '/__invoke') {
      let body = '';
      for await (const chunk of req) body += chunk;
      const { cmd, op, args } = JSON.parse(body);
      let reply;
      if (op !== undefined) {
        // The host object's framework operations: the window to the front, the folder dialog (from the table),
        // a page's listening, the program's name and version.
        calls.push({ at: Date.now(), op, args });
        if (op === 'window:set_focus') { focus.push(Date.now()); reply = { ok: true, value: null }; }
        else if (op === 'event:listen' || op === 'event:unlisten') reply = { ok: true, value: null };
        else if (op === 'app:name') reply = { ok: true, value: 'tolvek-agent' };
        else if (op === 'app:version') reply = { ok: true, value: '0.1.5' };
        else if (op === 'dialog:open') {
          try { reply = { ok: true, value: (await answer('dialog:open', args)) ?? null }; } catch (e) { reply = { ok: false, error: String(e?.message ?? e) }; }
        } else reply = { ok: false, error: `Command ${op} not allowed by ACL` };
      } else {
        calls.push({ at: Date.now(), cmd, args });
        try { reply = { ok: true, value: (await answer(cmd, args)) ?? null }; } catch (e) { reply = { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) }; }
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(reply));
      return;
    }
    if (url.pathname === '/__events') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.write(': open\n\n');
      clients.add(res);
      req.on('close', () => clients.delete(res));
      return;
    }
    // The embedded store's lookup: the path, then .html, then /index.html, then the start page.
    let p = decodeURIComponent(url.pathname).replace(/\/$/, '');
    p = p === '' ? 'index.html' : p.slice(1);
    for (const key of [p, `${p}.html`, `${p}/index.html`, 'index.html']) {
      try {
        const file = path.join(assets, key);
        if (!file.startsWith(assets)) break;
        if (!(await stat(file)).isFile()) continue;
        res.writeHead(200, { 'content-type': TYPES[path.extname(key)] ?? 'application/octet-stream' });
        res.end(await readFile(file));
        return;
      } catch { /* next key */ }
    }
    res.writeHead(404);
    res.end(`asset not found: ${url.pathname}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    calls,
    saves,
    focus,
    layoutFile,
    bridge,
    ptys,
    called: (cmd) => calls.filter((c) => c.cmd === cmd),
    async close() {
      for (const res of clients) res.end();
      for (const term of ptys.values()) term.kill('SIGKILL');
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}
