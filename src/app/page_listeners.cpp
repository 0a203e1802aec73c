/*
 * Tracks listeners per window and queues payloads per window and event. listen registers the event
 * and hands over its queue once, removing it, so a second call returns nothing old.
 */
#include "app/page_listeners.hpp"

namespace velmora::app {

std::vector<std::string> PageListeners::listen(const std::string& window, const std::string& event) {
    listening_[window].insert(event);
    auto it = held_.find({window, event});
    if (it == held_.end()) return {};
    auto out = std::move(it->second);
    held_.erase(it);
    return out;
}

void PageListeners::unlisten(const std::string& window, const std::string& event) {
    if (auto it = listening_.find(window); it != listening_.end()) it->second.erase(event);
}

bool PageListeners::listening(const std::string& window, const std::string& event) const {
    auto it = listening_.find(window);
    return it != listening_.end() && it->second.contains(event);
}

void PageListeners::page_changed(const std::string& window) { listening_.erase(window); }

void PageListeners::closed(const std::string& window) {
    listening_.erase(window);
    std::erase_if(held_, [&](const auto& entry) { return entry.first.first == window; });
}

// Does not look at listening_: a payload held while the page already listens stays queued until
// the next listen call for that window and event.
void PageListeners::hold(const std::string& window, const std::string& event, std::string payload_json) {
    held_[{window, event}].push_back(std::move(payload_json));
}

}  // namespace velmora::app
