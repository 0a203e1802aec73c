/*
 * Runs the device's side of the service: it finds the local runtimes, registers them, takes over
 * tasks left from an earlier process and then claims new tasks at intervals. start spawns run_task
 * around run_loop, which does the set-up in a fixed order and afterwards alternates between claims
 * and fresh scans until the token is cancelled. The token slot, status, bindings and notice
 * records sit behind their own asynchronous locks, since claims, rescans and status queries can
 * interleave at any co_await. Each task that is started or taken over holds a permit from
 * task_slots_ until it ends, and that is what keeps an agent within its limit.
 */
#include "daemon/daemon.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/control_channel.hpp"
#include "model/events.hpp"
#include "runtime/manager.hpp"
#include "shell/config.hpp"
#include "tmux/tmux_backend.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
using core::kv;
using discovery::DetectedRuntime;

// The ordered JSON type keeps the keys in the order they are set here, and a missing last_error is
// written as null instead of being left out.
nlohmann::ordered_json status_dto(bool running, const DaemonStatus& status) {
    nlohmann::ordered_json o;
    o["running"] = running;
    o["last_error"] = status.last_error ? nlohmann::ordered_json(*status.last_error) : nlohmann::ordered_json();
    auto rows = nlohmann::ordered_json::array();
    for (const auto& r : status.runtimes) rows.push_back(discovery::to_json(r));
    o["runtimes"] = std::move(rows);
    o["registered_runtime_ids"] = status.registered_runtime_ids;
    return o;
}

// Five times the poll interval, but at least 60 seconds: 0 counts as 1 and gives 60, 10 gives 60,
// and 30 gives 150.
std::chrono::seconds rereg_interval(uint64_t poll) {
    const uint64_t p = std::max<uint64_t>(poll, 1);
    // A huge poll interval saturates instead of wrapping around to a short one.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max() / 1000);
    // Compared by division, since multiplying first could already have overflowed.
    const uint64_t five = p > kMax / 5 ? kMax : p * 5;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::max<uint64_t>(60, five)));
}

// Claims and orphan recovery must build the key in the same way, or a recovered task would not
// count against its agent's limit. The separator keeps "ab" with "c" apart from "a" with "bc"; a
// claimed task without a project uses an empty first part.
std::string slot_key(std::string_view project, std::string_view agent) {
    // No id holds a NUL, so no two pairs share a key.
    std::string key(project);
    key.push_back('\0');
    key.append(agent);
    return key;
}

// An id that is no valid tmux name is answered with false before tmux is asked. A failed query
// reads as false too, and callers act on it: recovery reports the task as failed, and watch_orphan
// ends its watch.
asio::awaitable<bool> tmux_session_alive(std::string task_id) {
    if (!tmux::tmux_backend::validate_name_component(task_id)) co_return false;
    std::string name = fmt::format("{}{}", tmux::kTmuxSessionPrefix, task_id);
    auto alive = co_await tmux::TmuxBackend::has_session(std::move(name));
    co_return alive.value_or(false);
}

// The daemon has to be owned by a shared_ptr from the beginning, because start and run_loop call
// shared_from_this.
std::shared_ptr<Daemon> Daemon::create(std::shared_ptr<cloud::ApiClient> api, cloud::SharedConfig config,
                                       shell::SharedAuthSession session, model::AppHandlePtr app,
                                       std::shared_ptr<runtime::RuntimeManager> manager,
                                       std::shared_ptr<TaskLauncher> launcher, Notifier notifier,
                                       DaemonOptions options) {
    return std::shared_ptr<Daemon>(new Daemon(std::move(api), std::move(config), std::move(session), std::move(app),
                                              std::move(manager), std::move(launcher), std::move(notifier),
                                              std::move(options)));
}

// The launcher and the notifier may be empty: claims are then skipped and notices dropped.
Daemon::Daemon(std::shared_ptr<cloud::ApiClient> api, cloud::SharedConfig config, shell::SharedAuthSession session,
               model::AppHandlePtr app, std::shared_ptr<runtime::RuntimeManager> manager,
               std::shared_ptr<TaskLauncher> launcher, Notifier notifier, DaemonOptions options)
    : api_(std::move(api)),
      config_(std::move(config)),
      session_(std::move(session)),
      app_(std::move(app)),
      manager_(std::move(manager)),
      launcher_(std::move(launcher)),
      notifier_(std::move(notifier)),
      options_(std::move(options)),
      task_slots_(std::make_shared<core::Semaphore>()) {}

