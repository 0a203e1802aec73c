#pragma once
// The manager's table of running sessions: one entry per session, from its launch until its end
// steps have run, holding everything the manager keeps about it while it lives.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "model/session_handle.hpp"
#include "runtime/locked_map.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora::runtime {

// The run mode a session was started with: the judge answers its approvals under it.
struct SessionModeInfo {
    std::string mode_id;
    std::string workspace_path;
    std::optional<std::string> project_id;
};

// One running session. Every field lives exactly as long as the session does, so the end of the
// session takes all of them along and a later session under the same id starts clean.
struct LiveSession {
    // The live side: input channel, broadcast, log sender, cancellation token.
    model::SessionHandlePtr handle;
    // A piped child's process group, until its leader has been waited for (a pane session has none):
    // after that the id may name another process, and a shutdown must not signal it.
    std::optional<pid_t> group;
    // The run mode of the judge that answers the session's approvals; none: only people answer.
    std::optional<SessionModeInfo> mode;
    // Why a human holds the session, from a claim until a release or the end; the judge skips it.
    std::optional<std::string> claim;
    // Cancelled by the session's log writer once the terminal event is on disk (or the writer has
    // ended): the end steps that read the log back wait for it.
    core::CancellationToken log_settled;
    // What the sandbox left the agent able to make in the workspace (files that run code later), as it was.
    std::vector<sandbox::Unguarded> unguarded;
};

class LiveSessions {
public:
    // The one place a session goes live; an entry left under the id is replaced.
    void add(const std::string& id, LiveSession entry) { entries_.put(id, std::move(entry)); }
    // The one place it leaves: once its end steps have run, or when its start failed. True when it was the
    // last one live.
    bool remove(const std::string& id) { return entries_.erase(id) == 0; }

    model::SessionHandlePtr handle(const std::string& id) const {
        auto e = entries_.get(id);
        return e ? e->handle : nullptr;
    }
    std::optional<SessionModeInfo> mode(const std::string& id) const {
        auto e = entries_.get(id);
        return e ? e->mode : std::nullopt;
    }
    std::optional<core::CancellationToken> log_settled(const std::string& id) const {
        auto e = entries_.get(id);
        if (!e) return std::nullopt;
        return e->log_settled;
    }
    // Every live session's token of the above.
    std::vector<core::CancellationToken> logs_settled() const {
        std::vector<core::CancellationToken> out;
        for (auto& [id, e] : entries_.snapshot()) out.push_back(e.log_settled);
        return out;
    }
    std::vector<sandbox::Unguarded> unguarded(const std::string& id) const {
        auto e = entries_.get(id);
        return e ? e->unguarded : std::vector<sandbox::Unguarded>{};
    }
    std::optional<std::string> claim(const std::string& id) const {
        auto e = entries_.get(id);
        return e ? e->claim : std::nullopt;
    }
    // Sets (a reason) or clears (nullopt) the claim; false when the session is not live.
    bool set_claim(const std::string& id, std::optional<std::string> reason) {
        return entries_.update(id, [&reason](LiveSession& e) {
            e.claim = std::move(reason);
            return true;
        });
    }
    // The leader has been waited for.
    void forget_group(const std::string& id) {
        entries_.update(id, [](LiveSession& e) {
            e.group.reset();
            return true;
        });
    }

    std::vector<model::SessionHandlePtr> handles() const {
        std::vector<model::SessionHandlePtr> out;
        for (auto& [id, e] : entries_.snapshot()) out.push_back(e.handle);
        return out;
    }
    std::vector<pid_t> groups() const {
        std::vector<pid_t> out;
        for (auto& [id, e] : entries_.snapshot())
            if (e.group) out.push_back(*e.group);
        return out;
    }
    size_t size() const { return entries_.size(); }

private:
    LockedMap<LiveSession> entries_;
};

}  // namespace velmora::runtime
