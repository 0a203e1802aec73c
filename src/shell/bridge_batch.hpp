#pragma once
// Bridge envelopes written once and handed over together: the output of one read of a session, or one burst of a
// terminal, goes to the desktop in one call instead of one per line. The envelopes of a read's lines differ only in
// their payload's "line" string: such a run is kept as the lines and the one envelope text around them, and an
// envelope of it is written only where one is wanted (the desktop hands the page the run itself).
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
        entries_.push_back({topics_intern(topic), text_.size(), 0, 0, 0, 0});
        return text_;
    }
    void end() {
        entries_.back().length = text_.size() - entries_.back().offset;
        ++envelopes_;
    }
    // The envelopes of a run of lines (each followed by "\n", valid UTF-8): each is `head`, the line's escaped
    // text, `tail`. Nothing for no lines.
    void add_lines(std::string_view topic, std::string_view head, std::string_view tail, std::string_view lines);

    // A part of the batch: one envelope's text, or a run of lines and the envelope text around each.
    struct Part {
        std::string_view topic;
        std::string_view text;  // the envelope, or the run's lines
        std::string_view head, tail;
        std::size_t lines = 0;  // 0: one envelope
        bool is_run() const { return lines > 0; }
        std::size_t envelopes() const { return is_run() ? lines : 1; }
        // The part's text as it is kept: a run's head, tail and lines back to back.
        std::string_view kept() const {
            return is_run() ? std::string_view(head.data(), head.size() + tail.size() + text.size()) : text;
        }
        // The run whose kept text is `kept`, its head and tail that long.
        static Part run(std::string_view topic, std::string_view kept, std::size_t head, std::size_t tail,
                        std::size_t lines) {
            return Part{topic, kept.substr(head + tail), kept.substr(0, head), kept.substr(head, tail), lines};
        }
    };
    std::size_t parts() const { return entries_.size(); }
    Part part(std::size_t i) const;

    // Envelopes, each line of a run counted.
    std::size_t size() const { return envelopes_; }
    bool empty() const { return entries_.empty(); }
    // Each envelope's topic and text, in order; the text of a run's envelope is valid until the next call.
    template <class F>
    void for_each_envelope(F&& f) const {
        std::string scratch;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Part p = part(i);
            if (!p.is_run()) {
                f(p.topic, p.text);
                continue;
            }
            for (std::string_view rest = p.text; !rest.empty();) {
                scratch.clear();
                const std::size_t n = append_line_envelope(scratch, p.head, p.tail, rest);
                f(p.topic, std::string_view(scratch));
                rest.remove_prefix(n < rest.size() ? n + 1 : n);
            }
        }
    }
    // Every envelope's text, in order.
    std::vector<std::string> envelopes() const;
    // The text the batch keeps: envelopes, runs' lines and the text around them.
    std::size_t bytes() const { return text_.size(); }

    // Appends the envelope of the first line of `lines` (up to its "\n"), between `head` and `tail`; answers that
    // line's length.
    static std::size_t append_line_envelope(std::string& out, std::string_view head, std::string_view tail,
                                            std::string_view lines);

private:
    struct Entry {
        std::size_t topic;
        std::size_t offset;  // a run: head, tail and lines, back to back
        std::size_t length;
        std::size_t head;
        std::size_t tail;
        std::size_t lines;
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
    std::size_t envelopes_ = 0;
};

}  // namespace velmora::shell
