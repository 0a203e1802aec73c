// Tells whether the page reached the native side's bridge.
document.addEventListener('DOMContentLoaded', () => {
  const line = document.getElementById('version');
  if (line) line.textContent = window.__VELMORA__ ? 'Native bridge ready.' : 'Native bridge missing.';
});
