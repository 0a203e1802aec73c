// Construction of the manager, its approvals part and the small checks over its tables.
#include "runtime/manager.hpp"

#include <algorithm>
#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "adapters/profile.hpp"
#include "automation/session_log.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

namespace {

// How long an exit waits for the sessions it stopped to end.
constexpr auto kShutdownEndWait = 5s;

}  // namespace

// ---- Construction ----

RuntimeManager::RuntimeManager(asio::any_io_executor ex, std::filesystem::path base, RuntimeServices services)
    : ex_(std::move(ex)), base_dir_(std::move(base)), services_(std::move(services)) {}

asio::awaitable<std::shared_ptr<RuntimeManager>> RuntimeManager::create(asio::any_io_executor ex,
                                                                        std::filesystem::path base_dir,
                                                                        RuntimeServices services) {
    std::shared_ptr<RuntimeManager> mgr(new RuntimeManager(std::move(ex), std::move(base_dir), std::move(services)));
    mgr->register_builtins();
    co_await mgr->custom_.load();
    co_await mgr->load_persisted_session_meta();
    co_await mgr->limits_.load(mgr->base_dir_);
    const auto& sv = mgr->services_;
    mgr->approvals_ = std::make_shared<Approvals>(
        mgr->ex_, std::weak_ptr<ApprovalHost>(mgr),
        ApprovalOptions{sv.clock, sv.reaper_interval, sv.judge, sv.judge_run, sv.judge_interval});
    mgr->approvals_->start();
    co_return mgr;
}

void RuntimeManager::register_builtins() {
    for (auto& a : adapters::make_builtin_adapters()) register_adapter(std::move(a));
}

asio::awaitable<void> RuntimeManager::load_persisted_session_meta() {
    // The session log layer reads the records and applies the orphan rule (rewriting each changed file).
    auto records = co_await automation::session_log::load_persisted_sessions(base_dir_);
    for (auto& r : records) {
        auto id = r.id;
        sessions_.put_if_absent(id, std::make_shared<model::SessionCell>(std::move(r)));
    }
}

// ---- Small checks ----

namespace {

// The records of the kind that are still active.
template <class Records>
asio::awaitable<uint32_t> count_active(Records records, std::string kind) {
    uint32_t n = 0;
    for (auto& [id, rec] : records) {
        auto s = co_await rec->lock();
        if (s->runtime_kind == kind && model::is_active(s->state)) ++n;
    }
    co_return n;
}

}  // namespace

asio::awaitable<uint32_t> RuntimeManager::count_active_for_kind(std::string kind) const {
    auto records = sessions_.snapshot();
    co_return co_await count_active(std::move(records), std::move(kind));
}

asio::awaitable<uint32_t> RuntimeManager::count_active_locked(const std::string& kind) const {
    // The table and the reservations are read together, under the lock that moves a start from one to the
    // other: read apart, a start that moved in between would be in neither.
    uint32_t reserved = 0;
    auto records = [&] {
        std::lock_guard l(handover_mu_);
        reserved = static_cast<uint32_t>(starting_.taken(kind));
        return sessions_.snapshot();
    }();
    const uint32_t n = co_await count_active(std::move(records), kind);
    co_return n + reserved;
}

core::Result<void> RuntimeManager::validate_session_id(std::string_view id) {
    if (!core::parse_uuid(id)) return core::fail("invalid session_id: must be a UUID");
    return {};
}

asio::awaitable<void> RuntimeManager::shutdown_all() {
    auto live = live_.handles();
    if (live.empty()) co_return;
    const auto logs = live_.logs_settled();
    spdlog::info("runtime: shutting down live sessions{}", core::kv("count", live.size()));
    for (auto& h : live) h->cancel.cancel();
    co_await core::sleep_for(600ms);
    for (pid_t group : live_.groups()) ::kill(-group, SIGTERM);
    // A session's end hands its terminal event to its sinks (a mirror may still be posting) and its log writer
    // syncs it to disk: the exit goes on once every session has ended and its log has settled, or after the wait.
    auto ended = [this, &logs] {
        return live_.size() == 0 && std::all_of(logs.begin(), logs.end(), [](auto& t) { return t.is_cancelled(); });
    };
    const auto until = std::chrono::steady_clock::now() + kShutdownEndWait;
    while (!ended() && std::chrono::steady_clock::now() < until) co_await core::sleep_for(20ms);
    if (!ended()) spdlog::warn("runtime: sessions still ending at shutdown{}", core::kv("count", live_.size()));
}

model::SessionHandlePtr RuntimeManager::live_handle(const std::string& id) const { return live_.handle(id); }

std::optional<SessionModeInfo> RuntimeManager::judged_mode(const std::string& session_id) const {
    if (live_.claim(session_id)) return std::nullopt;
    return live_.mode(session_id);
}

}  // namespace velmora::runtime
