/*
 * Turns a session's memory into one Markdown string, section by section in a fixed order.
 * render_markdown appends to a single buffer, hands the four priority lists to render_bullets and
 * passes note text and tags through escape_markdown. The title, the ids and times and the headings
 * for priority context and working memory are always written; the other parts appear only when
 * they hold something.
 */
#include "memory/notepad.hpp"

#include <fmt/format.h>

#include "memory/records.hpp"

namespace velmora::memory {

void render_bullets(std::string& out, std::string_view label, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += fmt::format("### {}\n\n", label);
    for (const auto& i : items) out += fmt::format("- {}\n", i);
    out += '\n';
}

std::string escape_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Works byte by byte: the escaped signs are all ASCII, and no byte of a longer UTF-8
        // character equals one of them, so such characters pass through whole. The backslash is in
        // the set too, or one typed in a note would join with the sign after it.
        if (std::string_view("()*[\\]_`~").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string render_markdown(const SessionMemory& m) {
    std::string out = "# Session Notepad\n\n";
    out += fmt::format("- session_id: `{}`\n- runtime: `{}`\n- project_path: `{}`\n", m.session_id, m.runtime_id,
                       m.project_path);
    out += fmt::format("- created_at: {}\n- updated_at: {}\n\n", m.created_at, m.updated_at);
    out += "## Priority Context\n\n";
    const auto& p = m.priority_context;
    render_bullets(out, "Critical decisions", p.critical_decisions);
    render_bullets(out, "Blocking issues", p.blocking_issues);
    render_bullets(out, "Important discoveries", p.important_discoveries);
    render_bullets(out, "Next steps", p.next_steps);
    out += "## Working Memory\n\n";
    const auto& w = m.working_memory;
    if (!w.current_task.empty()) out += fmt::format("- current_task: {}\n", w.current_task);
    if (!w.subtasks_pending.empty()) {
        out += "### Pending subtasks\n\n";
        for (const auto& s : w.subtasks_pending) out += fmt::format("- [ ] {} \u2014 {}\n", s.title, s.status);
    }
    if (!w.subtasks_completed.empty()) {
        out += "### Completed subtasks\n\n";
        for (const auto& s : w.subtasks_completed) out += fmt::format("- [x] {} \u2014 {}\n", s.title, s.status);
    }
    if (w.last_action) {
        out += fmt::format("### Last action\n\n- kind: {}\n- summary: {}\n- at: {}\n\n", w.last_action->kind,
                           w.last_action->summary, w.last_action->at);
    }
    if (!m.manual_notes.empty()) {
        out += "## Manual Notes\n\n";
        for (const auto& n : m.manual_notes) {
            std::string tags;
            // Tags "ci" and "a_b" give " _ci, a\_b_": the outer underscores mark emphasis, and the
            // escaped inner one cannot end it early. Without tags the string stays empty, which
            // leaves one space after the bracket.
            if (!n.tags.empty()) {
                tags = " _";
                for (size_t i = 0; i < n.tags.size(); ++i) {
                    if (i) tags += ", ";
                    tags += escape_markdown(n.tags[i]);
                }
                tags += '_';
            }
            out += fmt::format("- [{}]{} {}\n", n.at, tags, escape_markdown(n.content));
        }
        out += '\n';
    }
    if (!m.retry_history.empty()) {
        out += "## Retry history\n\n";
        for (const auto& r : m.retry_history) out += fmt::format("- attempt {} @ {}: {}\n", r.attempt, r.at, r.reason);
    }
    return out;
}

}  // namespace velmora::memory
