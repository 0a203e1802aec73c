#pragma once
// Cursor's command-line agent: sessions through the shared stdin launch, its JSON-lines transcripts under
// ~/.cursor/projects as threads (titles and times from the editor's state database, read through the
// `sqlite3` program), and follow-up turns through one run of `agent`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/external_sessions.hpp"
#include "adapters/stdin_tools.hpp"
#include "core/error.hpp"

namespace velmora::adapters {

// What the state database says about one conversation.
struct CursorComposerMeta {
    std::optional<std::string> name;
    std::optional<std::string> status;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    bool operator==(const CursorComposerMeta&) const = default;
};

using CursorComposerMap = std::unordered_map<std::string, CursorComposerMeta>;

class CursorAdapter final : public StdinToolAdapter, public ThreadStore, public TurnSender {
public:
    explicit CursorAdapter(external_sessions::ReadLimits limits = {})
        : StdinToolAdapter("cursor"), limits_(limits) {}

    const ThreadStore* thread_store() const override { return this; }
    const TurnSender* turn_sender() const override { return this; }
    using ThreadStore::classify_thread;
    using ThreadStore::read_thread_delta;

    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const override;
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override;
    // `agent -p --resume=<id> -f [--model M] <prompt>`, with CURSOR_AGENT_MODEL as the model.
    boost::asio::awaitable<core::Result<void>> send_turn(std::string thread_id, std::optional<std::string> cwd,
                                                         std::vector<model::TurnInputItem> input,
                                                         Confine confine = {}) const override;

    // With a workspace: the one folder below ~/.cursor/projects named after it ("/home/me/app" gives
    // "home-me-app"), when it exists. Without: every folder there that is not a symbolic link.
    static std::vector<std::filesystem::path> project_dirs(const std::optional<std::filesystem::path>& workspace);

    // Cursor/User/globalStorage/state.vscdb in $XDG_CONFIG_HOME (when absolute), else in ~/.config; the
    // macOS location below the home folder only when that file exists and the Linux one does not.
    static std::optional<std::filesystem::path> global_state_db_path();

    // The "composerData:" rows of the state database by composer id. A missing database gives an empty
    // map; a failed `sqlite3` run or output that is not an array fails.
    static boost::asio::awaitable<core::Result<CursorComposerMap>> load_composer_meta();

    // The rows as `sqlite3 -json` prints them, into the map (later rows win).
    static CursorComposerMap composer_meta_from_rows(const std::vector<nlohmann::json>& rows);

    // One transcript line as thread items.
    static std::vector<model::ThreadItem> decode_line(const nlohmann::json& line);

private:
    external_sessions::ReadLimits limits_;
};

}  // namespace velmora::adapters
