// The terminal emulator of one tab, with its add-ons; it knows nothing of the pseudo-terminal it shows.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';

// Opened in `box`, fitted to it when it is shown; Ctrl+F goes to `toggleSearch` and not to the shell.
export function createEmulator(box, { toggleSearch }) {
  const term = new Terminal({
    fontFamily: "'JetBrains Mono', Menlo, Consolas, monospace",
    fontSize: 13,
    cursorBlink: true,
    theme: { background: '#0d0d10', foreground: '#e6e6e6', cursor: '#e6e6e6' },
    scrollback: 10000,
    allowProposedApi: true,
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(search);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(new WebLinksAddon());
  term.open(box);
  // The emulator itself, for whoever drives the real window: the desktop's own test reads its buffer.
  Object.defineProperty(box, 'terminal', { value: term, configurable: true });
  if (box.offsetParent !== null) fit.fit();

  term.attachCustomKeyEventHandler((ev) => {
    if (ev.type === 'keydown' && ev.ctrlKey && ev.key.toLowerCase() === 'f') {
      toggleSearch();
      return false;
    }
    return true;
  });
  return { term, fit, search };
}
