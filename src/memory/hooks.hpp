#pragma once
// The memory steps the runtime runs at a session's start and end, and the locked updates of the
// memory files that the page commands use.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory/learner.hpp"
#include "memory/records.hpp"
#include "runtime/services.hpp"

namespace velmora::memory {

namespace hooks {
// One line about an event: the line of output (200 characters), the exit, the failure, or the type.
std::string summarize_event(const model::SessionEvent& event);
}  // namespace hooks

struct StartStep {
    runtime::StartHookResult result;
    SessionMemory session_memory;
};

struct EndStep {
    std::vector<model::SessionEvent> events;  // empty, or one skill_extracted
    std::optional<std::string> skill_id;      // the id the project memory holds for the learned skill
};

class MemoryService final : public runtime::MemoryHooks {
public:
    // `redact` cleans what a learned skill keeps of the session's output and prompt; until the
    // redaction of the post-session run is wired in, start-up passes none.
    explicit MemoryService(std::filesystem::path base, Redactor redact = {});

    boost::asio::awaitable<runtime::StartHookResult> on_session_start(adapters::SessionContext ctx,
                                                                      std::string kind) override;
    boost::asio::awaitable<std::vector<model::SessionEvent>> on_session_end(
        std::string session_id, std::string workspace, std::string prompt,
        std::vector<model::SessionEvent> events) override;
    boost::asio::awaitable<void> record_last_action(std::string session_id,
                                                    std::vector<model::SessionEvent> events) override;

    boost::asio::awaitable<StartStep> start(std::string session_id, std::string runtime_id, std::string project_path,
                                            std::string prompt);
    boost::asio::awaitable<EndStep> end(std::string session_id, std::string project_path, std::string prompt,
                                        std::vector<model::SessionEvent> events);

    // The manual note, appended under the session file's lock; no memory.json: a not-found error.
    boost::asio::awaitable<core::Result<SessionMemory>> append_manual_note(std::string session_id, std::string content,
                                                                           std::vector<std::string> tags);
    boost::asio::awaitable<core::Result<LoadedProject>> load_project(std::string project_path);

    const std::filesystem::path& base_dir() const { return base_; }

private:
    boost::asio::awaitable<void> set_last_action(std::string session_id, const std::vector<model::SessionEvent>& events,
                                                 bool summarize);

    std::filesystem::path base_;
    Redactor redact_;
};

}  // namespace velmora::memory
