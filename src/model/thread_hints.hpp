#pragma once
// Display hints for the items of an external thread, and the status a thread's items suggest.
// Pure functions: nothing here fails or does I/O. Also defines DisplayHint::infer_for,
// EnvelopedThreadItem::from_item, ContentPart::flatten_text and ThreadIdentity::fallback.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/thread_records.hpp"

namespace velmora::model {

// Trimmed (Unicode white space), every CR and LF turned into one space, then cut to `max` characters
// with "…" appended when longer.
std::string truncate_summary(std::string_view text, size_t max);

// One EnvelopedThreadItem::from_item per item, in order.
std::vector<EnvelopedThreadItem> envelop_all(std::vector<ThreadItem> items);

// "executing" while a call is unanswered, "thinking" after a user's message, otherwise "waiting".
ThreadStatus infer_status_from_items(const std::vector<ThreadItem>& items);

}  // namespace velmora::model
