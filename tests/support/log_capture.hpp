/*
 * Swaps spdlog's default logger for one that writes to an in-memory sink, and puts the old one
 * back on destruction. Meanwhile, messages sent through the default logger reach only the sink.
 */
#pragma once
// Captures what the process logger prints while it lives, for tests that check a warning.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace velmora::test_support {

class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // A new logger starts at info; trace lets the lower levels through too.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    // Restores whatever was the default at construction, so nested captures must end in reverse
    // order.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }

    // Lines that start with `message`.
    std::vector<Line> starting_with(std::string_view message) const {
        std::vector<Line> out;
        for (auto& l : lines())
            if (l.text.starts_with(message)) out.push_back(l);
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // Separate from the mutex base_sink holds while logging, which is protected and out of
        // LogCapture's reach.
        mutable std::mutex lines_mutex;
        std::vector<Line> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            // The payload is the bare message without time or level prefix, and only a view, hence
            // the copy.
            lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace velmora::test_support
