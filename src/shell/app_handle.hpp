#pragma once
// What native code needs of the desktop application: emitting named events to every page, and
// bringing windows forward. The desktop layer implements it; tests use a recording fake.
#include <string_view>

#include "core/error.hpp"
#include "shell/bridge_batch.hpp"

namespace velmora::shell {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Emits a framework event to every window and page; the payload is compact JSON text.
    virtual core::Result<void> emit_all(std::string_view event, std::string_view payload_json) = 0;
    // Several "velmora://bridge" envelopes at once, in order. By default each goes through emit_all; the desktop
    // takes them in one hand-off.
    virtual core::Result<void> emit_bridge(const BridgeBatch& batch);
};

}  // namespace velmora::shell
