#pragma once
// The Codex adapter: sessions run the tool as a plain stdin child; its saved conversations are the rollout
// files under ~/.codex/sessions ($CODEX_HOME/sessions when that is set), and a follow-up turn goes through the app-server, else the command line.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/external_sessions.hpp"
#include "adapters/stdin_tools.hpp"
#include "codex_app_server/client.hpp"

namespace velmora::adapters {

inline constexpr std::chrono::milliseconds kCodexSubmitLimit = std::chrono::seconds(8);

class CodexAdapter final : public StdinToolAdapter, public ThreadStore, public TurnSender {
public:
    // Turns go through the process-wide app-server.
    CodexAdapter();
    // Turns go through `slot`, with `submit_limit` for the app-server to take them; rollouts are read within
    // `limits`.
    CodexAdapter(std::shared_ptr<codex_app_server::ClientSlot> slot,
                 std::chrono::milliseconds submit_limit = kCodexSubmitLimit, external_sessions::ReadLimits limits = {});

    const ThreadStore* thread_store() const override { return this; }
    const TurnSender* turn_sender() const override { return this; }
    using ThreadStore::classify_thread;
    using ThreadStore::read_thread_delta;

    // "codex exec" reads its prompt up to the end of its input, so its sessions close it after the prompt.
    bool closes_stdin_after_prompt(const SessionContext& ctx) const override;

    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const override;
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override;
    // The app-server first; the command line ("codex exec resume") only when the app-server did not take
    // the turn, so that it is never sent twice. A confined turn goes to the command line alone.
    boost::asio::awaitable<core::Result<void>> send_turn(std::string thread_id, std::optional<std::string> cwd,
                                                         std::vector<model::TurnInputItem> input,
                                                         Confine confine = {}) const override;

    // $CODEX_HOME (else ~/.codex) and its "sessions"; absent when neither is known.
    static std::optional<std::filesystem::path> codex_home();
    static std::optional<std::filesystem::path> sessions_root();

private:
    static boost::asio::awaitable<core::Result<void>> cli_turn(std::string thread_id,
                                                               std::optional<std::filesystem::path> dir,
                                                               const std::vector<model::TurnInputItem>& input,
                                                               Confine confine);

    std::shared_ptr<codex_app_server::ClientSlot> slot_;
    std::chrono::milliseconds submit_limit_;
    external_sessions::ReadLimits limits_;
};

// The thread items of one rollout line (none for most lines but the conversation's).
std::vector<model::ThreadItem> codex_rollout_items(const nlohmann::json& line);

}  // namespace velmora::adapters
