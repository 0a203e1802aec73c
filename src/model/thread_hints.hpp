#pragma once
// Display hints for the items of an external thread, and the status a thread's items suggest.
// Pure functions: nothing here fails or does I/O.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/thread_records.hpp"

namespace velmora::model {

// The texts of the parts joined by line feeds; images are skipped. A leading empty text adds no separator.
std::string flatten_text(const std::vector<ContentPart>& parts);

// Trimmed (Unicode white space), every CR and LF turned into one space, then cut to `max` characters
// with "…" appended when longer.
std::string truncate_summary(std::string_view text, size_t max);

// The one-line summary, layer, severity, group key and promotion of one item.
DisplayHint infer_display_hint(const ThreadItem& item);

// The item with its hint.
EnvelopedThreadItem envelop(ThreadItem item);
// One `envelop` per item, in order.
std::vector<EnvelopedThreadItem> envelop_all(std::vector<ThreadItem> items);

// The identity of a thread whose source cannot tell one: {"fallback", 0}.
ThreadIdentity fallback_thread_identity();

// "executing" while a call is unanswered, "thinking" after a user's message, otherwise "waiting".
ThreadStatus infer_status_from_items(const std::vector<ThreadItem>& items);

}  // namespace velmora::model
