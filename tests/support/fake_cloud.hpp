#pragma once
// A fake cloud service on 127.0.0.1 (any free port), plain or TLS. Each (method, path) has a scripted
// queue of replies; an empty queue answers 200 with "{}". Every request is recorded. The same server
// serves as a recording HTTP proxy: a request through a proxy arrives with the absolute address as
// its target.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test_support {

struct ScriptedReply {
    unsigned status = 200;
    std::string body = "{}";
    // Waited before the answer is written.
    std::chrono::milliseconds delay{0};
    // Ends that wait early once it answers true (looked at every 10 ms): a stall that lasts until the test
    // has seen what it waits for, however slow the machine.
    std::function<bool()> until;
    // Close the connection without answering.
    bool drop = false;
    // Send the status line and headers (with a Content-Length for `body`), then stall for `delay`
    // and close without the body.
    bool stall_body = false;
    // Sent in chunks without a Content-Length, so that its size shows only as it arrives.
    bool chunked = false;
    // Headers set on the answer ("Content-Type" replaces the JSON one).
    std::vector<std::pair<std::string, std::string>> headers;
    // Answered again to every later request of its method and path (a page a window may load more than once).
    bool keep = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: a path with its query, or an absolute address through a proxy
    std::string path;    // the target's path, without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // Which accepted connection carried it, counted from 1: shows connection reuse.
    size_t connection = 0;

    std::optional<std::string> header(const std::string& lower_name) const;
};

// What the fake service does on its open WebSocket.
struct WsPush {
    enum class Kind { Text, Ping, Close, Cut };
    Kind kind = Kind::Text;
    std::string text;      // Text: the frame
    uint16_t code = 1000;  // Close: the close code
};

struct TlsFiles {
    std::filesystem::path cert_chain;
    std::filesystem::path private_key;
};

class FakeCloud {
public:
    explicit FakeCloud(std::optional<TlsFiles> tls = std::nullopt);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https).
    std::string url() const;

    // Queues a reply for METHOD + path (the path without its query).
    void script(const std::string& method, const std::string& path, ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    // Waits until at least n requests have arrived; false after `limit` (a hang guard).
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // The WebSocket side: a GET of "/ws/daemons/{id}" that asks for an upgrade is accepted (unless a reply is
    // scripted for its path, which is then answered instead), recorded like any request, and served with
    // the pushes. A push waits for the next connection when none is open.
    void ws_push(WsPush push);
    // Text frames the client sent, over all connections, in arrival order.
    std::vector<std::string> ws_received() const;
    size_t ws_connections() const;
    bool ws_open() const;
    // The codes of the Close frames the client sent.
    std::vector<uint16_t> ws_client_closes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    bool tls_ = false;
};

// A recording proxy is a fake cloud used as a proxy.
using FakeProxy = FakeCloud;

}  // namespace velmora::test_support
