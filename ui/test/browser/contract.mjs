// The host object's members as README's contract block names them, so that the tests hold the object (in
// Chromium and in the program's own windows) to the text and not to a copy of it.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const readme = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'README.md');

export async function readmeHostMembers() {
  const text = await readFile(readme, 'utf8');
  const block = text.match(/```\nwindow\.__VELMORA__ = \{\n([\s\S]*?)\n\}\n```/);
  if (!block) throw new Error('README.md has no window.__VELMORA__ block');
  return [...block[1].matchAll(/^ {2}(\w+)\(/gm)].map((m) => m[1]);
}
