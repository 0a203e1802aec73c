import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { preferencesUpdate } from '../../src/supervisor/prefs.js';
import { prefersDarkTheme, applyTheme } from '../../src/start/theme.js';
import { invoke, NOT_AVAILABLE, listenBridge } from '../../src/ipc.js';

describe('supervisor preferences', () => {
  test('saving the switches leaves the consumption limits and the proxy out', () => {
    for (const [a, b] of [[true, false], [false, false]]) {
      assert.deepEqual(preferencesUpdate(a, b), { auto_launch_on_boot: a, auto_start_daemon: b });
    }
  });
});

describe('start page theme', () => {
  const cases = [
    ['dark', false, true], ['system', true, true], ['system', false, false], [null, true, true],
    ['', true, true], [null, false, false], ['light', true, false], ['sepia', true, false],
  ];
  for (const [stored, systemDark, dark] of cases) {
    test(`${JSON.stringify(stored)} with system dark ${systemDark}`, () => assert.equal(prefersDarkTheme(stored, systemDark), dark));
  }
  test('storage that throws leaves the page light and raises nothing', () => {
    const classes = new Set();
    const win = {
      get localStorage() { throw new Error('denied'); },
      matchMedia: () => ({ matches: true }),
      document: { documentElement: { classList: { add: (c) => classes.add(c) } } },
    };
    applyTheme(win);
    assert.equal(classes.size, 0);
  });
});

describe('ipc', () => {
  test('without the native host a call fails at once saying so', async () => {
    delete globalThis.__VELMORA__;
    await assert.rejects(invoke('get_desktop_bootstrap'), (e) => e.message === NOT_AVAILABLE);
  });
  test('calls and bridge events go through the host the desktop layer installs', async () => {
    const calls = [];
    const listeners = [];
    globalThis.__VELMORA__ = {
      invoke: async (cmd, args) => { calls.push([cmd, args]); if (cmd === 'bad') throw 'no such thing'; return 7; },
      listen: (name, fn) => { listeners.push([name, fn]); return () => listeners.splice(0); },
    };
    try {
      assert.equal(await invoke('x', { args: { a: 1 } }), 7);
      await assert.rejects(invoke('bad'), (e) => e === 'no such thing');
      assert.deepEqual(calls, [['x', { args: { a: 1 } }], ['bad', {}]]);
      const seen = [];
      const stop = listenBridge('pty', (env) => seen.push(env.action));
      const [name, deliver] = listeners[0];
      assert.equal(name, 'velmora://bridge');
      deliver({ topic: 'pty', action: 'data' });
      deliver(JSON.stringify({ topic: 'pty', action: 'exit' }));
      deliver({ topic: 'workbench', action: 'focus' });
      deliver('not json');
      assert.deepEqual(seen, ['data', 'exit']);
      stop();
      assert.equal(listeners.length, 0);
    } finally {
      delete globalThis.__VELMORA__;
    }
  });
});
