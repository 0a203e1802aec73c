/*
 * Keeps each event as raw text and as parsed JSON, under a mutex so that emitting threads and the
 * test can use it together.
 */
#pragma once
// An AppHandle that records every emitted event.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace velmora::test_support {

class RecordingApp : public shell::AppHandle {
public:
    struct Emitted {
        std::string event;
        std::string payload_text;
        nlohmann::json payload;
    };

    core::Result<void> emit_all(std::string_view event, std::string_view payload_json) override {
        std::lock_guard lock(mu_);
        // Checked before storing, so a failed emit leaves no record.
        if (fail_) return core::fail("no window");
        // Throws on text that is not valid JSON, and then nothing is stored.
        emitted_.push_back({std::string(event), std::string(payload_json), nlohmann::json::parse(payload_json)});
        return {};
    }

    std::vector<Emitted> emitted() const {
        std::lock_guard lock(mu_);
        return emitted_;
    }
    void set_failing(bool f) {
        std::lock_guard lock(mu_);
        fail_ = f;
    }

private:
    mutable std::mutex mu_;
    std::vector<Emitted> emitted_;
    bool fail_ = false;
};

}  // namespace velmora::test_support