void Daemon::notify(Notice kind, std::string body) const {
    if (notifier_) notifier_(kind, std::move(body));
}

// ---- Lifecycle ----

asio::awaitable<void> Daemon::start() {
    auto ex = co_await asio::this_coro::executor;
    auto g = co_await cancel_token_.lock();
    // A filled slot means that a run is active, so a second start does nothing.
    if (g->token) co_return;
    core::CancellationToken token;
    g->token = token;
    // Numbers the runs, so that one which ends late can tell whether the token in the slot is
    // still its own.
    const uint64_t generation = ++g->generation;
    // Spawned under the slot's lock: a stop either finds no token or cancels the one this run holds.
    auto self = shared_from_this();
    core::spawn_detached(ex, run_task(std::move(self), token, generation), "daemon_run");
}

asio::awaitable<void> Daemon::run_task(std::shared_ptr<Daemon> self, core::CancellationToken token,
                                       uint64_t generation) {
    auto r = co_await self->run_loop(token);
    // A return without error means that the run was cancelled; stop has then already emptied the
    // slot and updated the status.
    if (r) co_return;
    const std::string text = r.error().outermost();
    spdlog::error("daemon run loop exited with error{}", kv("error", text));
    {
        // A failed run leaves the daemon stopped, so that a later start (the one after sign-in) runs again.
        auto g = co_await self->cancel_token_.lock();
        // Suppose run 1 fails after a stop and a new start. The slot then holds the token of
        // generation 2, and clearing it would leave that run active with nothing to stop it by, so
        // it is left alone.
        if (g->token && g->generation == generation) g->token.reset();
    }
    {
        auto s = co_await self->status_.write();
        s->running = false;
        s->last_error = text;
    }
    // The notice carries the cause too: "registering daemon with server" alone does not say that the user is
    // signed out.
    self->notify(Notice::DaemonError, fmt::format("Daemon stopped: {}. Open Velmora to review.", r.error().full()));
}

// Signals the run and returns without waiting for it; run_loop ends when it next looks at the
// token.
asio::awaitable<void> Daemon::stop() {
    auto g = co_await cancel_token_.lock();
    if (g->token) {
        g->token->cancel();
        g->token.reset();
    }
    // The token slot is still locked here, so a start at the same moment has to wait and its run
    // sets running to true after this, not before.
    auto s = co_await status_.write();
    s->running = false;
}

// Whether the daemon runs is read from the token slot, not from the status record. The two locks
// are taken one after the other, so a change may fall between the readings.
asio::awaitable<nlohmann::ordered_json> status_of(std::shared_ptr<Daemon> daemon) {
    const bool running = co_await daemon->is_running();
    const DaemonStatus status = co_await daemon->status();
    co_return status_dto(running, status);
}

asio::awaitable<DaemonStatus> Daemon::status() {
    auto s = co_await status_.read();
    co_return *s;
}

// True from start until a stop or a failed run, including the time spent on the first scan and
// registration.
asio::awaitable<bool> Daemon::is_running() {
    auto g = co_await cancel_token_.lock();
    co_return g->token.has_value();
}

// Returns a copy of the list. Its entries are shared pointers to constant bindings, so a claim can
// go on with its snapshot while hot_reload replaces the list.
asio::awaitable<Bindings> Daemon::bindings() {
    auto b = co_await bindings_.read();
    co_return *b;
}

asio::awaitable<std::vector<DetectedRuntime>> Daemon::scan() {
    if (options_.scan) co_return co_await options_.scan();
    co_return co_await discovery::scan_runtimes();
}

asio::awaitable<std::string> Daemon::daemon_id() {
    auto c = co_await config_->read();
    co_return c->daemon_id;
}

