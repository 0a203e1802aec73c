// The start of a session: the limit, its folders and record, memory, the command, the launch and the
// session going live.
#include "runtime/session_starter.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "adapters/profile.hpp"
#include "automation/post_session.hpp"
#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "core/git.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/time.hpp"
#include "runtime/output_pipeline.hpp"
#include "runtime/pane_pipeline.hpp"
#include "tmux/tmux_backend.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;
using tmux::TmuxBackend;
using namespace std::chrono_literals;

// The sinks are awaited one after another in the order of the list, so a slow one delays those
// behind it and the emitting caller.
asio::awaitable<void> CompositeSink::handle(const SessionEvent& event) {
    for (const auto& s : sinks_) co_await s->handle(event);
}

asio::awaitable<void> CompositeSink::handle_output(const std::vector<model::LogEntry>& entries) {
    for (const auto& s : sinks_) co_await s->handle_output(entries);
}

// The cell stays locked until the file is written, so two changes to one record reach the disk in
// the order they were made. A failed write is dropped on purpose here, and the change in memory
// stands.
asio::awaitable<void> update_record(const std::filesystem::path& base_dir, model::SessionCell& cell,
                                   const std::function<void(model::Session&)>& change) {
    auto s = co_await cell.lock();
    change(*s);
    (void)co_await automation::session_log::write_meta(base_dir, *s);
}

SessionStarter::SessionStarter(asio::any_io_executor ex, const std::filesystem::path& base_dir,
                               const RuntimeServices& services, const AdapterRegistry& adapters, KindLimits& limits,
                               LockedMap<model::SharedSession>& sessions, LiveSessions& live)
    : ex_(std::move(ex)),
      base_dir_(base_dir),
      services_(services),
      adapters_(adapters),
      limits_(limits),
      sessions_(sessions),
      live_(live) {}

// ---- Start ----

// A start that failed after its record was stored: the record becomes failed with its end time, so
// it neither stays pending nor holds a slot of its kind's limit until the next start-up.
asio::awaitable<void> SessionStarter::fail_start(model::SharedSession rec, std::string id) {
    // Both clean-ups run whatever stage the start had reached, even when nothing was registered
    // under the id yet: build_command can fail before its watch_workspace call, and a launch
    // before go_live.
    live_.remove(id);
    core::git::release_workspace(id);
    const std::function<void(model::Session&)> failed = [](model::Session& s) {
        s.state = SessionState::Failed;
        s.ended_at = core::now_rfc3339();
    };
    co_await update_record(base_dir_, *rec, failed);
}

