/*
 * Drives HTTP transfers through libcurl on one worker thread and hands each result back to the
 * coroutine that asked for it. A request is turned into a Transfer on the caller's thread, queued
 * under a mutex, and picked up by the worker, which alone adds, performs and removes handles on
 * the multi handle. When a transfer ends, is cancelled or is cut off by shutdown, its done
 * callback posts the result to the awaiting handler's executor, so user code does not resume on
 * the worker. Queues, cancel ids and the stop flag are the state shared between threads. Ownership
 * of a Transfer moves along the same path, and its destructor frees the libcurl handles.
 */
#include "cloud/http_client.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "core/async_runtime.hpp"
#include "core/text.hpp"

namespace asio = boost::asio;

namespace velmora::cloud {

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
    }
    // Reached only by a value outside the enumerators, since the switch covers each of them.
    return "GET";
}

namespace {

// Process-wide guard: libcurl's global set-up must run once, however many clients are created or
// from which threads.
std::once_flag g_curl_init;

// A variable that is set but empty counts as unset, so an empty http_proxy falls through to
// HTTP_PROXY, and two empty ones give null.
const char* env_either(const char* lower, const char* upper) {
    if (const char* v = std::getenv(lower); v && *v) return v;
    if (const char* v = std::getenv(upper); v && *v) return v;
    return nullptr;
}

using Done = std::move_only_function<void(core::Result<HttpResponse>)>;

// Everything one request needs while libcurl works on it. It lives on the heap and stays at one
// address, because libcurl holds raw pointers to the object itself (as write data), to errbuf and
// to the request body.
struct Transfer {
    uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // Held until the transfer ends: libcurl reads it in place.
    std::shared_ptr<const std::string> request_body;
    std::string url;
    std::string proxy;
    std::string no_proxy;
    std::string response_body;
    // Upper bound for response_body in bytes; on_body keeps the size at or below it.
    size_t max_body = 0;
    bool binary = false;
    bool too_large = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    Done done;

    // The easy handle goes first, while the header list, error buffer and body it points to still
    // exist; the members are destroyed only after this body has run.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

// libcurl's write callback, called on the worker from curl_multi_perform with each piece of the
// body. The test subtracts from the bound instead of adding to the size, and cannot wrap because
// response_body never exceeds max_body. With a bound of 10 and 8 bytes held, a piece of 3 is
// refused (3 > 2) while a piece of 2 still fits.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (size * n > t->max_body - t->response_body.size()) {
        // Returning less than was given aborts the transfer.
        t->too_large = true;
        return 0;
    }
    t->response_body.append(data, size * n);
    return size * n;
}

// Whole multiples of 1048576 print as MiB, so 67108864 gives "64 MiB"; another bound, such as
// 1000, prints as "1000 bytes".
std::string size_text(size_t bytes) {
    constexpr size_t kMiB = size_t{1} << 20;
    return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

// Turns libcurl's result code into the answer the caller sees. It moves the body out of the
// transfer, so it can be called once per transfer, and it needs the easy handle still alive to
// read the status.
core::Result<HttpResponse> outcome(Transfer& t, CURLcode code) {
    long status = 0;
    // Status stays 0 when no response line was received, which the range check further down relies
    // on.
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // Announced too long, or grown past the bound on the way.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return core::failf("response body larger than {}", size_text(t.max_body));
    if (code == CURLE_OK) {
        HttpResponse r{static_cast<uint16_t>(status), std::move(t.response_body), true};
        // Text that is not valid UTF-8 is dropped whole but the request still succeeds: the caller
        // gets the status, an empty body and body_complete false.
        if (!t.binary && !core::is_valid_utf8(r.body)) {
            r.body.clear();
            r.body_complete = false;
        }
        return r;
    }
    // The status line and headers arrived, the body did not: the status still decides.
    if (status >= 100 && status <= 999 &&
        (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
         code == CURLE_GOT_NOTHING || code == CURLE_BAD_CONTENT_ENCODING))
        return HttpResponse{static_cast<uint16_t>(status), {}, false};
    // libcurl fills errbuf only for some failures; the generic text for the code stands in when it
    // is empty.
    return core::fail(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code)));
}

}  // namespace

