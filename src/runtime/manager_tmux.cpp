// Sessions in a detached tmux pane: the launch into its pane pipeline; the system's sandbox wrapper.
#include "adapters/profile.hpp"
#include "runtime/manager.hpp"
#include "runtime/pane_pipeline.hpp"
#include "sandbox/sandbox.hpp"
#include "tmux/tmux_backend.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using tmux::TmuxBackend;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

namespace {

// Holds no state and forwards to the sandbox module's free functions, so a single instance can
// serve all starts. build_command calls wrap first, then passes the profile name that wrap
// answers, not the one asked for, to unguarded and into the session's record.
class OsSandbox final : public SandboxWrapper {
public:
    core::Result<std::string> wrap(adapters::CommandSpec& cmd, const std::string& profile,
                                   const std::filesystem::path& workspace, const std::string& session_id,
                                   const std::filesystem::path& base_dir, const std::string& tool) override {
        return sandbox::wrap(cmd, profile, workspace, session_id, base_dir, tool);
    }
    std::vector<sandbox::Unguarded> unguarded(const std::string& applied,
                                                         const std::filesystem::path& workspace) override {
        // Entries are looked up for this one applied profile; any other name gives an empty list
        // without looking at the workspace.
        if (applied != "linux-bwrap") return {};
        return sandbox::unguarded_entries(workspace);
    }
};

}  // namespace

std::shared_ptr<SandboxWrapper> os_sandbox() {
    // Built on the first call; the language makes that initialisation safe when threads race, and
    // later callers share the same object.
    static const auto wrapper = std::make_shared<OsSandbox>();
    return wrapper;
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::launch_tmux(Launch l) {
    auto& id = l.id;
    auto& shared = l.record;
    // The record is already stored as pending here, so each early return below first goes through
    // fail_start to release its place in the limit.
    if (!co_await TmuxBackend::is_available()) {
        co_await fail_start(shared, id);
        co_return core::fail("tmux is required for show_terminal mode but was not found on PATH");
    }
    // The pane's files go beside the events file. A bare file name has no parent path, and then
    // the base folder is used.
    const auto dir = l.events_file.has_parent_path() ? l.events_file.parent_path() : base_dir_;
    auto spawned = co_await TmuxBackend::spawn(id, l.cmd, l.ctx.env, l.args.workspace_path, dir);
    if (!spawned) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(spawned.error()));
    }

    // Reached only once the pane exists, so a failed spawn goes straight from pending to failed.
    auto live = co_await go_live(l, std::nullopt);
    auto handle = live.handle;
    // Nothing reads a pane session's input channel: input reaches the pane through tmux.
    live.stdin_rx.close();
    // The result is dropped on purpose of the flow: a prompt that could not be typed does not fail
    // the start, as the pane is already live. An empty prompt sends nothing.
    if (!l.ctx.prompt.empty()) (void)co_await TmuxBackend::send_keys(spawned->session_name, l.ctx.prompt);

    // A value set in the services wins over the default for the runtime kind.
    const auto stall_limit = services_.tmux_stall_checks.value_or(adapters::pane_stall_checks(l.kind));
    PanePipeline::Session session{.id = id,
                                  .handle = handle,
                                  .spawn = *spawned,
                                  .stall_limit = stall_limit,
                                  .interval = services_.tmux_check_interval};
    // The pipeline gets shared ownership of the manager, which keeps the manager alive while the
    // detached run holds the pipeline. The spawn data is copied into the session, so it can still
    // be read below.
    auto pipeline = std::make_shared<PanePipeline>(shared_from_this(), std::move(session));
    core::spawn_detached(ex_, PanePipeline::run(std::move(pipeline)), "pane session");

    auto s = co_await shared->lock();
    auto view = SessionPublic::from(*s);
    // SessionPublic::from leaves this field empty, so the name is filled in on this answer alone
    // and is not written to the record here.
    view.tmux_session_name = spawned->session_name;
    co_return view;
}

}  // namespace velmora::runtime
