// Tool discovery and the device daemon: scans, the registration of the device, start, stop and status.
#include "commands/groups.hpp"
#include "commands/records.hpp"
#include "discovery/scanner.hpp"
#include "runtime/manager.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json array_of(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

asio::awaitable<Answer> scan_runtimes(const Call&) {
    auto rows = co_await discovery::scan_runtimes();
    co_return array_of(rows);
}

// The daemon's port, or the answer that it is not wired in yet.
std::expected<const DaemonPort*, std::string> daemon_of(const Call& c) {
    if (auto r = c.app_state(); !r) return std::unexpected(std::move(r).error());
    if (!c.ctx().daemon) return std::unexpected(not_available_yet(c.name()));
    return &c.ctx().daemon;
}

asio::awaitable<Answer> rescan_runtimes(const Call& c) {
    CMD_TRY(const DaemonPort* daemon, daemon_of(c));
    auto r = co_await daemon->force_rescan();
    if (!r) co_return std::unexpected(outer(r.error()));
    ordered_json out;
    out["daemon_id"] = r->daemon_id;
    ordered_json runtimes = ordered_json::array();
    for (const auto& rt : r->runtimes) {
        ordered_json e;
        e["id"] = rt.id;
        e["kind"] = rt.type;
        e["name"] = rt.name;
        runtimes.push_back(std::move(e));
    }
    out["runtimes"] = std::move(runtimes);
    co_return out;
}

asio::awaitable<Answer> start_daemon(const Call& c) {
    CMD_TRY(const DaemonPort* daemon, daemon_of(c));
    co_await daemon->start();
    co_return null_answer();
}

asio::awaitable<Answer> stop_daemon(const Call& c) {
    CMD_TRY(const DaemonPort* daemon, daemon_of(c));
    co_await daemon->stop();
    co_return null_answer();
}

asio::awaitable<Answer> get_daemon_status(const Call& c) {
    CMD_TRY(const DaemonPort* daemon, daemon_of(c));
    co_return co_await daemon->status();
}

asio::awaitable<Answer> runtime_list(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    auto infos = co_await manager->list();
    co_return array_of(infos);
}

}  // namespace

void register_daemon_commands(CommandTable& t) {
    t.add("scan_runtimes", scan_runtimes);
    t.add("rescan_runtimes", rescan_runtimes);
    t.add("start_daemon", start_daemon);
    t.add("stop_daemon", stop_daemon);
    t.add("get_daemon_status", get_daemon_status);
    t.add("runtime_list", runtime_list);
}

}  // namespace velmora::commands
