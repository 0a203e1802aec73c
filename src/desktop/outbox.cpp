/*
 * Gathers events into one text buffer, with entries that refer to it by offset and to names by
 * index. Both push overloads lock the mutex before they call intern and add, which take no lock
 * themselves. take moves everything out, so an index or offset is valid only within its own Taken.
 */
#include "desktop/outbox.hpp"

namespace velmora::desktop {

int32_t Outbox::intern(std::string_view name) {
    // Few names: the events, topics and windows of one turn.
    for (std::size_t i = queue_.names.size(); i-- > 0;)
        if (queue_.names[i] == name) return int32_t(i);
    queue_.names.emplace_back(name);
    return int32_t(queue_.names.size() - 1);
}

bool Outbox::add(Entry entry, std::string_view text, std::size_t envelopes) {
    // An empty queue accepts a text of any size. With a limit of 10 and 8 bytes queued, 2 more fit
    // and 3 are dropped.
    if (queue_.text.size() + text.size() > limit_ && !queue_.entries.empty()) {
        queue_.dropped += envelopes;
        return false;
    }
    entry.offset = queue_.text.size();
    entry.length = text.size();
    queue_.entries.push_back(entry);
    queue_.text.append(text);
    return true;
}

bool Outbox::push(std::string_view event, std::optional<std::string_view> topic, std::string_view held_for,
                  std::string_view payload) {
    std::lock_guard lock(mu_);
    const auto e = uint32_t(intern(event));
    const int32_t t = topic ? intern(*topic) : -1;
    const int32_t w = held_for.empty() ? -1 : intern(held_for);
    add(Entry{e, t, w, 0, 0}, payload, 1);
    return !std::exchange(turn_asked_, true);
}

bool Outbox::push(std::string_view event, const shell::BridgeBatch& batch) {
    if (batch.empty()) return false;
    std::lock_guard lock(mu_);
    const auto e = uint32_t(intern(event));
    std::string_view last_topic;
    int32_t t = -1;
    for (std::size_t i = 0; i < batch.parts(); ++i) {
        const auto part = batch.part(i);
        const std::string_view topic = part.topic;
        // A batch names each of its few topics once: the same text is the same topic.
        if (t < 0 || topic.data() != last_topic.data() || topic.size() != last_topic.size()) {
            t = intern(topic);
            last_topic = topic;
        }
        // A run that does not fit is dropped whole; a shorter one after it may still be queued.
        add(Entry{e, t, -1, 0, 0, uint32_t(part.head.size()), uint32_t(part.tail.size()), part.lines}, part.kept(),
            part.envelopes());
    }
    return !std::exchange(turn_asked_, true);
}

std::size_t Outbox::bytes() {
    std::lock_guard lock(mu_);
    return queue_.text.size();
}

Outbox::Taken Outbox::take() {
    std::lock_guard lock(mu_);
    Taken out = std::move(queue_);
    // Moving leaves the dropped count as it was, so without this reset the next take would report
    // it again.
    queue_ = Taken{};
    turn_asked_ = false;
    return out;
}

}  // namespace velmora::desktop