// Runs the steps in a fixed order: slot, id, sinks, folders, record, memory, command, launch.
// Until store_record a failure just returns, and the reservation goes with it. From then on the
// record sits in the table as pending and counts against the limit, so each failing step has to
// call fail_start before it returns its error.
asio::awaitable<core::Result<SessionPublic>> SessionStarter::start(CreateSessionArgs args, model::AppHandlePtr app,
                                                                   model::SessionEventSinkPtr caller_sink,
                                                                   std::shared_ptr<PipelineOwner> owner) {
    // Checked before anything is reserved or created, so an unknown kind leaves nothing to undo.
    if (!adapters_.kind_is_valid(args.runtime_kind)) co_return core::failf("runtime kind {} not registered", args.runtime_kind);
    auto adapter = adapters_.get(args.runtime_kind);
    if (!adapter) co_return core::failf("runtime kind {} not registered", args.runtime_kind);
    // From here on the adapter's own name for its kind is used, for the limit, the record and the
    // memory hook alike.
    const std::string kind(adapter->kind());

    // Given back when the start fails, or handed over to the stored record.
    core::Semaphore::Permit reservation;
    VCO_TRY_VOID(co_await reserve_slot(kind, app, reservation));

    std::string id;
    if (args.session_id_override) {
        // A given id goes on to name the session's folder, so it is validated before a path is
        // built from it.
        VCO_TRY_VOID(automation::session_log::validate_session_id(*args.session_id_override));
        id = *args.session_id_override;
    } else {
        id = core::uuid_v4();
    }

    // The caller's sink first, then the cloud mirror.
    model::SessionEventSinkPtr mirror;
    // Sessions that belong to a task get no mirror. For the others, leaving cloud_mirror out
    // counts as yes.
    if (!args.task_id && args.cloud_mirror.value_or(true) && services_.mirror) mirror = services_.mirror->make(id);
    model::SessionEventSinkPtr sink;
    // The composite is needed only when both exist. Otherwise the sink is whichever there is, or
    // null when there is neither.
    if (mirror && caller_sink)
        sink = std::make_shared<CompositeSink>(std::vector<model::SessionEventSinkPtr>{caller_sink, mirror});
    else
        sink = mirror ? mirror : caller_sink;

    VCO_TRY(auto events_file, co_await prepare_folders(id, args.workspace_path));
    auto shared = co_await store_record(id, kind, args, events_file, reservation);

    // A copy of the arguments for the adapter. load_memory changes the prompt in this copy, while
    // the record and session_started keep the prompt as the user gave it.
    adapters::SessionContext ctx{id,
                                 args.workspace_path,
                                 args.prompt,
                                 args.env.value_or(std::map<std::string, std::string>{}),
                                 args.args.value_or(std::vector<std::string>{}),
                                 args.project_id,
                                 args.issue_id,
                                 args.agent_id,
                                 args.task_id,
                                 args.prior_session_id,
                                 args.tmux.value_or(false)};
    auto memory_events = co_await load_memory(ctx, kind, shared);

    std::vector<sandbox::Unguarded> unguarded;
    auto cmd = co_await build_command(adapter, ctx, args, shared, unguarded);
    // build_command has already marked the record failed, so only the error is passed on.
    if (!cmd) co_return std::unexpected(std::move(cmd.error()));

    // Takes over all that the launch needs. The locals moved from here must not be read
    // afterwards, which is why the next line looks at launch.args and not at args.
    Launch launch{id,
                  kind,
                  adapter,
                  std::move(*cmd),
                  std::move(ctx),
                  std::move(args),
                  std::move(shared),
                  std::move(app),
                  std::move(sink),
                  std::move(events_file),
                  std::move(memory_events),
                  std::move(unguarded),
                  std::move(owner)};
    if (launch.args.tmux.value_or(false)) co_return co_await launch_tmux(std::move(launch));
    co_return co_await launch_piped(std::move(launch));
}

// The limit is checked and the slot reserved in one step, so concurrent starts cannot both pass a
// full limit.
asio::awaitable<core::Result<void>> SessionStarter::reserve_slot(std::string kind, model::AppHandlePtr app,
                                                                 core::Semaphore::Permit& reservation) {
    const uint32_t limit = co_await limits_.limit_of(kind);
    // A limit of 0 means no limit: no slot is taken and the caller's permit stays empty.
    if (limit == 0) co_return core::Result<void>{};
    // Held until the slot is taken, because the count suspends at each record's lock. With a limit
    // of 2 and one active session, two starts arriving together are handled in turn: the first
    // counts 1 and takes the slot, the second counts 2 and is refused.
    auto gate = co_await start_gate_.lock();
    uint32_t count = co_await count_active_locked(kind);
    if (count >= limit) {
        // A refused start has no record and no handle to emit through, so the event goes to the
        // pages directly.
        SessionEvent ev(model::ConcurrencyRejected{core::uuid_v4(), kind, limit, model::now_rfc3339()});
        model::emit_to_pages(app.get(), ev);
        co_return core::failf(Refusal::concurrency_limit_reached, "concurrency_limit_reached: kind={} limit={}", kind,
                              limit);
    }
    // count_active_locked reads the reservations under this same mutex, so they are changed under
    // it too.
    std::lock_guard rl(handover_mu_);
    reservation = starting_.take(kind);
    co_return core::Result<void>{};
}

