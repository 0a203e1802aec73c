#pragma once
// Bridge envelopes written once and handed over together: the output of one read of a session, or one burst of a
// terminal, goes to the desktop in one call instead of one per line.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

class BridgeBatch {
public:
    // One envelope's compact JSON text, as BridgeEnvelope::to_json() writes it, under its topic.
    void add(std::string_view topic, std::string_view envelope_json) {
        begin(topic).append(envelope_json);
        end();
    }
    // Writing an envelope in place: append its text to what begin() returns, then call end().
    std::string& begin(std::string_view topic) {
        entries_.push_back({topics_intern(topic), text_.size(), 0});
        return text_;
    }
    void end() { entries_.back().length = text_.size() - entries_.back().offset; }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::string_view topic(std::size_t i) const { return topics_[entries_[i].topic]; }
    std::string_view envelope(std::size_t i) const {
        return std::string_view(text_).substr(entries_[i].offset, entries_[i].length);
    }
    // All envelopes' text, back to back.
    std::size_t bytes() const { return text_.size(); }

private:
    struct Entry {
        std::size_t topic;
        std::size_t offset;
        std::size_t length;
    };
    std::size_t topics_intern(std::string_view topic) {
        for (std::size_t i = 0; i < topics_.size(); ++i)
            if (topics_[i] == topic) return i;
        topics_.emplace_back(topic);
        return topics_.size() - 1;
    }
    std::string text_;
    std::vector<Entry> entries_;
    std::vector<std::string> topics_;  // few: a batch comes from one source
};

}  // namespace velmora::shell
