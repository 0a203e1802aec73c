#pragma once
// The Gemini CLI: sessions with the prompt in its prompt option, and the chats it saves under ~/.gemini ("tmp" and
// "history", in ".../chats/") as threads: "session-<time>-<id8>.jsonl" (a metadata line, then the records it
// appends) as it writes them now, and "session-*.json" (one object) as it wrote them before. It cannot
// continue a saved chat, so send_turn keeps the interface's refusal.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/external_sessions.hpp"
#include "adapters/stdin_tools.hpp"
#include "core/error.hpp"

namespace velmora::adapters {

class GeminiAdapter final : public StdinToolAdapter, public ThreadStore {
public:
    explicit GeminiAdapter(external_sessions::ReadLimits limits = {})
        : StdinToolAdapter("gemini"), limits_(limits) {}

    // The piped session's prompt goes in "--prompt=": read from standard input, it is lost when the tool's
    // start stalls past the half second it waits for piped input. A prompt too long for one argument still
    // goes to standard input; a pane's is typed into the tool.
    core::Result<CommandSpec> build_command(const SessionContext& ctx) const override;
    bool command_carries_prompt(const SessionContext& ctx) const override;

    const ThreadStore* thread_store() const override { return this; }
    using ThreadStore::classify_thread;
    using ThreadStore::read_thread_delta;

    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const override;
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override;

    // ~/.gemini/tmp and ~/.gemini/history; absent without a home folder.
    static std::optional<std::filesystem::path> tmp_root();
    static std::optional<std::filesystem::path> history_root();

    // The trimmed ".project_root" beside the session file's "chats" folder; absent when missing or blank.
    static std::optional<std::string> project_root_for_session(const std::filesystem::path& session_file);

    // Every "session-*.json" and "session-*.jsonl" directly in a "chats" folder below the two roots: newest
    // first within each root, the tmp root's first.
    static std::vector<std::filesystem::path> session_files();

    // The messages of one chat, in the one-object form, as thread items.
    static std::vector<model::ThreadItem> decode_session(const nlohmann::json& session);

private:
    external_sessions::ReadLimits limits_;
};

}  // namespace velmora::adapters
