// The start of a session: the limit, its folders and record, memory, the command and the launch.
#include "runtime/manager.hpp"

#include <algorithm>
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
#include "core/time.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

// ---- Start ----

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session(CreateSessionArgs args,
                                                                           model::AppHandlePtr app) {
    co_return co_await start_session_inner(std::move(args), std::move(app), nullptr);
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session_with_sink(CreateSessionArgs args,
                                                                                     model::AppHandlePtr app,
                                                                                     model::SessionEventSinkPtr sink) {
    co_return co_await start_session_inner(std::move(args), std::move(app), std::move(sink));
}

// A start that failed after its record was stored: the record becomes failed with its end time, so
// it neither stays pending nor holds a slot of its kind's limit until the next start-up.
asio::awaitable<void> RuntimeManager::fail_start(model::SharedSession rec, std::string id) {
    live_.remove(id);
    core::git::release_workspace(id);
    const std::function<void(model::Session&)> failed = [](model::Session& s) {
        s.state = SessionState::Failed;
        s.ended_at = core::now_rfc3339();
    };
    co_await update_record(*rec, failed);
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session_inner(CreateSessionArgs args,
                                                                                 model::AppHandlePtr app,
                                                                                 model::SessionEventSinkPtr caller_sink) {
    if (!kind_is_valid(args.runtime_kind)) co_return core::failf("runtime kind {} not registered", args.runtime_kind);
    auto adapter = adapters_.get(args.runtime_kind);
    if (!adapter) co_return core::failf("runtime kind {} not registered", args.runtime_kind);
    const std::string kind(adapter->kind());

    // Given back when the start fails, or handed over to the stored record.
    core::Semaphore::Permit reservation;
    VCO_TRY_VOID(co_await reserve_slot(kind, app, reservation));

    std::string id;
    if (args.session_id_override) {
        VCO_TRY_VOID(validate_session_id(*args.session_id_override));
        id = *args.session_id_override;
    } else {
        id = core::uuid_v4();
    }

    // The caller's sink first, then the cloud mirror.
    model::SessionEventSinkPtr mirror;
    if (!args.task_id && args.cloud_mirror.value_or(true) && services_.mirror) mirror = services_.mirror->make(id);
    model::SessionEventSinkPtr sink;
    if (mirror && caller_sink)
        sink = std::make_shared<CompositeSink>(std::vector<model::SessionEventSinkPtr>{caller_sink, mirror});
    else
        sink = mirror ? mirror : caller_sink;

    VCO_TRY(auto events_file, co_await prepare_folders(id, args.workspace_path));
    auto shared = co_await store_record(id, kind, args, events_file, reservation);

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
    if (!cmd) co_return std::unexpected(std::move(cmd.error()));

    Launch launch{id,   kind,   adapter, std::move(*cmd), std::move(ctx), std::move(args), std::move(shared), std::move(app),
                  std::move(sink), std::move(events_file), std::move(memory_events), std::move(unguarded)};
    if (launch.args.tmux.value_or(false)) co_return co_await launch_tmux(std::move(launch));
    co_return co_await launch_piped(std::move(launch));
}

// The limit is checked and the slot reserved in one step, so concurrent starts cannot both pass a
// full limit.
asio::awaitable<core::Result<void>> RuntimeManager::reserve_slot(std::string kind, model::AppHandlePtr app,
                                                                 core::Semaphore::Permit& reservation) {
    const uint32_t limit = co_await limits_.limit_of(kind);
    if (limit == 0) co_return core::Result<void>{};
    auto gate = co_await start_gate_.lock();
    uint32_t count = co_await count_active_locked(kind);
    if (count >= limit) {
        SessionEvent ev(model::ConcurrencyRejected{core::uuid_v4(), kind, limit, model::now_rfc3339()});
        model::emit_to_pages(app.get(), ev);
        co_return core::failf(Refusal::concurrency_limit_reached, "concurrency_limit_reached: kind={} limit={}", kind,
                              limit);
    }
    std::lock_guard rl(handover_mu_);
    reservation = starting_.take(kind);
    co_return core::Result<void>{};
}

// The session's folder and the workspace (a workspace path that exists in any form is left as it
// is); answers the path of the events file.
asio::awaitable<core::Result<std::filesystem::path>> RuntimeManager::prepare_folders(std::string id,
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
asio::awaitable<model::SharedSession> RuntimeManager::store_record(std::string id, std::string kind,
                                                                   const CreateSessionArgs& args,
                                                                   std::filesystem::path events_file,
                                                                   core::Semaphore::Permit& reservation) {
    auto shared = std::make_shared<model::SessionCell>(record_from_args(id, kind, args, events_file.string()));
    {
        // In one step under the hand-over's lock, as the limit's count reads them.
        std::lock_guard l(handover_mu_);
        sessions_.put(id, shared);
        reservation.release();
    }
    co_return shared;
}

// The memory hook, given 500 ms: its injection goes in front of the prompt, its events are emitted
// after session_started.
asio::awaitable<std::vector<SessionEvent>> RuntimeManager::load_memory(adapters::SessionContext& ctx,
                                                                      std::string kind,
                                                                      model::SharedSession shared) {
    std::vector<SessionEvent> memory_events;
    auto mem = services_.memory;
    if (!mem) co_return memory_events;
    auto got = co_await core::with_timeout(mem->on_session_start(ctx, kind), 500ms);
    if (!got) {
        spdlog::warn("memory: on_session_start timed out after 500ms; starting with empty injection{}",
                     core::kv("session_id", ctx.session_id));
        co_return memory_events;
    }
    // A prompt run as a script (the shell runtime's) gets no memory block: text learned from earlier
    // output must never become commands.
    if (!got->injection.empty() && adapters::takes_memory_block(kind)) {
        std::string p = got->injection;
        if (p.back() != '\n') p.push_back('\n');
        ctx.prompt = p + ctx.prompt;
    }
    {
        // On disk with the launch's record.
        auto s = co_await shared->lock();
        s->memory_loaded = true;
        s->project_memory_slug = got->project_memory_slug;
    }
    memory_events = std::move(got->events);
    co_return memory_events;
}

// The tool's command from its adapter, with the tool's path in the environment, wrapped in the
// sandbox when one was asked for. A failure here marks the stored record failed.
asio::awaitable<core::Result<adapters::CommandSpec>> RuntimeManager::build_command(adapters::AdapterPtr adapter,
                                                                                 adapters::SessionContext& ctx,
                                                                                 const CreateSessionArgs& args,
                                                                                 model::SharedSession shared,
                                                                                 std::vector<sandbox::Unguarded>& unguarded) {
    const std::string id = ctx.session_id;
    if (!ctx.env.contains(std::string(adapters::kRuntimeBinEnv))) {
        auto d = co_await adapter->detect();
        if (d.binary_path) ctx.env[std::string(adapters::kRuntimeBinEnv)] = *d.binary_path;
    }
    auto cmd = adapter->build_command(ctx);
    if (!cmd) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(cmd.error()));
    }
    std::optional<std::string> asked;
    if (args.sandbox.value_or(false)) asked = args.sandbox_profile.value_or("auto");
    if (auto origin = co_await continued_origin(args); origin && asked != origin->profile) {
        spdlog::info("runtime: a continued session runs under the sandbox of the session that worked there{}{}{}",
                     core::kv("session_id", id), core::kv("origin_session_id", origin->session_id),
                     core::kv("profile", origin->profile));
        asked = origin->profile;
    }
    if (asked) {
        const std::string& profile = *asked;
        if (!services_.sandbox) {
            co_await fail_start(shared, id);
            co_return core::fail("sandbox requested but no sandbox wrapper is available");
        }
        const std::string tool(adapter->kind());
        auto applied = services_.sandbox->wrap(*cmd, profile, ctx.cwd, id, base_dir_, tool);
        if (!applied) {
            co_await fail_start(shared, id);
            co_return std::unexpected(std::move(applied.error()));
        }
        unguarded = services_.sandbox->unguarded(*applied, ctx.cwd);
        // What the agent could point elsewhere is recorded now; our git runs on the workspace check it.
        if (automation::post_session::profile_confines(*applied)) {
            std::filesystem::path workspace(args.workspace_path);
            auto watched = co_await core::git::watch_workspace(std::move(workspace), id);
            if (!watched) {
                co_await fail_start(shared, id);
                co_return std::unexpected(std::move(watched.error()));
            }
        }
        auto s = co_await shared->lock();
        s->sandbox_profile = *applied;
    }
    co_return std::move(*cmd);
}

namespace {

// Whether `folder` is `root` or lies under it; both canonical.
bool within(const std::filesystem::path& folder, const std::filesystem::path& root) {
    auto [r, f] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    return r == root.end();
}

std::filesystem::path canonical_or_normal(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

}  // namespace

asio::awaitable<std::optional<RuntimeManager::ConfinedOrigin>> RuntimeManager::confined_origin(
    std::optional<std::string> folder) const {
    struct Candidate {
        ConfinedOrigin origin;
        std::string started_at;
    };
    std::vector<Candidate> confined;
    auto records = sessions_.snapshot();
    for (auto& [id, rec] : records) {
        auto s = co_await rec->lock();
        if (s->sandbox_profile && automation::post_session::profile_confines(*s->sandbox_profile) && !s->workspace_path.empty())
            confined.push_back({{s->id, *s->sandbox_profile, s->workspace_path}, s->started_at.value_or("")});
    }
    if (confined.empty()) co_return std::nullopt;
    // Resolving links reads the file system: off the runtime threads.
    co_return co_await core::run_blocking([&folder, &confined]() -> std::optional<ConfinedOrigin> {
        std::error_code ec;
        const auto where = canonical_or_normal(folder ? std::filesystem::path(*folder) : std::filesystem::current_path(ec));
        const Candidate* latest = nullptr;
        for (const auto& c : confined)
            if (within(where, canonical_or_normal(c.origin.workspace)) && (!latest || c.started_at > latest->started_at))
                latest = &c;
        if (!latest) return std::nullopt;
        return latest->origin;
    });
}

asio::awaitable<core::Result<adapters::Confine>> RuntimeManager::confinement_for(std::optional<std::string> folder,
                                                                                std::string tool) const {
    auto origin = co_await confined_origin(std::move(folder));
    adapters::Confine confine;
    if (!origin) co_return confine;
    if (!services_.sandbox)
        co_return core::failf("the sandbox of session {} (profile {}) is not available", origin->session_id,
                              origin->profile);
    spdlog::info("runtime: a run in a sandboxed session's workspace goes into its sandbox{}{}{}",
                 core::kv("origin_session_id", origin->session_id), core::kv("profile", origin->profile),
                 core::kv("workspace", origin->workspace.string()));
    // The tool that runs keeps its own state writable inside, as in a session of its own.
    confine = [sandbox = services_.sandbox, o = *origin, base = base_dir_,
               tool = std::move(tool)](core::Command& cmd) -> core::Result<void> {
        auto applied = sandbox->wrap(cmd, o.profile, o.workspace, o.session_id, base, tool);
        if (!applied) return std::unexpected(std::move(applied).error());
        return {};
    };
    co_return confine;
}

asio::awaitable<std::optional<RuntimeManager::ConfinedOrigin>> RuntimeManager::continued_origin(
    const CreateSessionArgs& args) const {
    const bool continues = (args.prior_session_id && !args.prior_session_id->empty()) ||
                           (args.parent_session_id && !args.parent_session_id->empty());
    if (!continues) co_return std::nullopt;
    const std::optional<std::string>* continued[] = {&args.prior_session_id, &args.parent_session_id};
    for (const auto* id : continued) {
        if (!*id || (*id)->empty()) continue;
        auto rec = sessions_.get(**id);
        if (!rec) continue;
        auto s = co_await (*rec)->lock();
        if (s->sandbox_profile && automation::post_session::profile_confines(*s->sandbox_profile))
            co_return ConfinedOrigin{s->id, *s->sandbox_profile, s->workspace_path};
    }
    auto folder = std::optional<std::string>(args.workspace_path);
    co_return co_await confined_origin(std::move(folder));
}

}  // namespace velmora::runtime
