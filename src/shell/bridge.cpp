#include "shell/bridge.hpp"

#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace velmora::shell {

BridgeEnvelope BridgeEnvelope::native(std::string_view topic, std::string_view action, nlohmann::json payload) {
    return BridgeEnvelope{1, std::string(kNativeSource), std::string(topic), std::string(action),
                          core::now_unix_millis(), std::move(payload)};
}

nlohmann::ordered_json BridgeEnvelope::to_json() const {
    nlohmann::ordered_json j;
    j["version"] = version;
    j["source"] = source;
    j["topic"] = topic;
    j["action"] = action;
    j["timestamp"] = timestamp;
    j["payload"] = payload;
    return j;
}

core::Result<BridgeEnvelope> BridgeEnvelope::read(const core::json::Value& v) {
    VTRY(auto r, core::json::RecordReader::open(v, "struct BridgeEnvelope",
                                                {"version", "source", "topic", "action", "timestamp", "payload"}));
    BridgeEnvelope e;
    VTRY(e.version, r.required<uint8_t>("version"));
    VTRY(e.source, r.required<std::string>("source"));
    VTRY(e.topic, r.required<std::string>("topic"));
    VTRY(e.action, r.required<std::string>("action"));
    VTRY(e.timestamp, r.required<uint64_t>("timestamp"));
    VTRY(e.payload, r.required<nlohmann::json>("payload"));
    VTRY_VOID(r.finish());
    return e;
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
