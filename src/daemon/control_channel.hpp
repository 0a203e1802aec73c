#pragma once
// The control channel: the one outbound WebSocket through which the service commands this device. It
// fetches a ticket, connects to "/ws/daemons/{id}", hands each command frame to the dispatch, writes the
// acknowledgements, pongs and a keep-alive ping, and reconnects with a back-off until the run is cancelled.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/api_client.hpp"
#include "core/async.hpp"
#include "daemon/daemon.hpp"
#include "daemon/frames.hpp"

namespace velmora::daemon {

// What a command's action reaches.
struct ConnectionContext {
    std::shared_ptr<runtime::RuntimeManager> manager;
    std::shared_ptr<cloud::ApiClient> api;
    std::shared_ptr<Daemon> daemon;
    model::AppHandlePtr app;  // may be null
};

namespace daemon_ws {

// "{base without trailing /, http(s) as ws(s)}/ws/daemons/{id}?ticket={form-urlencoded ticket}".
std::string build_ws_url(std::string_view base, std::string_view daemon_id, std::string_view ticket);

boost::asio::awaitable<void> sleep_with_cancel(uint64_t ms, core::CancellationToken token);

// The back-off after a connection that ended with this close code (none: no code).
uint64_t backoff_after_close(uint64_t backoff_ms, std::optional<uint16_t> code);
// The doubled back-off, at most 30000 ms.
uint64_t next_backoff(uint64_t backoff_ms);

// Carries out one action; every failure (and anything thrown) is an error value.
boost::asio::awaitable<core::Result<nlohmann::json>> run_session_action(SessionAction action, ConnectionContext ctx);

}  // namespace daemon_ws

// The action runner of one connection.
class ContextRunner final : public ActionRunner {
public:
    explicit ContextRunner(ConnectionContext ctx) : ctx_(std::move(ctx)) {}
    boost::asio::awaitable<core::Result<nlohmann::json>> run(SessionAction action) override;

private:
    ConnectionContext ctx_;
};

class DaemonControlChannel {
public:
    DaemonControlChannel(model::AppHandlePtr app, std::string daemon_id, std::shared_ptr<cloud::ApiClient> api,
                         std::shared_ptr<runtime::RuntimeManager> manager, std::shared_ptr<Daemon> daemon,
                         core::CancellationToken token, ChannelOptions options);

    // The connection loop, until the token is cancelled.
    static boost::asio::awaitable<void> run(DaemonControlChannel channel);

    // One attempt at the given address: the close code the service sent (none: the connection ended without
    // one), or the error that kept it from opening.
    static boost::asio::awaitable<core::Result<std::optional<uint16_t>>> connect_and_serve(const DaemonControlChannel& ch,
                                                                                          std::string url);

    struct Connection;

private:
    model::AppHandlePtr app_;
    std::string daemon_id_;
    std::shared_ptr<cloud::ApiClient> api_;
    std::shared_ptr<runtime::RuntimeManager> manager_;
    std::shared_ptr<Daemon> daemon_;
    core::CancellationToken token_;
    ChannelOptions options_;
};

// The handling of one text frame on a connection: read, de-duplicate, dispatch, record, queue.
boost::asio::awaitable<void> handle_text_frame(std::string text, Daemon& daemon, ActionRunner& runner,
                                               core::Sender<Outbound> out);

}  // namespace velmora::daemon
