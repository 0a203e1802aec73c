#pragma once
// The HTTP client under the cloud client: one libcurl multi handle, driven by a worker thread of its
// own, so connections are pooled and reused and no runtime thread ever waits on the network.
// Requests are awaitable; a cancelled await aborts its transfer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/version.hpp"
#include "shell/config.hpp"

namespace velmora::cloud {

enum class Method { Get, Post, Put, Delete };
std::string_view method_name(Method m);

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Keep the answer's bytes as they came (a download), instead of clearing a body that is not UTF-8.
    bool binary = false;
    // A body sent in place of `body` without a copy: the attempts of one post share it.
    std::shared_ptr<const std::string> shared_body;
};

struct HttpResponse {
    uint16_t status = 0;
    // Empty when the body could not be read whole (time-out or broken connection after the headers,
    // or text that is not UTF-8 unless the request was binary): the status still decides.
    std::string body;
    bool body_complete = true;
};

// The proxy a client sends through, fixed when it is built.
struct ProxyChoice {
    enum class Kind { Direct, FromEnvironment, Fixed } kind = Kind::Direct;
    std::string url;  // Fixed only
};

struct HttpClientOptions {
    ProxyChoice proxy;
    std::string user_agent = "Velmora-Desktop/" VELMORA_VERSION;
    // From the start of the connection to the last byte of the body.
    std::chrono::milliseconds total_timeout{30'000};
    // Trust only this CA bundle instead of the system's (tests).
    std::optional<std::string> ca_file;
    // A longer answer fails the request instead of growing without end.
    size_t max_body_bytes = size_t{64} << 20;
};

class HttpClient {
public:
    // Starts the worker. A custom proxy URL that libcurl cannot read fails here, not at the first request.
    static core::Result<std::shared_ptr<HttpClient>> create(HttpClientOptions opts);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Resolves with the status and body, or the transport failure (libcurl's reason). Never throws.
    boost::asio::awaitable<core::Result<HttpResponse>> send(HttpRequest req);

    const HttpClientOptions& options() const;

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The proxy for `url` in system mode: http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY, then
// all_proxy / ALL_PROXY (lower case first), with no_proxy / NO_PROXY. Read when the request is made.
struct EnvProxy {
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
};
EnvProxy proxy_from_environment(std::string_view url);

// The URL with any password replaced by "***", for messages.
std::string redact_url_password(std::string_view url);

// An answer's body as error texts show it: whole when short, else its first 256 bytes (cut at a
// character boundary) and "… ({size} bytes)". Mask secrets first: the cut may fall inside one.
std::string body_excerpt(std::string_view body);

}  // namespace velmora::cloud