// The session's folder and the workspace (a workspace path that exists in any form is left as it
// is); answers the path of the events file.
asio::awaitable<core::Result<std::filesystem::path>> SessionStarter::prepare_folders(std::string id,
                                                                                    std::string workspace_path) {
    auto dir = automation::session_log::session_dir(base_dir_, id);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    const std::filesystem::path dir_path = *dir;
    const std::filesystem::path workspace(workspace_path);
    // Both folders in one hop to the blocking pool.
    auto made = co_await core::run_blocking([&dir_path, &workspace]() -> core::Result<void> {
        if (auto d = core::create_dirs(dir_path); !d)
            return std::unexpected(std::move(d.error())
                                       .context(fmt::format("creating session dir {}", dir_path.string()))
                                       .context("creating session dir"));
        std::error_code ec;
        // The status of the link itself is asked for, so a symbolic link whose target is missing
        // counts as existing and is not touched. An error from this look is not final:
        // create_directories sets ec anew, and its result decides.
        if (std::filesystem::exists(std::filesystem::symlink_status(workspace, ec))) return {};
        std::filesystem::create_directories(workspace, ec);
        if (ec) return std::unexpected(core::Error(ec.message()).context("creating workspace dir"));
        return {};
    });
    if (!made) co_return std::unexpected(std::move(made.error()));
    auto events_file = *automation::session_log::events_path(base_dir_, id);
    co_return events_file;
}

// The pending record goes into the table (taking over the reserved slot). Its "meta.json" is
// written once the start is decided: running by the launch, or failed by fail_start.
asio::awaitable<model::SharedSession> SessionStarter::store_record(std::string id, std::string kind,
                                                                   const CreateSessionArgs& args,
                                                                   std::filesystem::path events_file,
                                                                   core::Semaphore::Permit& reservation) {
    // The path of the events file becomes the record's log_path.
    auto shared = std::make_shared<model::SessionCell>(record_from_args(id, kind, args, events_file.string()));
    {
        // In one step under the hand-over's lock, as the limit's count reads them.
        std::lock_guard l(handover_mu_);
        // Putting the record in and giving the slot back under one lock means that a concurrent
        // count sees this start exactly once, either as a reservation or as a pending record.
        sessions_.put(id, shared);
        reservation.release();
    }
    co_return shared;
}

// The memory hook, given 500 ms: its injection goes in front of the prompt, its events are emitted
// after session_started.
asio::awaitable<std::vector<SessionEvent>> SessionStarter::load_memory(adapters::SessionContext& ctx,
                                                                      std::string kind,
                                                                      model::SharedSession shared) {
    std::vector<SessionEvent> memory_events;
    auto mem = services_.memory;
    if (!mem) co_return memory_events;
    // The hook receives its own copy of the context, so what it does with it cannot change the one
    // used for the launch.
    auto got = co_await core::with_timeout(mem->on_session_start(ctx, kind), 500ms);
    if (!got) {
        // A slow memory hook costs the session its memory, not its start: the prompt stays as it
        // was and memory_loaded is not set.
        spdlog::warn("memory: on_session_start timed out after 500ms; starting with empty injection{}",
                     core::kv("session_id", ctx.session_id));
        co_return memory_events;
    }
    // A prompt run as a script (the shell runtime's) gets no memory block: text learned from earlier
    // output must never become commands.
    if (!got->injection.empty() && adapters::takes_memory_block(kind)) {
        // The block has to end its own line, or its last words would run into the prompt: "notes"
        // and "fix it" become "notes", a line break, then "fix it".
        std::string p = got->injection;
        if (p.back() != '\n') p.push_back('\n');
        ctx.prompt = p + ctx.prompt;
    }
    {
        // On disk with the launch's record.
        auto s = co_await shared->lock();
        // Set whenever the hook answered in time, even if its injection was empty or was withheld
        // from this kind.
        s->memory_loaded = true;
        s->project_memory_slug = got->project_memory_slug;
    }
    memory_events = std::move(got->events);
    co_return memory_events;
}