// The error it can return is that of the first registration. A cancellation at any point ends it
// without error, and later failures are logged while the loop goes on.
asio::awaitable<core::Result<void>> Daemon::run_loop(core::CancellationToken token) {
    {
        auto s = co_await status_.write();
        s->running = true;
        s->last_error.reset();
    }
    auto rows = co_await scan();
    {
        auto s = co_await status_.write();
        s->runtimes = rows;
    }
    co_await notify_offline_runtimes(rows);
    // A stop that came during the scan ends the run before it reaches the service.
    if (token.is_cancelled()) co_return core::Result<void>{};
    // Without a first registration there are no bindings to fall back on, so a failure ends the
    // run. hot_reload has the earlier ones and keeps them.
    VCO_TRY(Bindings fresh, co_await register_runtimes(rows));
    {
        auto s = co_await status_.write();
        s->registered_runtime_ids.clear();
        for (const auto& b : fresh) s->registered_runtime_ids.push_back(b->runtime_id);
    }
    if (token.is_cancelled()) co_return core::Result<void>{};
    // Comes before the first claim of this run, so that surviving tasks already hold their slots
    // when the limits are checked.
    co_await recover_orphaned_tasks();
    if (token.is_cancelled()) co_return core::Result<void>{};
    if (options_.control_channel) {
        std::string id = co_await daemon_id();
        auto ex = co_await asio::this_coro::executor;
        // The channel gets the run's own token, so a stop ends the connection along with this
        // loop.
        DaemonControlChannel channel(app_, std::move(id), api_, manager_, shared_from_this(), token,
                                     options_.channel);
        core::spawn_detached(ex, DaemonControlChannel::run(std::move(channel)), "daemon_control_channel");
    }
    {
        // Published after recovery has reserved its slots. On a first run trigger_claim_now finds
        // no bindings until then and claims nothing.
        auto b = co_await bindings_.write();
        *b = std::move(fresh);
    }

    uint64_t poll = 0;
    {
        auto c = co_await config_->read();
        // Read once per run, so a changed interval takes effect at the next start. It sets the
        // rescan period; the claim period comes from the options.
        poll = c->poll_interval_secs;
    }
    const core::Duration rereg = options_.rereg_period ? *options_.rereg_period : core::Duration(rereg_interval(poll));
    const core::Duration claim_period = options_.claim_period;
    const auto clock_now = [this] { return options_.now ? options_.now() : std::chrono::steady_clock::now(); };
    // The first claim is due at once, the first hot reload one period from now. A late tick fires once and
    // the next one is due a full period after it.
    const auto start = clock_now();
    auto next_claim = start;
    auto next_rereg = start + rereg;
    std::minstd_rand pick(std::random_device{}());
    for (;;) {
        const auto now = clock_now();
        const bool claim_due = now >= next_claim;
        const bool rereg_due = now >= next_rereg;
        // Neither timer is due, or the run is cancelled. With a cancelled token both sleeps are
        // passed over, slept stays false and the loop ends below.
        if (token.is_cancelled() || (!claim_due && !rereg_due)) {
            const core::Duration wait = std::min(next_claim, next_rereg) - now;
            bool slept = false;
            if (!token.is_cancelled() && options_.sleep) {
                // Rounded up: a remaining 0.4 ms becomes 1 ms. Rounded down it would be 0, and the
                // loop would spin until the timer came due.
                const auto ms = static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
                co_await options_.sleep(ms, token);
                // This sleep gives no result, so the token tells whether it was cut short.
                slept = !token.is_cancelled();
            } else if (!token.is_cancelled()) {
                slept = co_await core::sleep_for(wait, token);
            }
            if (!slept) {
                spdlog::info("daemon cancellation requested");
                co_return core::Result<void>{};
            }
            // Back to the top to read the clock again and find out which timer has come due.
            continue;
        }
        // With both timers due, a random bit picks one. The other keeps its old due time and so is
        // still due on the next pass; neither is lost.
        const bool do_claim = claim_due && (!rereg_due || (pick() & 1u));
        if (do_claim) {
            // Counted from now when the tick is late: with a period of 30 s, a claim due at 30 but
            // reached at 47 puts the next at 77, with no quick second claim to catch up.
            next_claim = std::max(next_claim, now) + claim_period;
            Bindings snapshot = co_await bindings();
            std::string trigger = "fallback_ticker";
            co_await run_device_claim(std::move(snapshot), std::move(trigger));
        } else {
            next_rereg = std::max(next_rereg, now) + rereg;
            // Awaited like the claim, so the two jobs of this loop do not overlap, and a long scan
            // delays the next claim.
            co_await hot_reload(rereg);
        }
    }
}

