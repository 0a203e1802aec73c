#pragma once
// The bridge event: the one channel through which native code tells the web pages something.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace velmora::core::json {
class Value;
}

namespace velmora::shell {

inline constexpr std::string_view kBridgeEvent = "velmora://bridge";
inline constexpr std::string_view kNativeSource = "native";

struct BridgeEnvelope {
    uint8_t version = 1;
    std::string source;
    std::string topic;
    std::string action;
    uint64_t timestamp = 0;
    nlohmann::json payload;

    bool operator==(const BridgeEnvelope&) const = default;

    // Version 1, the native source label, the wall clock in Unix milliseconds.
    static BridgeEnvelope native(std::string_view topic, std::string_view action, nlohmann::json payload);

    // The six keys, in order.
    nlohmann::ordered_json to_json() const;
    // All six keys required; other keys ignored; a key given twice is an error.
    static core::Result<BridgeEnvelope> read(const core::json::Value& v);
};

namespace bridge {
// Emits the envelope as "velmora://bridge"; a failure is logged, never returned. `app` may be null.
void emit_native(AppHandle* app, std::string_view topic, std::string_view action, nlohmann::json payload);
}  // namespace bridge

}  // namespace velmora::shell
