// Tool discovery and the device daemon's registration. Start, stop and status are rows bound to the daemon's
// port.
#include "commands/binders.hpp"
#include "commands/groups.hpp"
#include "discovery/scanner.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// The shared state is checked first, so before set-up the refusal names the state and not the
// daemon. The pointer leads into the call's context: use it while the call lives, and don't store
// it.
std::expected<const DaemonPort*, std::string> binders::daemon_of(const Call& c) {
    if (auto r = c.app_state(); !r) return std::unexpected(std::move(r).error());
    if (!c.ctx().daemon) return std::unexpected(not_available_yet(c.name()));
    return &c.ctx().daemon;
}

namespace handlers {

// Needs neither the shared state nor the daemon, so it can answer before either is in place.
asio::awaitable<Answer> scan_runtimes(const Call&) {
    auto rows = co_await discovery::scan_runtimes();
    co_return binders::json_of(rows);
}

asio::awaitable<Answer> rescan_runtimes(const Call& c) {
    CMD_TRY(const DaemonPort* daemon, binders::daemon_of(c));
    auto r = co_await daemon->force_rescan();
    if (!r) co_return std::unexpected(outer(r.error()));
    ordered_json out;
    out["daemon_id"] = r->daemon_id;
    ordered_json runtimes = ordered_json::array();
    for (const auto& rt : r->runtimes) {
        ordered_json e;
        e["id"] = rt.id;
        // Pages know the runtime's type under the key "kind", so the record is written out by hand
        // here.
        e["kind"] = rt.type;
        e["name"] = rt.name;
        runtimes.push_back(std::move(e));
    }
    out["runtimes"] = std::move(runtimes);
    co_return out;
}

}  // namespace handlers

}  // namespace velmora::commands
