#pragma once
// The bridge event: the one channel through which native code tells the web pages something.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge_batch.hpp"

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
// Hands the batch to the desktop in one call; a failure is logged, never returned. `app` may be null.
void emit_batch(AppHandle* app, const BridgeBatch& batch);

// The envelopes of a run of output lines that differ only in their payload's "line" string: the text of one
// envelope around that string's escaped text, taken from `probe`, whose "line" is "". Each line's envelope is
// then the text the envelope's own writer makes, without a value or a writer per line.
class LineEnvelopes {
public:
    explicit LineEnvelopes(const BridgeEnvelope& probe);
    // The envelope of each line of `lines` (valid UTF-8, each line followed by "\n"), in order.
    void add_to(BridgeBatch& batch, std::string_view lines) const;

private:
    std::string topic_;
    std::string head_;  // up to the line's text
    std::string tail_;  // after it
    bool as_run_ = false;  // the split is at the payload's "line"
};
}  // namespace bridge

}  // namespace velmora::shell
