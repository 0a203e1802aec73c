#include "shell/bridge.hpp"

#include <spdlog/spdlog.h>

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

}  // namespace bridge
}  // namespace velmora::shell
