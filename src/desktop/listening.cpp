/*
 * Keeps for each window what its page listens to, the events held until it does, and the JSON text
 * on its way to it. hold() puts events aside and listen() gives back those that the new interest
 * matches. append() and append_lines() write at the end of the last chunk, while take_text() takes
 * the first and closes its brackets. The scanner at the end finds an envelope's topic in its text
 * for hold(). No lock guards the shared maps, so the calls belong on one thread.
 */
#include "desktop/listening.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "shell/bridge.hpp"

namespace velmora::desktop {

// Drops not yet reported stay in `count`: if 40 come within 3 s of the last report, the answer is
// 0 until 5 s have passed, then 40; with the backlog ended it is 40 at once.
uint64_t DropCount::take(bool backlog_ended, std::chrono::steady_clock::time_point now) {
    if (count == 0 || (!backlog_ended && now - said < kInterval)) return 0;
    said = now;
    return std::exchange(count, 0);
}

std::vector<Listening::Held> Listening::listen(const std::string& window, const std::string& event,
                                               const std::optional<std::string>& topic) {
    Interest& interest = listening_[window][event];
    // The whole event and single topics are kept apart, so that giving up one leaves the other in
    // force.
    if (topic) interest.topics.insert(*topic);
    else interest.whole = true;
    auto it = held_.find(window);
    if (it == held_.end()) return {};
    std::vector<Held> now, still;
    for (auto& h : it->second) {
        // The same rule as in wants(): a held event without a topic matches any listener of its
        // event. Both lists keep the order of arrival.
        const bool heard = h.event == event && (!topic || !h.topic || *h.topic == *topic);
        (heard ? now : still).push_back(std::move(h));
    }
    if (still.empty()) held_.erase(it);
    else it->second = std::move(still);
    return now;
}

void Listening::unlisten(const std::string& window, const std::string& event, const std::optional<std::string>& topic) {
    auto w = listening_.find(window);
    if (w == listening_.end()) return;
    auto e = w->second.find(event);
    if (e == w->second.end()) return;
    if (topic) e->second.topics.erase(*topic);
    else e->second.whole = false;
    // An entry must go with its last interest, because wants() takes an entry without `whole` as
    // listening to some topic.
    if (!e->second.whole && e->second.topics.empty()) w->second.erase(e);
}

bool Listening::wants(std::string_view window, std::string_view event, std::optional<std::string_view> topic) const {
    auto w = listening_.find(window);
    if (w == listening_.end()) return false;
    auto e = w->second.find(event);
    if (e == w->second.end()) return false;
    const Interest& i = e->second;
    if (i.whole) return true;
    return topic ? i.topics.contains(*topic) : !i.topics.empty();
}

void Listening::page_changed(const std::string& window) {
    listening_.erase(window);
    // Just the unsent text goes, and `bytes` with it. The entry stays with its serial, its
    // in-flight counts and its drop count, as the window is still the same.
    if (auto it = outgoing_.find(window); it != outgoing_.end()) {
        it->second.chunks.clear();
        it->second.bytes = 0;
    }
}

void Listening::closed(const std::string& window) {
    listening_.erase(window);
    held_.erase(window);
    // A later window of the same label gets a new entry, and so a new serial. References from
    // outgoing() end here.
    outgoing_.erase(window);
}

void Listening::hold(const std::string& window, Held held) { held_[window].push_back(std::move(held)); }

void Listening::hold(const std::string& window, const std::string& event, std::string payload) {
    // Other events get no topic, so any listener of that event receives them. The topic is read
    // before the payload is moved away.
    auto topic = event == shell::kBridgeEvent ? envelope_topic(payload) : std::nullopt;
    hold(window, Held{event, std::move(topic), std::move(payload)});
}

Listening::Outgoing& Listening::outgoing(const std::string& window) {
    auto [it, fresh] = outgoing_.try_emplace(window);
    // Counting starts at 1, so no entry made here keeps the serial 0.
    if (fresh) it->second.serial = ++serials_;
    return it->second;
}

Listening::Outgoing* Listening::find_outgoing(const std::string& window) {
    auto it = outgoing_.find(window);
    return it == outgoing_.end() ? nullptr : &it->second;
}

// The payload goes in as it is, so it must be JSON text already. Payloads 1 and 2 of "a", then 3
// of "b", leave the body `["a",[1,2]],["b",[3`. The size is checked before writing, so a chunk can
// pass kChunkBytes by its last payload.
void Listening::Outgoing::append(std::string_view event, std::string_view payload) {
    if (chunks.empty() || chunks.back().body.size() >= kChunkBytes) chunks.emplace_back();
    Chunk& c = chunks.back();
    const std::size_t before = c.body.size();
    // A run of lines cannot take a payload even under the same event name: its array holds joined
    // lines, not payloads.
    if (c.count == 0 || event != c.run_event || c.lines_open) {
        if (c.count > 0) c.body += "]],";
        c.lines_open = false;
        c.body += '[';
        c.body += core::json::compact(nlohmann::json(event));
        c.body += ",[";
        c.run_event = event;
    } else {
        c.body += ',';
    }
    c.body += payload;
    ++c.count;
    bytes += c.body.size() - before;
}

void Listening::Outgoing::append_lines(std::string_view event, const shell::BridgeBatch::Part& run) {
    // A run of its own in each chunk it reaches: [name, the envelope around "", ["line\nline..."]]. One string
    // for all its lines: the page reads it far faster than a string each.
    const std::string name = core::json::compact(nlohmann::json(event));
    for (std::string_view rest = run.text; !rest.empty();) {
        if (chunks.empty() || chunks.back().body.size() >= kChunkBytes) chunks.emplace_back();
        Chunk& c = chunks.back();
        const std::size_t before = c.body.size();
        if (c.count > 0) c.body += "]],";
        c.body += '[';
        c.body += name;
        c.body += ',';
        c.body += run.head;
        c.body += run.tail;
        c.body += ",[\"";
        // The first line goes in whatever the size, so each chunk takes at least one line and the
        // loop ends even when the envelope alone fills the chunk.
        for (bool first = true; !rest.empty() && (first || c.body.size() < kChunkBytes); first = false) {
            // The two characters of JSON's escape, since a raw line break is not allowed inside a
            // JSON string.
            if (!first) c.body += "\\n";
            const std::size_t n = core::json::append_escaped_line(c.body, rest);
            // Steps over the line and the break after it: "ab\ncd" loses 3 characters, then 2. A
            // break at the very end adds no empty line.
            rest.remove_prefix(n < rest.size() ? n + 1 : n);
            ++c.count;
        }
        c.body += '"';
        c.run_event = event;
        c.lines_open = true;
        bytes += c.body.size() - before;
    }
}

// Needs at least one chunk. The three closing brackets end the payloads or lines, the run and the
// list of runs; with the opening one they are the 4 extra characters reserved, which `bytes` does
// not count.
std::string Listening::Outgoing::take_text() {
    Chunk c = std::move(chunks.front());
    chunks.pop_front();
    bytes -= c.body.size();
    std::string text;
    text.reserve(c.body.size() + 4);
    text += '[';
    text += c.body;
    text += "]]]";
    return text;
}

namespace {

void skip_space(std::string_view s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// A string token at s[i] == '"': its text between the quotes, escapes left as they are; i goes past it.
std::optional<std::string_view> string_token(std::string_view s, size_t& i) {
    const size_t start = ++i;
    while (i < s.size()) {
        // An escaped quote does not end the string. A backslash at the very end takes i past the
        // text, which ends the loop with nothing found.
        if (s[i] == '\\') i += 2;
        else if (s[i] == '"') return s.substr(start, i++ - start);
        else ++i;
    }
    return std::nullopt;
}

std::optional<std::string> decoded(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    auto v = nlohmann::json::parse("\"" + std::string(raw) + "\"", nullptr, false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// Past one value of any kind.
bool skip_value(std::string_view s, size_t& i) {
    if (i >= s.size()) return false;
    if (s[i] == '"') return string_token(s, i).has_value();
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            // Strings are skipped whole, so a bracket inside one does not change the depth.
            if (c == '"') {
                if (!string_token(s, i)) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if (c == '}' || c == ']') --depth;
            ++i;
            if (depth == 0) return true;
        }
        return false;
    }
    // A number, true, false or null runs to the next delimiter; its spelling is not checked.
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' && s[i] != '\t' &&
           s[i] != '\r')
        ++i;
    return true;
}

}  // namespace

// Walks the top-level members and stops at the first topic. In `{"a":{"topic":"x"},"topic":"y"}`
// the value of "a" is skipped as a whole, so the answer is "y".
std::optional<std::string> envelope_topic(std::string_view s) {
    size_t i = 0;
    skip_space(s, i);
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    ++i;
    for (;;) {
        skip_space(s, i);
        if (i >= s.size() || s[i] != '"') return std::nullopt;
        auto raw_key = string_token(s, i);
        if (!raw_key) return std::nullopt;
        skip_space(s, i);
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        ++i;
        skip_space(s, i);
        if (decoded(*raw_key) == "topic") {
            if (i >= s.size() || s[i] != '"') return std::nullopt;
            auto raw = string_token(s, i);
            return raw ? decoded(*raw) : std::nullopt;
        }
        if (!skip_value(s, i)) return std::nullopt;
        skip_space(s, i);
        // A closing brace lands here too: the object has ended without a topic.
        if (i >= s.size() || s[i] != ',') return std::nullopt;
        ++i;
    }
}

}  // namespace velmora::desktop