// Repeats the scan and registration of the start-up. The scanned rows go into the status even when
// registering fails, while the ids and bindings change together after it has succeeded.
asio::awaitable<void> Daemon::hot_reload(core::Duration rereg) {
    spdlog::info("re-scanning runtimes for hot-reload{}",
                 kv("rereg_secs", std::chrono::duration_cast<std::chrono::seconds>(rereg).count()));
    auto rows = co_await scan();
    {
        auto s = co_await status_.write();
        s->runtimes = rows;
    }
    co_await notify_offline_runtimes(rows);
    auto fresh = co_await register_runtimes(std::move(rows));
    if (!fresh) {
        spdlog::warn("hot-reload re-register failed, keeping old bindings{}", kv("error", fresh.error().outermost()));
        co_return;
    }
    spdlog::info("hot-reload: updated runtime bindings{}", kv("count", fresh->size()));
    {
        auto s = co_await status_.write();
        s->registered_runtime_ids.clear();
        for (const auto& b : *fresh) s->registered_runtime_ids.push_back(b->runtime_id);
    }
    // Last, because the ids above are read from the list that is moved here. Tasks already started
    // hold their own pointer to a binding and are not affected.
    auto b = co_await bindings_.write();
    *b = std::move(*fresh);
}

// ---- Registration ----

namespace {

std::string system_host_name() {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the text stays NUL-terminated even if the
    // system cuts a long name without ending it.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "desktop";
    return core::utf8_lossy(std::string_view(buf));
}

}  // namespace

// Device id and workspace are read anew for each request, so a change of sign-in shows in the next
// registration.
asio::awaitable<cloud::RegisterRequest> Daemon::build_request(const std::vector<DetectedRuntime>& rows) {
    cloud::RegisterRequest req;
    req.daemon_id = co_await daemon_id();
    {
        auto s = co_await session_->read();
        req.workspace_id = s->workspace_id;
    }
    if (options_.host_name) {
        auto host = options_.host_name();
        // A host name source that yields nothing falls back to the same "desktop" as a failed
        // system call.
        req.device_name = host ? core::utf8_lossy(*host) : "desktop";
    } else {
        req.device_name = system_host_name();
    }
    req.platform = "linux";
    // Offline runtimes and those without a path are sent as well; register_runtimes sorts them out
    // when it makes the bindings.
    for (const auto& r : rows)
        req.runtimes.push_back(cloud::RegisterRuntime{r.name, r.provider, r.version, r.status, r.path, r.account});
    co_return req;
}

// Pairs each runtime in the service's answer with the first local row of the same provider that
// has a path. A binding thus joins the service's id to a program on this device.
asio::awaitable<core::Result<Bindings>> Daemon::register_runtimes(std::vector<DetectedRuntime> rows) {
    auto req = co_await build_request(rows);
    auto answer = co_await api_->register_device(std::move(req));
    if (!answer) co_return std::unexpected(std::move(answer).error().context("registering daemon with server"));
    Bindings out;
    for (const auto& rt : answer->runtimes) {
        auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const DetectedRuntime& r) { return r.provider == rt.type && !r.path.empty(); });
        // Left out of the bindings, so a task claimed for this runtime finds no match in
        // claim_device_once and is passed over.
        if (row == rows.end()) {
            spdlog::warn("registered runtime has no local binary{}", kv("provider", rt.type));
            continue;
        }
        out.push_back(std::make_shared<const RuntimeBinding>(RuntimeBinding{rt.id, rt.type, row->path}));
    }
    co_return out;
}

