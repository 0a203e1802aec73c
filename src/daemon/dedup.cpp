/*
 * Remembers command ids in hash-selected shards plus one queue in arrival order. begin tells
 * whether an id is new, still running or already answered; complete stores the answer that later
 * begins replay, and abort forgets the id so that it can be tried again.
 */
#include "daemon/dedup.hpp"

#include <functional>

namespace velmora::daemon {

CommandDedup::CommandDedup(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

CommandDedup::Shard& CommandDedup::shard_of(std::string_view id) {
    return shards_[std::hash<std::string_view>{}(id) % kShards];
}

DedupBegin CommandDedup::begin(std::string_view id) {
    {
        Shard& s = shard_of(id);
        std::unique_lock lock(s.mutex);
        auto it = s.entries.find(std::string(id));
        if (it != s.entries.end()) {
            if (!it->second) return dedup::InFlight{};
            return dedup::Replay{*it->second};
        }
        // The empty entry goes in under the same lock as the lookup, so of two simultaneous begins
        // one gets New.
        s.entries.emplace(std::string(id), std::nullopt);
    }
    // The shard is released before the queue is taken; eviction takes one shard at a time under the queue.
    std::lock_guard order(order_mutex_);
    order_.emplace_back(id);
    // Eviction follows arrival, finished or not: with capacity 2, beginning a, b and c drops a.
    while (order_.size() > capacity_) {
        std::string oldest = std::move(order_.front());
        order_.pop_front();
        Shard& s = shard_of(oldest);
        std::unique_lock lock(s.mutex);
        s.entries.erase(oldest);
    }
    return dedup::New{};
}

void CommandDedup::complete(std::string_view id, AckFrame ack) {
    Shard& s = shard_of(id);
    std::unique_lock lock(s.mutex);
    s.entries.insert_or_assign(std::string(id), Entry(std::move(ack)));
}

void CommandDedup::abort(std::string_view id) {
    Shard& s = shard_of(id);
    std::unique_lock lock(s.mutex);
    s.entries.erase(std::string(id));
}

}  // namespace velmora::daemon