// The tool's command from its adapter, with the tool's path in the environment, wrapped in the
// sandbox when one was asked for. A failure here marks the stored record failed.
asio::awaitable<core::Result<adapters::CommandSpec>> SessionStarter::build_command(adapters::AdapterPtr adapter,
                                                                                 adapters::SessionContext& ctx,
                                                                                 const CreateSessionArgs& args,
                                                                                 model::SharedSession shared,
                                                                                 std::vector<sandbox::Unguarded>& unguarded) {
    const std::string id = ctx.session_id;
    // A path that the caller put in the environment wins, and detection is skipped. A detected one
    // goes into ctx.env, which the adapter reads next and which a pane launch also hands to tmux.
    if (!ctx.env.contains(std::string(adapters::kRuntimeBinEnv))) {
        auto d = co_await adapter->detect();
        if (d.binary_path) ctx.env[std::string(adapters::kRuntimeBinEnv)] = *d.binary_path;
    }
    auto cmd = adapter->build_command(ctx);
    if (!cmd) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(cmd.error()));
    }
    // Empty means that no sandbox was asked for. A request without a profile name becomes "auto".
    std::optional<std::string> asked;
    if (args.sandbox.value_or(false)) asked = args.sandbox_profile.value_or("auto");
    // The profile of the continued session replaces whatever was asked, including nothing at all:
    // an empty request also differs from the origin's profile, so a resume without sandbox
    // arguments is still wrapped.
    if (auto origin = co_await continued_origin(args); origin && asked != origin->profile) {
        spdlog::info("runtime: a continued session runs under the sandbox of the session that worked there{}{}{}",
                     core::kv("session_id", id), core::kv("origin_session_id", origin->session_id),
                     core::kv("profile", origin->profile));
        asked = origin->profile;
    }
    if (asked) {
        const std::string& profile = *asked;
        // Fails the start instead of running the tool unwrapped.
        if (!services_.sandbox) {
            co_await fail_start(shared, id);
            co_return core::fail("sandbox requested but no sandbox wrapper is available");
        }
        const std::string tool(adapter->kind());
        // Answers the profile that was really applied, which need not be the name asked for. The
        // steps below and the record go by this answer.
        auto applied = services_.sandbox->wrap(*cmd, profile, ctx.cwd, id, base_dir_, tool);
        if (!applied) {
            co_await fail_start(shared, id);
            co_return std::unexpected(std::move(applied.error()));
        }
        unguarded = services_.sandbox->unguarded(*applied, ctx.cwd);
        // What the agent could point elsewhere is recorded now; our git runs on the workspace check it.
        if (automation::post_session::profile_confines(*applied)) {
            std::filesystem::path workspace(args.workspace_path);
            // This has to come before the launch, while the agent has not yet run in the
            // workspace. If it fails, the start is refused.
            auto watched = co_await core::git::watch_workspace(std::move(workspace), id);
            if (!watched) {
                co_await fail_start(shared, id);
                co_return std::unexpected(std::move(watched.error()));
            }
        }
        // Locked only after the last possible fail_start, which takes the same lock itself. The
        // profile stored here is what confined_origin, continued_origin and args_from_record later
        // go by.
        auto s = co_await shared->lock();
        s->sandbox_profile = *applied;
    }
    co_return std::move(*cmd);
}

namespace {

// Whether `folder` is `root` or lies under it; both canonical.
bool within(const std::filesystem::path& folder, const std::filesystem::path& root) {
    // Compares whole path components, not characters: "/work/app/src" lies under "/work/app", but
    // "/work/app2" does not. Reaching the end of root means that all its components matched, and
    // equal paths count as within.
    auto [r, f] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    return r == root.end();
}

std::filesystem::path canonical_or_normal(const std::filesystem::path& p) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and normalises the rest, so a folder that
    // is not there yet can still be compared. If that fails, the path is normalised as text alone.
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

}  // namespace