// The user is told once per outage. The set kept at the end holds just the providers that are
// offline now, so one that has recovered drops out and is reported again if it fails later. With
// scans finding {a}, {a}, {} and {a}, the first and the fourth give a notice.
asio::awaitable<void> Daemon::notify_offline_runtimes(std::vector<DetectedRuntime> rows) {
    auto g = co_await offline_notified_.lock();
    // A set, so several offline rows of one provider lead to a single notice.
    std::set<std::string> offline;
    for (const auto& r : rows)
        if (r.status != "online") offline.insert(r.provider);
    for (const auto& provider : offline) {
        if (g->contains(provider)) continue;
        // Finds a row in every case, because the provider names were taken from these same rows.
        auto first = std::find_if(rows.begin(), rows.end(), [&](const DetectedRuntime& r) { return r.provider == provider; });
        notify(Notice::RuntimeOffline,
               fmt::format("Runtime '{}' is offline (binary not found or --version failed). Install the CLI or sign "
                           "in to re-enable.",
                           first->name));
    }
    *g = std::move(offline);
}

// Scans and registers at once and hands the service's full answer to the caller. The bindings are
// not touched, so claims go on with those of the loop's last registration.
asio::awaitable<core::Result<cloud::RegisterResponse>> Daemon::force_rescan() {
    auto rows = co_await scan();
    {
        auto s = co_await status_.write();
        s->runtimes = rows;
    }
    co_await notify_offline_runtimes(rows);
    auto req = co_await build_request(rows);
    auto answer = co_await api_->register_device(std::move(req));
    if (!answer) co_return std::unexpected(std::move(answer).error().context("force-rescan register call"));
    {
        auto s = co_await status_.write();
        s->registered_runtime_ids.clear();
        // These are the ids of the whole answer, including runtimes without a local program,
        // whereas run_loop and hot_reload list the bound ones.
        for (const auto& rt : answer->runtimes) s->registered_runtime_ids.push_back(rt.id);
    }
    co_return std::move(*answer);
}

// ---- Task claim ----

namespace {

asio::awaitable<void> run_claimed(std::shared_ptr<TaskLauncher> launcher, TaskStart start,
                                  core::Semaphore::Permit slot) {
    // Copied before start is moved into the launcher, since the log line in the handler still
    // needs it.
    const std::string task_id = start.task.id;
    try {
        co_await launcher->handle_task(std::move(start));
    } catch (const std::exception& e) {
        spdlog::error("task start failed{}{}", kv("task_id", task_id), kv("error", e.what()));
    }
    // Reached after a normal end and after a standard exception alike, so a failed task does not
    // keep its agent's slot.
    slot.release();
}

}  // namespace

