// Builds the three pages into one folder that the desktop layer embeds:
//   index.html, terminal/index.html, supervisor/index.html and static/ (the workbench's scripts, styles, font).
// Usage: node build.mjs [--out DIR]   (default: ../build/ui)
import * as esbuild from 'esbuild';
import { readFile, writeFile, mkdir, rm, readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outFlag = process.argv.indexOf('--out');
const out = path.resolve(outFlag > 0 ? process.argv[outFlag + 1] : path.join(here, '..', 'build', 'ui'));
const src = (p) => path.join(here, 'src', p);
const monaco = (p) => path.join(here, 'node_modules', 'monaco-editor', 'esm', 'vs', p);

// The supervisor page's hint names the settings' built-in server address; it is read from the one place
// that defines it.
async function defaultServerUrl() {
  const header = await readFile(path.join(here, '..', 'src', 'shell', 'config.hpp'), 'utf8');
  const m = header.match(/kDefaultServerUrl\s*=\s*"([^"]*)"/);
  if (!m) throw new Error('kDefaultServerUrl not found in src/shell/config.hpp');
  return m[1];
}

async function bundleText(options) {
  const result = await esbuild.build({ bundle: true, write: false, minify: true, target: 'es2020', logLevel: 'warning', ...options });
  // An inline script must not close its own element.
  return result.outputFiles[0].text.replace(/<\/script/gi, '<\\/script');
}

const fill = (template, values) => template.replace(/__([A-Z_]+)__/g, (all, key) => (key in values ? values[key] : all));

await rm(out, { recursive: true, force: true });
await mkdir(path.join(out, 'terminal'), { recursive: true });
await mkdir(path.join(out, 'supervisor'), { recursive: true });

await esbuild.build({
  entryPoints: { workbench: src('workbench/main.jsx') },
  outdir: path.join(out, 'static', 'js'),
  bundle: true,
  splitting: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  loader: { '.ttf': 'file' },
  assetNames: '../font/[name].[hash]',
  chunkNames: 'async/[name].[hash]',
  // The editor is built on its own below and loaded by address when the first file opens.
  external: ['/static/js/editor/*'],
  logLevel: 'warning',
});
// The code editor: its script, its chunks and one style sheet with all of its styles. esbuild also writes, for
// every chunk, a copy of the styles the chunk's modules import; the editor's own sheet already holds them and
// nothing loads the copies, so they are not kept.
const editorOut = path.join(out, 'static', 'js', 'editor');
await esbuild.build({
  entryPoints: { editor: path.join(here, 'node_modules', 'monaco-editor', 'esm', 'vs', 'editor', 'editor.main.js') },
  outdir: editorOut,
  bundle: true,
  splitting: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  loader: { '.ttf': 'file' },
  assetNames: '[name].[hash]',
  chunkNames: 'async/[name].[hash]',
  logLevel: 'warning',
});
for (const name of await readdir(path.join(editorOut, 'async'))) {
  if (name.endsWith('.css')) await rm(path.join(editorOut, 'async', name));
}
await esbuild.build({
  entryPoints: {
    'editor.worker': monaco('editor/editor.worker.js'),
    'json.worker': monaco('language/json/json.worker.js'),
    'ts.worker': monaco('language/typescript/ts.worker.js'),
  },
  outdir: path.join(out, 'static', 'js'),
  bundle: true,
  format: 'iife',
  minify: true,
  target: 'es2020',
  logLevel: 'warning',
});
await writeFile(path.join(out, 'terminal', 'index.html'), await readFile(src('workbench/index.html')));

const supervisorScript = await bundleText({ entryPoints: [src('supervisor/supervisor.js')], format: 'esm' });
const supervisor = fill(await readFile(src('supervisor/index.html'), 'utf8'), {
  SCRIPT: supervisorScript,
  DEFAULT_SERVER_URL: await defaultServerUrl(),
});
await writeFile(path.join(out, 'supervisor', 'index.html'), supervisor);

const themeScript = await bundleText({
  stdin: { contents: "import { applyTheme } from './theme.js'; applyTheme();", resolveDir: src('start') },
  format: 'iife',
});
const startScript = await bundleText({
  stdin: { contents: "import { startPage } from './start.js'; startPage();", resolveDir: src('start') },
  format: 'iife',
});
await writeFile(path.join(out, 'index.html'),
  fill(await readFile(src('start/index.html'), 'utf8'), { THEME_SCRIPT: themeScript, START_SCRIPT: startScript }));
