import { useEffect, useRef, useState } from 'preact/hooks';

// Prompt and confirmation over a darkened backdrop; `answer(value)` gets the text, true, or null on cancel.
export function Dialog({ dialog, answer }) {
  const [text, setText] = useState(dialog.value ?? '');
  const field = useRef(null);
  useEffect(() => { field.current?.focus(); }, []);
  const cancel = () => answer(null);
  const ok = () => answer(dialog.kind === 'prompt' ? text : true);
  return (
    <div class="backdrop" onClick={(e) => { if (e.target === e.currentTarget) cancel(); }}>
      <div class="dialog" role="dialog">
        {dialog.kind === 'prompt' ? (
          <>
            <div class="dialog-title">{dialog.title}</div>
            <input ref={field} value={text} placeholder={dialog.placeholder ?? ''}
              onInput={(e) => setText(e.currentTarget.value)}
              onKeyDown={(e) => { if (e.key === 'Enter') ok(); else if (e.key === 'Escape') cancel(); }} />
          </>
        ) : (
          <div class="dialog-message">{dialog.message}</div>
        )}
        <div class="dialog-buttons">
          <button onClick={cancel}>取消</button>
          <button class={dialog.danger ? 'danger' : 'primary'} onClick={ok}>{dialog.confirmLabel ?? '确定'}</button>
        </div>
      </div>
    </div>
  );
}

// A menu at the pointer that closes on a click elsewhere or Escape.
export function ContextMenu({ menu, close }) {
  useEffect(() => {
    const onKey = (e) => { if (e.key === 'Escape') close(); };
    const onDown = (e) => { if (!e.target.closest('.context-menu')) close(); };
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown);
    return () => { window.removeEventListener('keydown', onKey); window.removeEventListener('mousedown', onDown); };
  }, []);
  return (
    <div class="context-menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
      {menu.items.map((item) => (
        <div class="menu-item" onClick={() => { close(); item.run(); }}>{item.label}</div>
      ))}
    </div>
  );
}