// The shared core of a client: callers reach it through prepare, submit and cancel, the worker
// through run and finish. It must not move once the worker has started, because the thread keeps a
// raw pointer to it.
struct HttpClient::Impl {
    HttpClientOptions opts;
    CURLM* multi = nullptr;
    std::thread worker;
    // Atomic because prepare runs on the callers' threads without the mutex. Ids start at 1 and
    // grow by one per prepared request.
    std::atomic<uint64_t> next_id{1};

    std::mutex mutex;  // guards the three fields below; never held while libcurl works
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<uint64_t> cancels;
    bool stopping = false;

    // Worker thread only.
    std::map<CURL*, std::unique_ptr<Transfer>> active;

    // Stops the worker before the multi handle is freed, since run uses that handle until it
    // returns. The worker is not joinable when its thread failed to start, and then only the multi
    // handle is left to clean up.
    ~Impl() {
        if (worker.joinable()) {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            curl_multi_wakeup(multi);
            worker.join();
        }
        if (multi) curl_multi_cleanup(multi);
    }

    // Queues a prepared transfer or fails it at once. The stop flag is tested under the same lock
    // as the push, so a transfer is either seen by the worker's last swap or refused here; none is
    // left in the queue without an answer.
    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(t));
                t = nullptr;
            }
        }
        // Still owned here means it was refused. The callback runs after the lock is released.
        if (t) {
            t->done(core::fail("HTTP client stopped"));
            return;
        }
        curl_multi_wakeup(multi);
    }

    // Only records the id; the worker does the abort. An id is used instead of the handle because
    // a finished handle is freed and its address may be reused, while an id that is no longer
    // active simply matches nothing.
    void cancel(uint64_t id) {
        {
            std::lock_guard lock(mutex);
            cancels.push_back(id);
        }
        curl_multi_wakeup(multi);
    }

    // Ends an active transfer, worker thread only. The order matters: the handle leaves the multi
    // before it is freed, and the callback is moved out before the transfer is destroyed, so it
    // runs with no libcurl state left behind. A handle that is not in the map is ignored, so the
    // callback fires at most once.
    void finish(CURL* easy, core::Result<HttpResponse> r) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        auto t = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(multi, easy);
        auto done = std::move(t->done);
        t.reset();
        done(std::move(r));
    }

    // The worker's loop: take the queued work, start it, apply cancels, let libcurl progress,
    // deliver finished transfers, then sleep until there is socket activity, a timer or a wake-up.
    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            std::vector<uint64_t> cancelled;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                // Both queues are swapped out in one critical section, so the lock is not held
                // during libcurl calls or callbacks.
                fresh.swap(incoming);
                cancelled.swap(cancels);
                stop = stopping;
            }
            if (stop) {
                // Fresh transfers were never added to the multi handle, so their callbacks are
                // called directly; active ones go through finish to be removed first.
                for (auto& t : fresh) t->done(core::fail("HTTP client stopped"));
                while (!active.empty()) finish(active.begin()->first, core::fail("HTTP client stopped"));
                return;
            }
            // New transfers are added before cancels are applied, so a request queued and
            // cancelled within the same round is found in the map and aborted.
            for (auto& t : fresh) {
                CURL* easy = t->easy;
                if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
                    t->done(core::fail(curl_multi_strerror(mc)));
                    continue;
                }
                active.emplace(easy, std::move(t));
            }
            for (uint64_t id : cancelled) {
                for (auto& [easy, t] : active) {
                    if (t->id == id) {
                        finish(easy, core::fail("request cancelled"));
                        // finish erased the entry this loop stands on, so going on would use a
                        // dead iterator.
                        break;
                    }
                }
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                // Copied out because the message is no longer valid once finish removes the handle
                // from the multi.
                CURL* easy = msg->easy_handle;
                const CURLcode code = msg->data.result;
                auto it = active.find(easy);
                if (it == active.end()) continue;
                finish(easy, outcome(*it->second, code));
            }
            // Sleeps for at most 1000 ms. curl_multi_wakeup ends the wait early, and one sent
            // before the poll starts makes it return at once, so work queued after the swap is not
            // held up.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    // Builds a ready-to-run transfer on the caller's thread. It touches only the new handle and
    // the options, which do not change after creation, so it needs no lock. On an early return the
    // Transfer destructor frees what exists so far.
    core::Result<std::unique_ptr<Transfer>> prepare(HttpRequest req) {
        auto t = std::make_unique<Transfer>();
        t->id = next_id.fetch_add(1);
        t->easy = curl_easy_init();
        if (!t->easy) return core::fail("cannot create a libcurl handle");
        t->url = std::move(req.url);
        t->binary = req.binary;
        CURL* e = t->easy;
        curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        // Keeps libcurl from using signals, which are process-wide and unsuited to a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A redirect is not followed: its 3xx status comes back to the caller as the answer.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (opts.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count()));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        t->max_body = opts.max_body_bytes;
        // Refuses a body whose announced length is over the bound before reading it; on_body
        // covers answers that announce none.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_body_bytes));

        // An empty proxy string turns libcurl's own reading of the environment off.
        switch (opts.proxy.kind) {
            case ProxyChoice::Kind::Direct: t->proxy.clear(); break;
            case ProxyChoice::Kind::Fixed: t->proxy = opts.proxy.url; break;
            case ProxyChoice::Kind::FromEnvironment: {
                // Looked up for each request, as the choice depends on the URL's scheme.
                auto env = proxy_from_environment(t->url);
                t->proxy = env.proxy.value_or("");
                if (env.no_proxy) {
                    t->no_proxy = *env.no_proxy;
                    curl_easy_setopt(e, CURLOPT_NOPROXY, t->no_proxy.c_str());
                }
                break;
            }
        }
        curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());

        switch (req.method) {
            case Method::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
            case Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
            // Only the method word is replaced here; setting the post fields below supplies the
            // body handling.
            case Method::Put: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT"); break;
            case Method::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        }
        // The shared body wins over the request's own. A POST with neither gets an empty string,
        // because without post fields libcurl would look for the data in its read callback.
        if (req.shared_body) t->request_body = std::move(req.shared_body);
        else if (req.body || req.method == Method::Post)
            t->request_body = std::make_shared<const std::string>(std::move(req.body).value_or(""));
        if (t->request_body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body->data());
            // The explicit size lets a body contain zero bytes and an empty one be sent as length
            // 0.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body->size()));
        }
        for (const auto& [name, value] : req.headers)
            t->headers = curl_slist_append(t->headers, fmt::format("{}: {}", name, value).c_str());
        // No "100-continue" round trip before a larger body.
        t->headers = curl_slist_append(t->headers, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        return t;
    }
};

