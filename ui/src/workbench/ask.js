// The prompt and confirmation dialogs' answers. The page's state holds what the open dialog shows, plain data;
// the promise of whoever asked waits here, so the state never holds a function.
// `show(dialog)` shows a dialog, or none for null (the page sends it to its reducer); each dialog shown carries
// an `id` of its own, so that one taking another's place starts afresh.
export function createAsk(show) {
  let pending = null;
  let shown = 0;
  return {
    // Shows `dialog` and answers what the user answers: the text, true, or null on cancel. A dialog asked for
    // while another is open takes its place; the earlier one counts as cancelled.
    ask(dialog) {
      return new Promise((resolve) => {
        const earlier = pending;
        pending = resolve;
        shown += 1;
        show({ ...dialog, id: shown });
        earlier?.(null);
      });
    },
    // The open dialog's answer: it closes, and its asker gets `value`.
    answer(value) {
      const resolve = pending;
      if (!resolve) return;
      pending = null;
      show(null);
      resolve(value);
    },
  };
}