// Finds the confined session whose workspace holds the folder, the latest started if there are
// several. It first copies the candidates out under their locks, then compares paths in the
// blocking pool with no record locked. A record's state plays no part, so a session that has ended
// still confines its workspace.
asio::awaitable<std::optional<SessionStarter::ConfinedOrigin>> SessionStarter::confined_origin(
    std::optional<std::string> folder) const {
    struct Candidate {
        ConfinedOrigin origin;
        std::string started_at;
    };
    std::vector<Candidate> confined;
    auto records = sessions_.snapshot();
    for (auto& [id, rec] : records) {
        auto s = co_await rec->lock();
        // A session that has not started yet gets an empty start time, which sorts before every
        // real one.
        if (s->sandbox_profile && automation::post_session::profile_confines(*s->sandbox_profile) && !s->workspace_path.empty())
            confined.push_back({{s->id, *s->sandbox_profile, s->workspace_path}, s->started_at.value_or("")});
    }
    if (confined.empty()) co_return std::nullopt;
    // Resolving links reads the file system: off the runtime threads.
    co_return co_await core::run_blocking([&folder, &confined]() -> std::optional<ConfinedOrigin> {
        std::error_code ec;
        // Without a folder, the process's current directory is the one looked up.
        const auto where = canonical_or_normal(folder ? std::filesystem::path(*folder) : std::filesystem::current_path(ec));
        const Candidate* latest = nullptr;
        // Start times are compared as text. Of two equal ones, the candidate met first stays.
        for (const auto& c : confined)
            if (within(where, canonical_or_normal(c.origin.workspace)) && (!latest || c.started_at > latest->started_at))
                latest = &c;
        if (!latest) return std::nullopt;
        return latest->origin;
    });
}

// Has three answers: an empty function when no confined session covers the folder, an error when
// one does but there is no wrapper, and otherwise a function that wraps a command in that
// session's sandbox.
asio::awaitable<core::Result<adapters::Confine>> SessionStarter::confinement_for(std::optional<std::string> folder,
                                                                                std::string tool) const {
    auto origin = co_await confined_origin(std::move(folder));
    adapters::Confine confine;
    if (!origin) co_return confine;
    // This must be an error and not the empty function, which tells the caller that no confinement
    // applies.
    if (!services_.sandbox)
        co_return core::failf("the sandbox of session {} (profile {}) is not available", origin->session_id,
                              origin->profile);
    spdlog::info("runtime: a run in a sandboxed session's workspace goes into its sandbox{}{}{}",
                 core::kv("origin_session_id", origin->session_id), core::kv("profile", origin->profile),
                 core::kv("workspace", origin->workspace.string()));
    // The tool that runs keeps its own state writable inside, as in a session of its own.
    confine = [sandbox = services_.sandbox, o = *origin, base = base_dir_,
               tool = std::move(tool)](core::Command& cmd) -> core::Result<void> {
        // Wraps with the origin's workspace and session id, not with the folder that was asked
        // about. All that is used here was captured by value, so the function does not depend on
        // this object's lifetime.
        auto applied = sandbox->wrap(cmd, o.profile, o.workspace, o.session_id, base, tool);
        if (!applied) return std::unexpected(std::move(applied).error());
        return {};
    };
    co_return confine;
}

// Looks for the confinement that a resumed or child session inherits. The sessions it names are
// asked first, and if none of them is in the table with a confining profile, the workspace folder
// decides through confined_origin. A start that names no earlier session gets no origin, whatever
// its folder.
asio::awaitable<std::optional<SessionStarter::ConfinedOrigin>> SessionStarter::continued_origin(
    const CreateSessionArgs& args) const {
    const bool continues = (args.prior_session_id && !args.prior_session_id->empty()) ||
                           (args.parent_session_id && !args.parent_session_id->empty());
    if (!continues) co_return std::nullopt;
    // The order matters: the prior session is looked at before the parent, and the first confined
    // one wins.
    const std::optional<std::string>* continued[] = {&args.prior_session_id, &args.parent_session_id};
    for (const auto* id : continued) {
        if (!*id || (*id)->empty()) continue;
        auto rec = sessions_.get(**id);
        // A named session that is unknown, or known but not confined, does not end the search.
        if (!rec) continue;
        auto s = co_await (*rec)->lock();
        if (s->sandbox_profile && automation::post_session::profile_confines(*s->sandbox_profile))
            co_return ConfinedOrigin{s->id, *s->sandbox_profile, s->workspace_path};
    }
    auto folder = std::optional<std::string>(args.workspace_path);
    co_return co_await confined_origin(std::move(folder));
}

