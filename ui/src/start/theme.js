// Runs before the splash is drawn: dark for "dark", for "system" or nothing stored when the system prefers dark.
export function prefersDarkTheme(stored, systemDark) {
  if (stored === 'dark') return true;
  if (stored === 'system' || stored === null || stored === undefined || stored === '') return systemDark;
  return false;
}

export function applyTheme(win = window) {
  let stored = null;
  try {
    stored = win.localStorage.getItem('theme');
  } catch {
    return;
  }
  let systemDark = false;
  try { systemDark = win.matchMedia('(prefers-color-scheme: dark)').matches; } catch { /* light */ }
  if (prefersDarkTheme(stored, systemDark)) win.document.documentElement.classList.add('dark');
}
