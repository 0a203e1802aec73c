/*
 * Maps folders to terminal tabs and sessions to folders, so a hook call can be traced to its tab.
 * Folders are canonicalised both when stored and when looked up, which lets exact key comparison
 * work across links. Each map is split into shards with their own reader-writer locks, chosen by
 * key hash.
 */
#include "policy/registry.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::policy {

namespace json = core::json;

constexpr auto describe(const ResolvedAuto*) {
    return json::unit_enum<ResolvedAuto>("auto", "manual");
}

VELMORA_RECORD(RegisterTabArgs, field(window_id), field(pty_id), field(cwd), field_as("auto", auto_), field(project_id))

VELMORA_RECORD(UnregisterTabArgs, field(window_id))

std::string canonical_cwd(const std::string& cwd) {
    if (cwd.empty()) return cwd;
    std::error_code ec;
    auto p = std::filesystem::canonical(cwd, ec);
    // A folder that cannot be resolved still works as a key, but only under the same spelling.
    if (ec) return cwd;
    return core::utf8_lossy(p.native());
}

void WorkbenchRegistry::register_tab(const std::string& cwd, TabEntry entry) {
    const auto key = canonical_cwd(cwd);
    auto& s = tabs_.of(key);
    std::unique_lock l(s.mu);
    // A folder holds one tab: registering a second one there replaces the first.
    s.map.insert_or_assign(key, std::move(entry));
}

void WorkbenchRegistry::unregister_window(const std::string& window_id) {
    // Tabs are keyed by folder, not window, so each shard has to be searched.
    for (auto& s : tabs_.shards) {
        std::unique_lock l(s.mu);
        std::erase_if(s.map, [&](const auto& kv) { return kv.second.window_id == window_id; });
    }
}

void WorkbenchRegistry::note_session(const std::string& session_id, const std::string& cwd) {
    if (session_id.empty()) return;
    // Resolved before locking, so no file system access happens under the lock.
    auto dir = canonical_cwd(cwd);
    auto& s = sessions_.of(session_id);
    std::unique_lock l(s.mu);
    s.map.insert_or_assign(session_id, std::move(dir));
}

std::optional<TabEntry> WorkbenchRegistry::resolve(const std::string& cwd, const std::string& session_id) const {
    auto tab_at = [this](const std::string& key) -> std::optional<TabEntry> {
        const auto& t = tabs_.of(key);
        std::shared_lock l(t.mu);
        auto it = t.map.find(key);
        if (it == t.map.end()) return std::nullopt;
        // Returned as a copy, because the entry may change once the lock is released.
        return it->second;
    };
    if (!session_id.empty()) {
        const auto& s = sessions_.of(session_id);
        std::shared_lock l(s.mu);
        auto it = s.map.find(session_id);
        // Sessions map first, then tabs: the one lock order.
        if (it != s.map.end())
            if (auto tab = tab_at(it->second)) return tab;
    }
    // Reached without a session lock, also when the session's folder has no tab.
    return tab_at(canonical_cwd(cwd));
}

}  // namespace velmora::policy

VELMORA_DEFINE_READERS(velmora::policy, RegisterTabArgs, UnregisterTabArgs)
