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
    return core::json::write_record<nlohmann::ordered_json>(*this);
}

core::Result<BridgeEnvelope> BridgeEnvelope::read(const core::json::Value& v) {
    return core::json::read_record<BridgeEnvelope>(v, core::json::ReadOptions{});
}

core::Result<void> AppHandle::emit_bridge(const BridgeBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (auto r = emit_all(kBridgeEvent, batch.envelope(i)); !r) return r;
    return {};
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
    if (auto r = app->emit_bridge(batch); !r)
        spdlog::warn("bridge emit failed{}{}{}", core::kv("error", r.error().outermost()), core::kv("topic", batch.topic(0)),
                     core::kv("envelopes", batch.size()));
}

LineEnvelopes::LineEnvelopes(const BridgeEnvelope& probe) : topic_(probe.topic) {
    const std::string whole = core::json::compact(probe.to_json());
    // The first such text is the member itself: inside a string every quote stands escaped, so `"line":"`
    // cannot appear there.
    static constexpr std::string_view kLine = "\"line\":\"";
    const size_t at = whole.find(kLine);
    const size_t split = at == std::string::npos ? whole.size() : at + kLine.size();
    head_ = whole.substr(0, split);
    tail_ = whole.substr(split);
}

void LineEnvelopes::add_to(BridgeBatch& batch, std::string_view lines) const {
    if (lines.empty()) return;
    // The batch's text grows once for the run: each line's text and its envelope's two parts (escapes aside).
    const auto count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1;
    std::string& text = batch.begin(topic_);
    text.reserve(text.size() + lines.size() + count * (head_.size() + tail_.size()));
    for (bool first = true; !lines.empty(); first = false) {
        std::string& out = first ? text : batch.begin(topic_);
        out += head_;
        const size_t n = core::json::append_escaped_line(out, lines);
        out += tail_;
        batch.end();
        lines.remove_prefix(n < lines.size() ? n + 1 : n);
    }
}

}  // namespace bridge
}  // namespace velmora::shell