// Checks a fixed proxy, then builds the multi handle and starts the worker last, when all it uses
// is in place. Each failure is returned as an error, with the password masked where the proxy URL
// is quoted.
core::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions opts) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (opts.proxy.kind == ProxyChoice::Kind::Fixed) {
        CURLU* u = curl_url();
        if (!u) return core::fail("cannot create a libcurl URL handle");
        // The default-scheme flag lets a proxy written without a scheme, such as host:8080, pass
        // the parse.
        const CURLUcode rc = curl_url_set(u, CURLUPART_URL, opts.proxy.url.c_str(), CURLU_DEFAULT_SCHEME);
        std::string scheme;
        if (char* s = nullptr; rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) {
            scheme = core::ascii_lower(s);
            curl_free(s);
        }
        curl_url_cleanup(u);
        if (rc != CURLUE_OK)
            return core::fail(core::Error(curl_url_strerror(rc))
                                  .context(fmt::format("building proxy from {}", redact_url_password(opts.proxy.url))));
        if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
            scheme != "socks5" && scheme != "socks5h")
            return core::fail(core::Error(fmt::format("unsupported proxy scheme \"{}\"", scheme))
                                  .context(fmt::format("building proxy from {}", redact_url_password(opts.proxy.url))));
    }
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(opts);
    impl->multi = curl_multi_init();
    if (!impl->multi) return core::fail(core::Error("curl_multi_init failed").context("building the libcurl client"));
    // Ownership moves into the HttpClient below, but the Impl stays at the same address, so the
    // worker's pointer remains good.
    Impl* raw = impl.get();
    try {
        impl->worker = std::thread([raw] { raw->run(); });
    } catch (const std::exception& e) {
        return core::fail(core::Error(e.what()).context("building the libcurl client"));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->opts; }

