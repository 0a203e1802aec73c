#pragma once
// The workbench registry: which terminal tab works in which folder with which approval mode, and
// which folder each agent session reported. The hook gate asks it which tab a hook call belongs to.
#include <array>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/json.hpp"

namespace velmora::policy {

enum class ResolvedAuto { auto_, manual };

struct TabEntry {
    std::string window_id;
    std::string pty_id;
    std::optional<std::string> project_id;
    ResolvedAuto mode = ResolvedAuto::auto_;
    bool operator==(const TabEntry&) const = default;
};

// The folder resolved (absolute, links followed); the text unchanged when that fails.
std::string canonical_cwd(const std::string& cwd);

class WorkbenchRegistry {
public:
    void register_tab(const std::string& cwd, TabEntry entry);
    void unregister_window(const std::string& window_id);
    void note_session(const std::string& session_id, const std::string& cwd);
    // Through the session's folder first, then the given folder; exact keys only.
    std::optional<TabEntry> resolve(const std::string& cwd, const std::string& session_id) const;

private:
    template <class V>
    struct Sharded {
        static constexpr size_t kShards = 16;
        struct Shard {
            mutable std::shared_mutex mu;
            std::unordered_map<std::string, V> map;
        };
        std::array<Shard, kShards> shards;
        Shard& of(const std::string& k) { return shards[std::hash<std::string>{}(k) % kShards]; }
        const Shard& of(const std::string& k) const { return shards[std::hash<std::string>{}(k) % kShards]; }
    };
    Sharded<TabEntry> tabs_;
    Sharded<std::string> sessions_;
};

// The page's tab registration arguments.
struct RegisterTabArgs {
    std::string window_id;
    std::string pty_id;
    std::string cwd;
    ResolvedAuto auto_ = ResolvedAuto::auto_;
    std::optional<std::string> project_id;
};

struct UnregisterTabArgs {
    std::string window_id;
};

}  // namespace velmora::policy

VELMORA_DECLARE_READERS(velmora::policy, RegisterTabArgs, UnregisterTabArgs)
