/*
 * Builds bridge envelopes, writes them as compact JSON and passes them to the application handle,
 * singly or gathered in a batch. The batch keeps one growing text, and its entries point into it
 * by offset and length. LineEnvelopes cuts a sample envelope at its "line" string, then adds
 * output lines as one run, or as an envelope each where the cut is not at the payload's own
 * member. emit_batch hands the result to emit_bridge, whose default here unrolls runs and sends
 * each text through emit_all.
 */
#include "shell/bridge.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"

namespace velmora::shell {

BridgeEnvelope BridgeEnvelope::native(std::string_view topic, std::string_view action, nlohmann::json payload) {
    return BridgeEnvelope{1, std::string(kNativeSource), std::string(topic), std::string(action),
                          core::now_unix_millis(), std::move(payload)};
}

VELMORA_RECORD(BridgeEnvelope, field(version), field(source), field(topic), field(action), field(timestamp),
               field(payload))

nlohmann::ordered_json BridgeEnvelope::to_json() const {
    // An ordered_json keeps keys in the order they are inserted, where a plain json object would
    // sort them.
    return core::json::write_record<nlohmann::ordered_json>(*this);
}

core::Result<BridgeEnvelope> BridgeEnvelope::read(const core::json::Value& v) {
    return core::json::read_record<BridgeEnvelope>(v, core::json::ReadOptions{});
}

core::Result<void> AppHandle::emit_bridge(const BridgeBatch& batch) {
    core::Result<void> result;
    batch.for_each_envelope([&](std::string_view, std::string_view text) {
        // After the first failure the remaining envelopes are walked but not sent, and that first
        // error is the one returned.
        if (result) result = emit_all(kBridgeEvent, text);
    });
    return result;
}

void BridgeBatch::add_lines(std::string_view topic, std::string_view head, std::string_view tail,
                            std::string_view lines) {
    // An entry with zero lines would be read back as a single envelope, and back() below needs a
    // character.
    if (lines.empty()) return;
    // A last line without its newline still counts: "a\nb" and "a\nb\n" both give 2, the number
    // for_each_envelope writes.
    const auto count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) +
                       (lines.back() == '\n' ? 0 : 1);
    entries_.push_back({topics_intern(topic), text_.size(), head.size() + tail.size() + lines.size(), head.size(),
                        tail.size(), count});
    text_.reserve(text_.size() + head.size() + tail.size() + lines.size());
    // Part::run relies on this order: with a head of 10 bytes and a tail of 2, the lines start 12
    // bytes after the offset.
    text_ += head;
    text_ += tail;
    text_ += lines;
    envelopes_ += count;
}

BridgeBatch::Part BridgeBatch::part(std::size_t i) const {
    const Entry& e = entries_[i];
    // The views point into the batch's own strings, so adding to the batch can leave an earlier
    // Part dangling.
    const std::string_view all = std::string_view(text_).substr(e.offset, e.length);
    if (e.lines == 0) return Part{topics_[e.topic], all, {}, {}, 0};
    return Part::run(topics_[e.topic], all, e.head, e.tail, e.lines);
}

std::size_t BridgeBatch::append_line_envelope(std::string& out, std::string_view head, std::string_view tail,
                                              std::string_view lines) {
    out += head;
    // Callers step through the raw lines by this count, so it has to be raw bytes: for a"b it is
    // 3, though 4 are written.
    const std::size_t n = core::json::append_escaped_line(out, lines);
    out += tail;
    return n;
}

std::vector<std::string> BridgeBatch::envelopes() const {
    std::vector<std::string> out;
    out.reserve(size());
    for_each_envelope([&out](std::string_view, std::string_view text) { out.emplace_back(text); });
    return out;
}

namespace bridge {

void emit_native(AppHandle* app, std::string_view topic, std::string_view action, nlohmann::json payload) {
    if (!app) {
        spdlog::debug("bridge emit skipped: no app handle{}{}", core::kv("topic", topic), core::kv("action", action));
        return;
    }
    const BridgeEnvelope env = BridgeEnvelope::native(topic, action, std::move(payload));
    if (auto r = app->emit_all(kBridgeEvent, core::json::compact(env.to_json())); !r)
        spdlog::warn("bridge emit failed{}{}{}", core::kv("error", r.error().outermost()), core::kv("topic", topic),
                     core::kv("action", action));
}

void emit_batch(AppHandle* app, const BridgeBatch& batch) {
    if (!app || batch.empty()) return;
    // The batch is not empty here, so part(0) exists; the log names that part's topic alone.
    if (auto r = app->emit_bridge(batch); !r)
        spdlog::warn("bridge emit failed{}{}{}", core::kv("error", r.error().outermost()), core::kv("topic", batch.part(0).topic),
                     core::kv("envelopes", batch.size()));
}

LineEnvelopes::LineEnvelopes(const BridgeEnvelope& probe) : topic_(probe.topic) {
    const std::string whole = core::json::compact(probe.to_json());
    // The first such text is a member's name: inside a string every quote stands escaped, so `"line":"`
    // cannot appear there.
    static constexpr std::string_view kLine = "\"line\":\"";
    const size_t at = whole.find(kLine);
    // For a payload of just an empty "line", the head ends with the string's opening quote and the
    // tail is "}}.
    const size_t split = at == std::string::npos ? whole.size() : at + kLine.size();
    head_ = whole.substr(0, split);
    tail_ = whole.substr(split);
    // A page is handed the run as its lines and this text around them, and makes each envelope by setting the
    // payload's "line": only where that member is the one split at.
    if (at != std::string::npos) {
        // Tries the cut with "x" as the line. If an earlier nested object has its own "line", the
        // x lands there, the payload's member stays empty and as_run_ stays false. The contains()
        // tests come first because operator[] on a const object needs the key to exist.
        const auto back = nlohmann::json::parse(head_ + "x" + tail_, nullptr, false);
        const auto* line = back.is_object() && back.contains("payload") && back["payload"].is_object() &&
                                   back["payload"].contains("line")
                               ? &back["payload"]["line"]
                               : nullptr;
        as_run_ = line && *line == "x";
    }
}

void LineEnvelopes::add_to(BridgeBatch& batch, std::string_view lines) const {
    if (as_run_) {
        batch.add_lines(topic_, head_, tail_, lines);
        return;
    }
    while (!lines.empty()) {
        const size_t n = BridgeBatch::append_line_envelope(batch.begin(topic_), head_, tail_, lines);
        batch.end();
        // Steps over the newline too, except after a last line without one. An empty line has n =
        // 0 but still moves on by 1.
        lines.remove_prefix(n < lines.size() ? n + 1 : n);
    }
}

}  // namespace bridge
}  // namespace velmora::shell