namespace {

// The records of the kind that are still active.
template <class Records>
asio::awaitable<uint32_t> count_active_of(Records records, std::string kind) {
    // The records are locked one at a time, so each counts by the state it has when its turn
    // comes, not by one common moment.
    uint32_t n = 0;
    for (auto& [id, rec] : records) {
        auto s = co_await rec->lock();
        if (s->runtime_kind == kind && model::is_active(s->state)) ++n;
    }
    co_return n;
}

}  // namespace

// Counts stored records only. Starts that hold a slot but have no record yet are left out, unlike
// in count_active_locked.
asio::awaitable<uint32_t> SessionStarter::count_active(std::string kind) const {
    auto records = sessions_.snapshot();
    co_return co_await count_active_of(std::move(records), std::move(kind));
}

// Called by reserve_slot with the start gate held. Without the gate, another start could take a
// slot between this count and the decision based on it.
asio::awaitable<uint32_t> SessionStarter::count_active_locked(const std::string& kind) const {
    // The table and the reservations are read together, under the lock that moves a start from one to the
    // other: read apart, a start that moved in between would be in neither.
    uint32_t reserved = 0;
    // The lambda's end releases the mutex before the co_await below: a thread's mutex must not be
    // held across a suspension, after which another thread may resume the coroutine.
    auto records = [&] {
        std::lock_guard l(handover_mu_);
        reserved = static_cast<uint32_t>(starting_.taken(kind));
        return sessions_.snapshot();
    }();
    const uint32_t n = co_await count_active_of(std::move(records), kind);
    // With two active records and one reserved start the answer is 3, so a limit of 3 refuses the
    // next one.
    co_return n + reserved;
}

// ---- Launch ----

asio::awaitable<core::Result<SessionPublic>> SessionStarter::launch_piped(Launch l) {
    auto& id = l.id;
    auto& shared = l.record;
    // All three streams are piped, since the pipeline feeds the tool's input and reads both of its
    // outputs.
    l.cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    auto child = core::spawn(ex_, l.cmd);
    if (!child) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(child.error()).context(fmt::format("spawning runtime {}", l.kind)));
    }

    // The pipeline is created after this, so the events it makes from the tool's output come after
    // session_started. The child's pid is stored as the group of the live entry.
    auto live = co_await go_live(l, child->pid());
    auto handle = live.handle;

    OutputPipeline::Session session{.id = id, .handle = handle, .adapter = l.adapter};
    // The pipeline gets the prompt to write only if the adapter feeds it through stdin, the
    // command does not already carry it, and it is not empty. It is the context's prompt, with any
    // memory block in front.
    if (l.adapter->feeds_prompt_via_stdin() && !l.adapter->command_carries_prompt(l.ctx) && !l.ctx.prompt.empty())
        session.prompt = l.ctx.prompt;
    // An explicit choice in the arguments wins over the adapter's.
    session.close_stdin_after_prompt =
        l.args.close_stdin_after_prompt.value_or(l.adapter->closes_stdin_after_prompt(l.ctx));
    auto pipeline = std::make_shared<OutputPipeline>(l.owner, std::move(*child), std::move(live.stdin_rx),
                                                     std::move(session));
    // Detached, so the start answers while the session runs on. The coroutine owns the pipeline
    // through the pointer moved into it.
    core::spawn_detached(ex_, OutputPipeline::run(std::move(pipeline)), "session output pipeline");

    // Read last, so the answer shows the record as it is now. A tool that ends at once may already
    // have changed it.
    auto s = co_await shared->lock();
    co_return SessionPublic::from(*s);
}

