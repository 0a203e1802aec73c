#pragma once
// The daemon's bounded memory of command ids: a command still being carried out is skipped, one already
// answered gets its stored acknowledgement again. Shared by every connection, so it spans reconnects.
#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "daemon/frames.hpp"

namespace velmora::daemon {

namespace dedup {
struct New {};
struct InFlight {};
struct Replay {
    AckFrame ack;
};
}  // namespace dedup
using DedupBegin = std::variant<dedup::New, dedup::InFlight, dedup::Replay>;

inline constexpr size_t kDedupCapacity = 1024;

class CommandDedup {
public:
    // A capacity of 0 counts as 1.
    explicit CommandDedup(size_t capacity = kDedupCapacity);

    DedupBegin begin(std::string_view id);
    void complete(std::string_view id, AckFrame ack);
    void abort(std::string_view id);

private:
    // In flight while empty.
    using Entry = std::optional<AckFrame>;
    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    Shard& shard_of(std::string_view id);

    static constexpr size_t kShards = 16;
    std::array<Shard, kShards> shards_;
    std::mutex order_mutex_;
    std::deque<std::string> order_;
    size_t capacity_;
};

}  // namespace velmora::daemon
