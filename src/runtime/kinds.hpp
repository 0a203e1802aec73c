#pragma once
// What belongs to the runtime kinds rather than to sessions: the adapter of each kind, the
// user-defined (custom) runtimes, the per-kind limits, and the agent tools' own threads read through
// their kind's adapter. The manager holds one of each; the commands reach them through it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/async.hpp"
#include "discovery/custom_config.hpp"
#include "runtime/locked_map.hpp"

namespace velmora::runtime {

// A kind as the pages list it.
struct RuntimeInfo {
    std::string kind;
    std::string display_name;
    std::vector<std::string> capabilities;
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> binary_path;
    std::optional<std::string> account;
    std::optional<std::string> error;
    bool is_custom = false;

    static RuntimeInfo make(const adapters::RuntimeAdapter& a, adapters::AdapterDetection d);
};

// The adapter of each kind. A running session keeps its own reference to its adapter.
class AdapterRegistry {
public:
    // Registers under the adapter's kind, replacing an adapter already there.
    void add(adapters::AdapterPtr a);
    void put(const std::string& kind, adapters::AdapterPtr a) { adapters_.put(kind, std::move(a)); }
    void erase(const std::string& kind) { adapters_.erase(kind); }
    // Null when the kind has none.
    adapters::AdapterPtr get(const std::string& kind) const { return adapters_.get(kind).value_or(nullptr); }
    // Error "adapter {kind} not registered".
    core::Result<adapters::AdapterPtr> require(const std::string& kind) const;
    std::vector<std::pair<std::string, adapters::AdapterPtr>> snapshot() const { return adapters_.snapshot(); }
    // A registered kind, or any "custom:" kind (its runtime may be saved later).
    bool kind_is_valid(std::string_view kind) const;

private:
    LockedMap<adapters::AdapterPtr> adapters_;
};

// The custom runtimes: memory, registry and file change together.
class CustomRuntimes {
public:
    CustomRuntimes(AdapterRegistry& adapters, std::filesystem::path base_dir)
        : adapters_(adapters), base_dir_(std::move(base_dir)) {}
    // The saved ones, normalized, each registered as an adapter; a file that cannot be read is logged and left
    // as it is, for a hand repair, until a change keeps it aside before writing the list.
    boost::asio::awaitable<void> load();
    // A copy of the normalized custom runtimes, in file order. While the file that start-up could not read is
    // still there, the error names it and the reason.
    boost::asio::awaitable<core::Result<std::vector<discovery::CustomCliConfig>>> list();
    // A failed write leaves all three as they were.
    boost::asio::awaitable<core::Result<RuntimeInfo>> save(discovery::CustomCliConfig cfg);
    boost::asio::awaitable<core::Result<void>> remove(std::string kind);

private:
    // Before a change while start-up's read had failed: a file repaired by hand since is the list the change
    // applies to, not the empty one start-up was left with.
    boost::asio::awaitable<void> reload_if_unread(std::vector<discovery::CustomCliConfig>& list);

    AdapterRegistry& adapters_;
    std::filesystem::path base_dir_;
    core::Mutexed<std::vector<discovery::CustomCliConfig>> configs_;
    // Why start-up could not read the file, until a save or delete sets it aside; under configs_'s lock.
    std::optional<core::Error> load_error_;
};

// Per-kind limits of concurrent sessions (0: no limit). The settings file supplies them at start-up;
// a change touches the live map only (writing the settings back belongs to the page command).
class KindLimits {
public:
    explicit KindLimits(const AdapterRegistry& adapters) : adapters_(adapters) {}
    // From "config.json" in `base_dir`; none when it cannot be read.
    boost::asio::awaitable<void> load(std::filesystem::path base_dir);
    boost::asio::awaitable<core::Result<void>> set(std::string kind, uint32_t limit);
    // 0 when the kind has none.
    boost::asio::awaitable<uint32_t> limit_of(std::string kind);

private:
    const AdapterRegistry& adapters_;
    core::Mutexed<std::map<std::string, uint32_t>> limits_;
};

// The agent tools' own threads, through the kind's adapter; no lock is held while the adapter works.
// The sandbox that a run of `tool` in a folder gets: the one of a session that ran confined there, else none.
using ConfinementFor = std::function<boost::asio::awaitable<core::Result<adapters::Confine>>(
    std::optional<std::string> folder, std::string tool)>;

class AgentThreads {
public:
    explicit AgentThreads(const AdapterRegistry& adapters, ConfinementFor confinement = {})
        : adapters_(adapters), confinement_(std::move(confinement)) {}
    bool supports_app_server(std::string_view kind) const;
    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list(std::string kind,
                                                                              std::optional<std::string> cwd);
    // The items [end - tail, end) with end = min(before, total).
    boost::asio::awaitable<core::Result<model::ThreadPage>> read(std::string kind, std::string thread_id,
                                                                 std::optional<std::string> cwd,
                                                                 std::optional<uint64_t> tail_limit,
                                                                 std::optional<uint64_t> before_index);
    boost::asio::awaitable<core::Result<model::ThreadDelta>> read_delta(std::string kind, std::string thread_id,
                                                                        std::optional<std::string> cwd,
                                                                        std::optional<model::ThreadIdentity> identity,
                                                                        uint64_t from_offset);
    // Under the sandbox of the session that ran confined in `cwd`, if one did: a thread made there may be
    // that session's, and the tool loads what its agent wrote there.
    boost::asio::awaitable<core::Result<void>> send_turn(std::string kind, std::string thread_id,
                                                         std::optional<std::string> cwd,
                                                         std::vector<model::TurnInputItem> input);

private:
    const AdapterRegistry& adapters_;
    ConfinementFor confinement_;
};

}  // namespace velmora::runtime
