#pragma once
// What a terminal sent to the pages, as a recording application handle saw it.
#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "support/recording_app.hpp"

namespace velmora::test_support {

// The bridge events of one pty, in order.
struct PtyEvents {
    std::string data;  // every "data" payload decoded and joined
    int exits = 0;
    bool exit_last = true;  // no "data" came after an "exit"
};

inline PtyEvents events_of(const RecordingApp& app, const std::string& id) {
    PtyEvents ev;
    for (const auto& e : app.emitted()) {
        const auto& env = e.payload;
        if (env.value("topic", "") != "pty" || env["payload"].value("ptyId", "") != id) continue;
        if (env["action"] == "data") {
            if (ev.exits) ev.exit_last = false;
            ev.data += core::decode_base64(env["payload"]["data"].get<std::string>()).value();
        } else if (env["action"] == "exit") {
            ++ev.exits;
        }
    }
    return ev;
}

}  // namespace velmora::test_support
