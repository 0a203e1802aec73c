#include "desktop/outbox.hpp"

namespace velmora::desktop {

int32_t Outbox::intern(std::string_view name) {
    // Few names: the events, topics and windows of one turn.
    for (std::size_t i = queue_.names.size(); i-- > 0;)
        if (queue_.names[i] == name) return int32_t(i);
    queue_.names.emplace_back(name);
    return int32_t(queue_.names.size() - 1);
}

bool Outbox::add(uint32_t event, int32_t topic, int32_t held_for, std::string_view payload) {
    if (queue_.text.size() + payload.size() > limit_ && !queue_.entries.empty()) {
        ++queue_.dropped;
        return false;
    }
    queue_.entries.push_back({event, topic, held_for, queue_.text.size(), payload.size()});
    queue_.text.append(payload);
    return true;
}

bool Outbox::push(std::string_view event, std::optional<std::string_view> topic, std::string_view held_for,
                  std::string_view payload) {
    std::lock_guard lock(mu_);
    const auto e = uint32_t(intern(event));
    const int32_t t = topic ? intern(*topic) : -1;
    const int32_t w = held_for.empty() ? -1 : intern(held_for);
    add(e, t, w, payload);
    return !std::exchange(turn_asked_, true);
}

bool Outbox::push(std::string_view event, const shell::BridgeBatch& batch) {
    if (batch.empty()) return false;
    std::lock_guard lock(mu_);
    const auto e = uint32_t(intern(event));
    std::string_view last_topic;
    int32_t t = -1;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string_view topic = batch.topic(i);
        // A batch names each of its few topics once: the same text is the same topic.
        if (t < 0 || topic.data() != last_topic.data() || topic.size() != last_topic.size()) {
            t = intern(topic);
            last_topic = topic;
        }
        add(e, t, -1, batch.envelope(i));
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
    queue_ = Taken{};
    turn_asked_ = false;
    return out;
}

}  // namespace velmora::desktop
