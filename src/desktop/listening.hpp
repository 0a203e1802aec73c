#pragma once
// What the page of each window listens to, down to the bridge's topics, what waits for a page that does not
// listen yet (a window opened for a link, a page loaded to say why another one failed), and what is on its way to
// the page. A page listens to a whole event (the dashboard may hear every envelope) or to some topics of it (our
// own pages: the workbench its terminals' output, the start page its own envelopes); a window is sent only what it
// listens to. Main thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_batch.hpp"

namespace velmora::desktop {

// Events dropped between warnings: a page that keeps falling behind would otherwise log a line per script. The
// first drop is said at once, then at most one line per interval, and what is left once the backlog ends.
struct DropCount {
    static constexpr std::chrono::seconds kInterval{5};
    uint64_t count = 0;
    std::chrono::steady_clock::time_point said{};
    // The count to log now (it starts again from 0), or 0 when nothing is to be said yet.
    uint64_t take(bool backlog_ended, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

class Listening {
public:
    // One held event: its name, its bridge topic when it has one, its payload.
    struct Held {
        std::string event;
        std::optional<std::string> topic;
        std::string payload;
    };
    // From now on the page of `window` hears `event` (all of it without a topic, else that topic of it): the held
    // events it now hears, in the order they came, to deliver now.
    std::vector<Held> listen(const std::string& window, const std::string& event,
                             const std::optional<std::string>& topic);
    void unlisten(const std::string& window, const std::string& event, const std::optional<std::string>& topic);
    // Whether the page hears `event` of `topic`; an event without a readable topic goes to every page that
    // listens to any of that event.
    bool wants(std::string_view window, std::string_view event, std::optional<std::string_view> topic) const;
    // Another page in the window: it listens to nothing yet, and what was on its way to the old page goes. What
    // is held stays for it.
    void page_changed(const std::string& window);
    // The window is gone, and with it what was held for it.
    void closed(const std::string& window);
    // Keeps the event until the window's page listens to it.
    void hold(const std::string& window, Held held);
    // The same, the topic read from a bridge envelope's text.
    void hold(const std::string& window, const std::string& event, std::string payload);

    // The events on their way to one window's page, as the JSON text of the relay's argument: runs of one event's
    // payloads, `["name",[p1,p2`, or of a bridge batch's lines, `["name",{envelope},["line1\nline2"`, open at the
    // end of each chunk. A chunk goes to the page in one call; a chunk is closed at about kChunkBytes, so that no
    // call holds the page (and the answers to its commands) for long.
    struct Outgoing {
        static constexpr std::size_t kChunkBytes = std::size_t(64) << 10;
        struct Chunk {
            std::string body;
            std::string run_event;
            std::size_t count = 0;
            bool lines_open = false;  // the open run is one of lines
        };
        std::deque<Chunk> chunks;
        std::size_t bytes = 0;
        int scripts_in_flight = 0;
        std::size_t bytes_in_flight = 0;
        // Dropped since the last warning, the page having fallen too far behind.
        DropCount dropped;
        // Tells this window's scripts from those of an earlier window of the same label.
        uint64_t serial = 0;
        void append(std::string_view event, std::string_view payload);
        // The envelopes of a run of lines, as the run itself: the page makes each envelope from the text around
        // the lines by setting its payload's "line".
        void append_lines(std::string_view event, const shell::BridgeBatch::Part& run);
        // The first chunk's text, the relay's argument; the chunk goes.
        std::string take_text();
    };
    Outgoing& outgoing(const std::string& window);
    Outgoing* find_outgoing(const std::string& window);

private:
    struct Interest {
        bool whole = false;
        std::set<std::string, std::less<>> topics;
    };
    std::map<std::string, std::map<std::string, Interest, std::less<>>, std::less<>> listening_;
    std::map<std::string, std::vector<Held>, std::less<>> held_;
    std::map<std::string, Outgoing, std::less<>> outgoing_;
    uint64_t serials_ = 0;
};

// The "topic" member of a bridge envelope's top-level object, read without parsing the rest: nothing when the
// text is not an object or has no text topic.
std::optional<std::string> envelope_topic(std::string_view envelope_json);

}  // namespace velmora::desktop
