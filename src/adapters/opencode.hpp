#pragma once
// OpenCode: launched and detected like the other stdin tools; its sessions, kept in one SQLite
// database, read as threads through the `sqlite3` program (no SQLite library is linked); a turn is
// sent into a session with `opencode run --session`.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/stdin_tools.hpp"

namespace velmora::adapters {

// A store's time: an integer counts as seconds, or milliseconds above 10^12; anything else (a
// fraction, a text, null, a missing value) gives no time.
std::optional<std::string> opencode_time(const nlohmann::json* value);

class OpencodeAdapter final : public StdinToolAdapter, public ThreadStore, public TurnSender {
public:
    OpencodeAdapter() : StdinToolAdapter("opencode") {}

    const ThreadStore* thread_store() const override { return this; }
    const TurnSender* turn_sender() const override { return this; }
    using ThreadStore::classify_thread;
    using ThreadStore::read_thread_delta;

    // $OPENCODE_DATA_DIR/opencode.db when that is set and not blank; else $XDG_DATA_HOME/opencode/
    // opencode.db when that is set (where the tool itself keeps it on Linux); else
    // ~/.local/share/opencode/opencode.db. Absent without a home folder. Existence is not tested.
    static std::optional<std::filesystem::path> db_path();

    // Sessions that are not archived, most recently updated first.
    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const override;
    // The session's message parts as items, in part order. An id that is not one plain name fails.
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override;
    // `opencode run --session ID -- PROMPT` once, the prompt flattened from the input; an id that is not
    // one plain name, or that begins with "-", runs nothing.
    boost::asio::awaitable<core::Result<void>> send_turn(std::string thread_id, std::optional<std::string> cwd,
                                                         std::vector<model::TurnInputItem> input,
                                                         Confine confine = {}) const override;

    // The pure halves of the readers: query rows to records.
    static std::vector<model::ThreadInfo> threads_from_rows(const std::vector<nlohmann::json>& rows,
                                                            const std::optional<std::string>& cwd,
                                                            const std::string& source_path);
    static std::vector<model::ThreadItem> items_from_rows(const std::vector<nlohmann::json>& messages,
                                                          const std::vector<nlohmann::json>& parts);
};

}  // namespace velmora::adapters
