#pragma once
// The events on their way from any thread to the windows: emit_all, emit_all_held_for and emit_bridge put them in
// one queue, in order, and one turn of the main loop takes the whole queue (one hand-off to the loop for any number
// of events, not one per event). The queue's text is bounded: past the bound an event is counted and dropped, and
// the turn that takes the queue says how many (the main loop only stops taking when it hangs).
#include <cstdint>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_batch.hpp"

namespace velmora::desktop {

class Outbox {
public:
    static constexpr std::size_t kDefaultLimit = std::size_t(32) << 20;
    explicit Outbox(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    struct Entry {
        uint32_t event;
        int32_t topic;     // index of the bridge topic, or -1: none read
        int32_t held_for;  // index of the window that gets it once it listens, or -1
        std::size_t offset;
        std::size_t length;
        // A run of a bridge batch's lines: its text is the run's kept text (BridgeBatch::Part::kept).
        uint32_t head = 0;
        uint32_t tail = 0;
        std::size_t lines = 0;  // 0: one payload
    };
    // What a turn takes: the entries in order, their text and names.
    struct Taken {
        std::string text;
        std::vector<Entry> entries;
        std::vector<std::string> names;
        uint64_t dropped = 0;
        std::string_view name(int32_t i) const { return names[std::size_t(i)]; }
        std::optional<std::string_view> topic(const Entry& e) const {
            return e.topic < 0 ? std::nullopt : std::optional<std::string_view>(names[std::size_t(e.topic)]);
        }
        std::string_view payload(const Entry& e) const { return std::string_view(text).substr(e.offset, e.length); }
        shell::BridgeBatch::Part run(const Entry& e) const {
            return shell::BridgeBatch::Part::run(topic(e).value_or(""), payload(e), e.head, e.tail, e.lines);
        }
    };

    // Each returns true when the caller must hand a turn to the main loop: none is waiting for the queue yet.
    bool push(std::string_view event, std::optional<std::string_view> topic, std::string_view held_for,
              std::string_view payload);
    bool push(std::string_view event, const shell::BridgeBatch& batch);
    // The whole queue; the next push asks for a turn again.
    Taken take();
    // The text queued.
    std::size_t bytes();

private:
    int32_t intern(std::string_view name);
    bool add(Entry entry, std::string_view text, std::size_t envelopes);

    const std::size_t limit_;
    std::mutex mu_;
    Taken queue_;
    bool turn_asked_ = false;
};

}  // namespace velmora::desktop
