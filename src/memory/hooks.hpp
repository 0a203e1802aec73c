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

// What the end steps keep of a session's logged events, taken one at a time: the last event that is not the
// memory's own, and the scan for a skill to learn.
struct SessionDigest {
    std::optional<model::SessionEvent> last_action;
    learner::SkillScan skills;
    void add(model::SessionEvent event);
    static SessionDigest of(const std::vector<model::SessionEvent>& events);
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
        std::string session_id, std::string workspace, std::string prompt, std::filesystem::path events_file) override;
    boost::asio::awaitable<void> record_last_action(std::string session_id, std::filesystem::path events_file) override;
    boost::asio::awaitable<void> record_last_action(std::string session_id, SessionDigest digest);

    boost::asio::awaitable<StartStep> start(std::string session_id, std::string runtime_id, std::string project_path,
                                            std::string prompt);
    boost::asio::awaitable<EndStep> end(std::string session_id, std::string project_path, std::string prompt,
                                        SessionDigest digest);

    // The manual note, appended under the session file's lock; no memory.json: a not-found error.
    boost::asio::awaitable<core::Result<SessionMemory>> append_manual_note(std::string session_id, std::string content,
                                                                           std::vector<std::string> tags);
    boost::asio::awaitable<core::Result<LoadedProject>> load_project(std::string project_path);

    const std::filesystem::path& base_dir() const { return base_; }

private:
    boost::asio::awaitable<void> set_last_action(std::string session_id, const SessionDigest& digest, bool summarize);
    // The digest of the session's log, read on the memory's pool; a log that cannot be read gives an empty one.
    boost::asio::awaitable<SessionDigest> digest_of(std::filesystem::path events_file);

    std::filesystem::path base_;
    Redactor redact_;
};

}  // namespace velmora::memory