namespace {

// Bridges the callback world of the worker to an Asio completion token. It and the cancellation
// slot hold a raw Impl pointer, so the HttpClient must stay alive until the handler has been
// called.
template <class Token>
auto async_transfer(HttpClient::Impl* impl, std::unique_ptr<Transfer> t, Token&& token) {
    return asio::async_initiate<Token, void(core::Result<HttpResponse>)>(
        [](auto handler, HttpClient::Impl* impl, std::unique_ptr<Transfer> t) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // Read now because the transfer is moved away below; the slot may fire from then
                // on with only the id.
                const uint64_t id = t->id;
                slot.assign([impl, id](asio::cancellation_type) { impl->cancel(id); });
            }
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            // The ticket holds a runtime that is being torn down until the answer is posted and nothing
            // here refers to its context any more; members go in reverse order, the ticket last.
            struct Pending {
                core::async_detail::BlockingTicket ticket;
                decltype(work) guard;
                decltype(handler) h;
            };
            core::async_detail::BlockingTicket ticket(core::async_detail::registry_for(work.get_executor()));
            t->done = [p = Pending{std::move(ticket), std::move(work), std::move(handler)}](
                          core::Result<HttpResponse> r) mutable {
                // Runs on the thread that ends the transfer, usually the worker. The executor is
                // copied out first, and posting makes the handler resume in its own context.
                auto ex = p.guard.get_executor();
                asio::post(ex, [h = std::move(p.h), r = std::move(r)]() mutable {
                    // Cleared before the handler resumes, so a later cancellation cannot reach for
                    // this finished request.
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(std::move(r));
                });
            };
            impl->submit(std::move(t));
        },
        token, impl, std::move(t));
}

}  // namespace

// A failure to prepare is returned without involving the worker; otherwise the coroutine suspends
// until done posts the result.
asio::awaitable<core::Result<HttpResponse>> HttpClient::send(HttpRequest req) {
    auto t = impl_->prepare(std::move(req));
    if (!t) co_return std::unexpected(std::move(t).error());
    co_return co_await async_transfer(impl_.get(), std::move(*t), asio::use_awaitable);
}

EnvProxy proxy_from_environment(std::string_view url) {
    EnvProxy out;
    const auto sep = url.find("://");
    const std::string scheme = sep == std::string_view::npos ? std::string() : core::ascii_lower(url.substr(0, sep));
    const char* p = nullptr;
    if (scheme == "http") p = env_either("http_proxy", "HTTP_PROXY");
    else if (scheme == "https") p = env_either("https_proxy", "HTTPS_PROXY");
    if (!p) p = env_either("all_proxy", "ALL_PROXY");
    if (p) out.proxy = p;
    if (const char* n = env_either("no_proxy", "NO_PROXY")) out.no_proxy = n;
    return out;
}

std::string redact_url_password(std::string_view url) {
    const auto sep = url.find("://");
    const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const size_t end = url.find_first_of("/?#", start);
    const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(start + at);
    return out;
}

// The size shown is that of the whole body, not of the excerpt: 256 bytes come back unchanged,
// while 300 bytes are cut and end in "(300 bytes)".
std::string body_excerpt(std::string_view body) {
    constexpr size_t kExcerptBytes = 256;
    if (body.size() <= kExcerptBytes) return std::string(body);
    return fmt::format("{}\u2026 ({} bytes)", core::utf8_prefix(body, kExcerptBytes), body.size());
}

}  // namespace velmora::cloud