// Asks the service for this device's tasks and starts those that have a binding and a free slot.
// It returns once they are spawned, not when they finish; an error means that the request itself
// failed.
asio::awaitable<core::Result<void>> Daemon::claim_device_once(Bindings bindings) {
    // Without bindings no task could be matched, so none is requested.
    if (bindings.empty()) co_return core::Result<void>{};
    if (!launcher_) {
        // Nothing could run a claimed task: claiming it would only strand it at the service.
        spdlog::debug("device-claim skipped: no task runner");
        co_return core::Result<void>{};
    }
    const std::string device = co_await daemon_id();
    auto tasks = co_await api_->claim_device_tasks(device);
    if (!tasks) {
        if (tasks.error().is(cloud::kUnauthenticated)) {
            auto g = co_await auth_notified_.lock();
            // insert reports true the first time alone, so repeated failures while signed out give
            // one notice. The successful claim below erases the entry and thereby arms the notice
            // again.
            if (g->insert(device).second)
                notify(Notice::RuntimeNeedsAuth, "Velmora lost its session. Sign in again to resume task polling.");
        }
        co_return std::unexpected(std::move(tasks).error());
    }
    {
        auto g = co_await auth_notified_.lock();
        g->erase(device);
    }
    auto ex = co_await asio::this_coro::executor;
    for (auto& task : *tasks) {
        const std::string project = task.project_id.value_or("");
        const std::string key = slot_key(project, task.agent_id);
        // A task without agent data counts as limit 1, and so does a configured limit of 0, which
        // would otherwise keep the agent from ever running; 3 stays 3.
        const uint32_t limit = task.agent ? std::max<uint32_t>(task.agent->max_concurrent_tasks, 1) : 1;
        // Captures by reference and reads task, so it must not be called after the task has been
        // moved into TaskStart.
        auto skip = [&] {
            spdlog::debug("skipping claimed task: (project,agent) slot count reached agent.max_concurrent_tasks{}{}{}{}{}",
                          kv("project", project), kv("agent", task.agent_id), kv("task", task.id),
                          kv("current", task_slots_->taken(key)), kv("max_concurrent", limit));
        };
        // An early look that spares the binding search when the agent is full. The decision that
        // counts is try_acquire below.
        if (task_slots_->taken(key) >= limit) {
            skip();
            continue;
        }
        auto b = std::find_if(bindings.begin(), bindings.end(),
                              [&](const BindingPtr& x) { return x->runtime_id == task.runtime_id; });
        if (b == bindings.end()) {
            spdlog::warn("device-claim returned task with no local binding{}{}", kv("runtime", task.runtime_id),
                         kv("task", task.id));
            continue;
        }
        // The check and the taking are one step, so two claims running at once cannot both pass the limit.
        auto slot = task_slots_->try_acquire(key, limit);
        if (!slot) {
            skip();
            continue;
        }
        // Copies the binding pointer, so the task keeps its binding even if a hot reload replaces
        // the list. The task is moved out and must not be read after this.
        TaskStart start{app_, api_, *b, std::move(task), manager_};
        // The permit travels with the coroutine, so the slot is taken before this loop looks at
        // the next task and stays taken until the task ends.
        core::spawn_detached(ex, run_claimed(launcher_, std::move(start), std::move(*slot)), "claimed_task");
    }
    co_return core::Result<void>{};
}

// Turns a failed claim into a log line and last_error, so that the loop goes on to its next tick.
// A successful claim does not clear an earlier error; the start of the next run does.
asio::awaitable<void> Daemon::run_device_claim(Bindings bindings, std::string trigger) {
    auto r = co_await claim_device_once(std::move(bindings));
    if (r) co_return;
    const std::string text = r.error().outermost();
    spdlog::warn("device-claim iteration failed{}{}", kv("error", text), kv("trigger", trigger));
    auto s = co_await status_.write();
    s->last_error = text;
}

// Claims outside the timer and may overlap with a claim of the loop. It works on its own copy of
// the bindings.
asio::awaitable<void> Daemon::trigger_claim_now(std::string trigger) {
    Bindings copy = co_await bindings();
    if (copy.empty()) {
        spdlog::debug("trigger_claim_now: no bindings yet, skipping{}", kv("trigger", trigger));
        co_return;
    }
    co_await run_device_claim(std::move(copy), std::move(trigger));
}

// ---- Orphans ----

