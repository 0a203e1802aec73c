// The hook gate's latency for a trusted-rule allow and its throughput over keep-alive connections
// on loopback, beside a minimal Beast server that answers a fixed body (the limit of the stack).
// A plain program: the load client runs in the same process on its own threads.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/async.hpp"
#include "core/files.hpp"
#include "hooks/hook_server.hpp"
#include "workbench/registry.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace velmora;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const std::string kSecret(64, 'a');
const std::string kPayload =
    R"({"session_id":"s","cwd":"/nonexistent","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status"}})";

asio::awaitable<void> minimal_connection(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"x"}})";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec) co_return;
    }
}

asio::awaitable<void> minimal_server(tcp::acceptor* acc) {
    for (;;) {
        auto [ec, s] = co_await acc->async_accept(use_tuple);
        if (ec) co_return;
        s.set_option(tcp::no_delay(true));
        core::spawn_detached(co_await asio::this_coro::executor, minimal_connection(std::move(s)), "minimal");
    }
}

asio::awaitable<void> serve_gate(std::shared_ptr<hooks::HookServer> s) { (void)co_await s->serve(); }

struct Figures {
    double p50_us, p99_us, per_second;
};

Figures load(uint16_t port, int connections, int requests_each) {
    std::vector<std::vector<double>> lat(connections);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context io;
            tcp::socket sock(io);
            sock.connect({asio::ip::address_v4::loopback(), port});
            sock.set_option(tcp::no_delay(true));
            beast::flat_buffer buf;
            http::request<http::string_body> req{http::verb::post, "/hook/pre-tool-use", 11};
            req.set(http::field::host, "127.0.0.1");
            req.set(http::field::content_type, "application/json");
            req.set("X-Velmora-Hook-Secret", kSecret);
            req.body() = kPayload;
            req.prepare_payload();
            lat[c].reserve(requests_each);
            for (int i = 0; i < requests_each; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                http::write(sock, req);
                http::response<http::string_body> res;
                http::read(sock, buf, res);
                if (res.result() != http::status::ok || res.body().find("allow") == std::string::npos) {
                    std::fprintf(stderr, "unexpected answer %u %s\n", res.result_int(), res.body().c_str());
                    std::exit(1);
                }
                lat[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    return {all[all.size() / 2], all[all.size() * 99 / 100], all.size() / secs};
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/velmora-gate-bench-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(home / ".velmora");
    const std::string policy =
        R"({"trusted_rules":{"rules":[{"id":"git","description":"","toolName":"Bash","commandPattern":"^git (status|log|diff)$","reason":"read-only git"}]}})";
    (void)core::write_file_atomic(home / ".velmora" / "hook-policy.json", policy);

    core::Runtime rt(4);
    hooks::HookServerState st;
    st.ex = rt.executor();
    st.secret = std::make_shared<hooks::SecretHolder>(kSecret);
    st.workbench = std::make_shared<workbench::WorkbenchRegistry>();
    auto gate = hooks::HookServer::bind(rt.executor(), std::move(st), 0);
    if (!gate) return 1;
    core::spawn_detached(rt.executor(), serve_gate(*gate), "gate");

    tcp::acceptor acc(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    core::spawn_detached(rt.executor(), minimal_server(&acc), "minimal server");
    const uint16_t minimal_port = acc.local_endpoint().port();

    std::printf("server   conns  p50_us  p99_us  req_per_s\n");
    for (int conns : {1, 8, 32}) {
        const int each = conns == 1 ? 5000 : 40000 / conns;
        (void)load((*gate)->port(), conns, 200);  // warm-up
        auto g = load((*gate)->port(), conns, each);
        auto m = load(minimal_port, conns, each);
        std::printf("gate     %5d  %6.0f  %6.0f  %9.0f\n", conns, g.p50_us, g.p99_us, g.per_second);
        std::printf("minimal  %5d  %6.0f  %6.0f  %9.0f\n", conns, m.p50_us, m.p99_us, m.per_second);
    }
    (*gate)->stop();
    acc.close();
    rt.shutdown();
    std::filesystem::remove_all(home);
    return 0;
}