asio::awaitable<core::Result<SessionPublic>> SessionStarter::launch_tmux(Launch l) {
    auto& id = l.id;
    auto& shared = l.record;
    if (!co_await TmuxBackend::is_available()) {
        co_await fail_start(shared, id);
        co_return core::fail("tmux is required for show_terminal mode but was not found on PATH");
    }
    // The tool's pane files go next to the events file, in the session's folder.
    const auto dir = l.events_file.has_parent_path() ? l.events_file.parent_path() : base_dir_;
    auto spawned = co_await TmuxBackend::spawn(id, l.cmd, l.ctx.env, l.args.workspace_path, dir);
    if (!spawned) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(spawned.error()));
    }

    // There is no process group to record for a pane.
    auto live = co_await go_live(l, std::nullopt);
    auto handle = live.handle;
    // Nothing reads a pane session's input channel: input reaches the pane through tmux.
    live.stdin_rx.close();
    // Typed in after go_live, so session_started precedes whatever the prompt brings about. The
    // result is ignored: if the keys do not arrive, the session still stays live.
    if (!l.ctx.prompt.empty()) (void)co_await TmuxBackend::send_keys(spawned->session_name, l.ctx.prompt);

    // A configured number of checks wins over the kind's own. At one check a second, 300 checks
    // are five minutes without new output.
    const auto stall_limit = services_.tmux_stall_checks.value_or(adapters::pane_stall_checks(l.kind));
    PanePipeline::Session session{.id = id,
                                  .handle = handle,
                                  .spawn = *spawned,
                                  .stall_limit = stall_limit,
                                  .interval = services_.tmux_check_interval};
    auto pipeline = std::make_shared<PanePipeline>(l.owner, std::move(session));
    core::spawn_detached(ex_, PanePipeline::run(std::move(pipeline)), "pane session");

    auto s = co_await shared->lock();
    auto view = SessionPublic::from(*s);
    // Set on the answered view alone, as the record is not changed here.
    view.tmux_session_name = spawned->session_name;
    co_return view;
}

// Shared by both launches, once the tool or its pane exists. The order matters: the log writer
// gets its receiving end and the live table its entry before the record says running, and the
// record says so before session_started is emitted. Whoever reacts to that event therefore finds a
// running record and a live entry.
asio::awaitable<SessionStarter::Live> SessionStarter::go_live(Launch& l, std::optional<pid_t> group) {
    auto parts = model::make_session_handle(l.record, l.app, l.sink);
    auto handle = parts.handle;
    LiveSession entry{.handle = handle, .group = group, .unguarded = std::move(l.unguarded)};
    if (l.args.mode_id) entry.mode = SessionModeInfo{*l.args.mode_id, l.args.workspace_path, l.args.project_id};
    // Uses the entry's log_settled, so it has to come before the entry is moved into the table.
    automation::session_log::spawn_log_writer(l.events_file, std::move(parts.log_rx), entry.log_settled);
    live_.add(l.id, std::move(entry));

    // Named: g++ 12 mishandles a temporary built inside a co_await operand.
    const std::function<void(model::Session&)> running = [](model::Session& s) {
        s.state = SessionState::Running;
        s.started_at = core::now_rfc3339();
    };
    co_await update_record(base_dir_, *l.record, running);
    // Carries the user's own prompt, shortened for broadcast and without the memory block.
    SessionEvent started_ev(model::SessionStarted{l.id, "", l.kind, l.args.workspace_path,
                                                  model::truncate_prompt_for_broadcast(l.args.prompt),
                                                  model::now_rfc3339()});
    co_await handle->emit(std::move(started_ev));
    for (auto& ev : l.memory_events) co_await handle->emit(std::move(ev));
    // The input channel's receiving end goes back to the launcher: a piped launch gives it to its
    // pipeline, a pane launch closes it.
    Live live{std::move(handle), std::move(parts.stdin_rx)};
    co_return live;
}

}  // namespace velmora::runtime