asio::awaitable<void> Daemon::recover_orphaned_tasks() {
    // Sorts the tasks that the service believes to be running here into three groups: still live
    // in this process, alive in a tmux session, or lost. The first are left alone, the second get
    // a slot and a watcher, the third are reported as failed.
    const std::string device = co_await daemon_id();
    auto running = co_await api_->get_running_tasks(device);
    // Not fatal: the run goes on to its claims, and the tasks are looked at again at the next
    // start.
    if (!running) {
        spdlog::warn("orphan recovery: get_running_tasks failed{}{}", kv("error", running.error().outermost()),
                     kv("daemon", device));
        co_return;
    }
    if (running->empty()) co_return;
    spdlog::info("orphan recovery: probing tmux sessions for backend-running tasks{}{}", kv("daemon", device),
                 kv("count", running->size()));
    auto ex = co_await asio::this_coro::executor;
    for (const auto& t : *running) {
        // A task this process still runs (the daemon was stopped and started again) is no orphan.
        if (manager_ && manager_->live_handle(t.id)) {
            spdlog::info("orphan recovery: task still live in this process, skipping{}", kv("task", t.id));
            continue;
        }
        if (co_await tmux_session_alive(t.id)) {
            spdlog::info("orphan recovery: tmux session survived — reserving local slot and re-attaching watcher{}{}{}",
                         kv("task", t.id), kv("project", t.project_id), kv("agent", t.agent_id));
            // Taken without a limit, because the task is already running whatever the setting.
            // With a limit of 1, this one permit makes the next claim for the same project and
            // agent see 1 >= 1 and skip.
            core::Semaphore::Permit slot = task_slots_->take(slot_key(t.project_id, t.agent_id));
            // Without a launcher there is no receiver for the outcome; the watcher then just holds
            // the slot until the session is gone.
            model::SessionEventSinkPtr bridge = launcher_ ? launcher_->adopt_orphan(t.id, api_, app_) : nullptr;
            if (tmux::tmux_backend::validate_name_component(t.id)) {
                auto open = options_.open_terminal;
                if (!open) open = [](std::string name) { return tmux::tmux_task::open_terminal_attach(std::move(name)); };
                std::string name = fmt::format("{}{}", tmux::kTmuxSessionPrefix, t.id);
                // Spawned apart from the watcher, so a terminal that fails to open costs a warning
                // and the task is watched all the same.
                core::spawn_detached(ex, attach_terminal(std::move(open), std::move(name), t.id), "orphan_attach");
            }
            core::spawn_detached(ex, watch_orphan(std::move(slot), t.id, std::move(bridge), options_.orphan_probe_period),
                                 "orphan_watch");
            continue;
        }
        spdlog::warn("orphan recovery: tmux session is dead — reporting task as failed{}{}{}", kv("task", t.id),
                     kv("project", t.project_id), kv("agent", t.agent_id));
        cloud::TaskReport report{"failed", std::string("Daemon restarted: execution window was lost"), 1};
        // If the report fails, it is logged and the remaining tasks are still handled.
        auto r = co_await api_->report_task(t.id, std::move(report));
        if (!r) spdlog::warn("orphan recovery: report(failed) failed{}{}", kv("task", t.id), kv("error", r.error().outermost()));
    }
}

asio::awaitable<void> Daemon::attach_terminal(std::function<asio::awaitable<core::Result<void>>(std::string)> open,
                                              std::string session_name, std::string task_id) {
    // open is a parameter and so lives in this coroutine's frame, which keeps the captures of a
    // lambda valid until its awaitable has finished.
    auto r = co_await open(std::move(session_name));
    if (!r) spdlog::warn("orphan recovery: open_terminal_attach failed{}{}", kv("task_id", task_id), kv("error", r.error().outermost()));
}

// Holds the slot of a recovered task until its tmux session is gone, then passes the outcome to
// the bridge. It works from its parameters alone and takes no token, so stopping the daemon does
// not end the watch.
asio::awaitable<void> Daemon::watch_orphan(core::Semaphore::Permit slot, std::string task_id,
                                           model::SessionEventSinkPtr bridge, core::Duration period) {
    // Sleeps before the first probe, since recovery has just found the session alive.
    do {
        co_await core::sleep_for(period);
    } while (co_await tmux_session_alive(task_id));
    // Stays empty if there is no configuration directory or no exit code can be read.
    std::optional<int32_t> code;
    if (auto dir = shell::AppConfig::config_dir()) {
        std::filesystem::path file = *dir / "runtime_sessions" / task_id / std::string(tmux::kExitCodeName);
        code = co_await tmux::tmux_task::read_exit_code(std::move(file));
    }
    const std::string at = model::now_rfc3339();
    // A code other than 0 makes the task failed: 2 gives "CLI exited with code 2". Both 0 and a
    // missing code count as completed, and the event carries the code as it was found.
    model::SessionEvent ev = code && *code != 0
                                 ? model::SessionEvent(model::Failed{task_id, fmt::format("CLI exited with code {}", *code), at})
                                 : model::SessionEvent(model::Completed{task_id, code, at});
    if (bridge) {
        // An exception from the bridge is caught here so that the slot below is still given back.
        try {
            co_await bridge->handle(ev);
        } catch (const std::exception& e) {
            spdlog::error("orphan recovery: bridge failed{}{}", kv("task_id", task_id), kv("error", e.what()));
        }
    }
    slot.release();
}

}  // namespace velmora::daemon
