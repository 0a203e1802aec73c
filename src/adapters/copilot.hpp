#pragma once
// GitHub Copilot CLI: launched and detected like the other stdin tools; its sessions, one folder each
// under ~/.copilot/session-state ("workspace.yaml" and the event log "events.jsonl"), read as threads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/external_sessions.hpp"
#include "adapters/stdin_tools.hpp"

namespace velmora::adapters {

// The top-level "key: value" lines of "workspace.yaml" that the thread list uses; times stay the text
// found in the file.
struct CopilotWorkspace {
    std::string id;
    std::string cwd;
    std::string summary;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    bool operator==(const CopilotWorkspace&) const = default;
};

// A line reader, not YAML: indented lines and lines without ":" are skipped, one pair of matching
// quotes around a value is removed, a later key replaces an earlier one.
CopilotWorkspace parse_copilot_workspace(std::string_view text);

class CopilotAdapter final : public StdinToolAdapter, public ThreadStore {
public:
    explicit CopilotAdapter(external_sessions::ReadLimits limits = {})
        : StdinToolAdapter("copilot"), limits_(limits) {}

    const ThreadStore* thread_store() const override { return this; }
    using ThreadStore::classify_thread;
    using ThreadStore::read_thread_delta;

    // $COPILOT_HOME/session-state when that is set and not blank (the tool moves its whole folder
    // there), else ~/.copilot/session-state; absent without a home folder. Existence is not tested.
    static std::optional<std::filesystem::path> sessions_root();

    // "running" for a readable event log, then the last "session.error" ("failed") or "session.end"
    // ("completed") row decides; absent when the log is missing or unreadable.
    static std::optional<std::string> session_state(const std::filesystem::path& events_file);

    // The items of one event-log row; rows without content give none.
    static std::vector<model::ThreadItem> decode_event(const nlohmann::json& row);

    // Every session folder with an id, newest `updated_at` first; never fails.
    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const override;
    // The session's event log as items, oldest first; an id that is not one plain folder name, or a
    // session without a log, gives no items.
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override;

    // The blocking bodies of the two operations above, run on the blocking pool.
    static std::vector<model::ThreadInfo> list_threads_now(const std::optional<std::string>& cwd);
    static core::Result<std::vector<model::ThreadItem>> read_thread_now(const std::string& thread_id,
                                                                        const external_sessions::ReadLimits& limits = {});

private:
    external_sessions::ReadLimits limits_;
};

}  // namespace velmora::adapters
