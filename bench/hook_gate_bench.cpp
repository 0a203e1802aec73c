// The hook gate's latency for a trusted-rule allow and its throughput over keep-alive connections
// on its Unix socket, beside a minimal Beast server that answers a fixed body (the limit of the
// stack); then the round trip of the managed hook script with curl, beside a shell that only reads
// its input and prints "{}"; then the policies of one call taken from the cache, beside reading and
// compiling both files anew. A plain program: the load client runs in the same process on its own
// threads.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/policy_cache.hpp"
#include "policy/ai_policy.hpp"
#include "policy/registry.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using namespace velmora;

namespace {

// With this token an awaited operation returns its error code beside its result instead of
// throwing, so the server loops below see a closed connection as an ordinary value and end with
// co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The gate's state, the load client's header, the managed script and the curl run all take this
// one value, so a change here reaches both ends together.
const std::string kSecret(64, 'a');
// The command "git status" matches the pattern "^git (status|log|diff)$" of the first policy main
// writes. The load client, the script and curl all expect "allow" in the answer, so payload and
// rule must change together.
const std::string kPayload =
    R"({"session_id":"s","cwd":"/nonexistent","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status"}})";

// Serves one client until a read or write fails, which includes the client closing its end. The
// buffer lives outside the loop because a read may take in bytes past the end of one message, and
// the next read needs them.
asio::awaitable<void> minimal_connection(local::socket s) {
    beast::basic_stream<local> stream(std::move(s));
    beast::flat_buffer buf;
    for (;;) {
        // A new request each round: Beast requires a message without earlier contents to read
        // into.
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
        if (ec) co_return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        // The text must contain "allow", since load() applies the same check to both servers.
        res.body() = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"x"}})";
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so it has to follow the body's assignment. On a
        // kept-alive connection the client finds the end of the answer by it.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec) co_return;
    }
}

// The acceptor belongs to main and must outlive this coroutine. Closing it makes the pending
// accept complete with an error, which ends the loop.
asio::awaitable<void> minimal_server(local::acceptor* acc) {
    for (;;) {
        auto [ec, s] = co_await acc->async_accept(use_tuple);
        if (ec) co_return;
        // Each connection runs as its own coroutine, so the next accept doesn't wait for this
        // client to finish.
        core::spawn_detached(co_await asio::this_coro::executor, minimal_connection(std::move(s)), "minimal");
    }
}

// The pointer is taken by value and so kept in the coroutine's frame, which holds the server alive
// for as long as serve() runs.
asio::awaitable<void> serve_gate(std::shared_ptr<hooks::HookServer> s) { (void)co_await s->serve(); }

struct Figures {
    double p50_us, p99_us, per_second;
};

// Each connection has its own thread and blocking socket and sends its next request only after
// reading the last answer, so at most `connections` requests are in flight. Both counts must be
// above zero, as the percentiles index into the samples. The rate covers the whole span, thread
// start and connecting included.
Figures load(const std::string& socket, int connections, int requests_each) {
    // Each thread writes only its own inner vector and the outer one never changes size, so no
    // lock is needed; the samples are read after the joins.
    std::vector<std::vector<double>> lat(connections);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context io;
            local::socket sock(io);
            sock.connect(local::endpoint(socket));
            beast::flat_buffer buf;
            http::request<http::string_body> req{http::verb::post, "/hook/pre-tool-use", 11};
            req.set(http::field::host, "localhost");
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
                // One wrong answer ends the whole process, so the figures never mix refusals or
                // errors with allows.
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
    // Indexes into the sorted samples: with 5000 of them, p50 is element 2500 and p99 element
    // 4950.
    return {all[all.size() / 2], all[all.size() * 99 / 100], all.size() / secs};
}

// The median wall time of `runs` runs of a command that reads `input`, in milliseconds.
double median_run_ms(const std::vector<std::string>& argv, const std::string& input, const std::string& want, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        core::Command c(argv[0]);
        for (size_t a = 1; a < argv.size(); ++a) c.arg(argv[a]);
        core::CaptureOptions o;
        o.input = input;
        // The command and its input are built before the clock starts, and the output is checked
        // after it stops, so neither counts in the time.
        const auto t0 = std::chrono::steady_clock::now();
        auto r = core::run_capture_blocking(std::move(c), std::move(o));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!r || r->out.find(want) == std::string::npos) {
            std::fprintf(stderr, "unexpected output: %s\n", r ? r->out.c_str() : r.error().full().c_str());
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    // For an even count this is the upper of the two middle values: with 60 runs, element 30, the
    // 31st smallest. `runs` must be at least 1.
    return ms[ms.size() / 2];
}

}  // namespace

int main() {
    // A writable array, because mkdtemp replaces the X's in place.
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
    st.workbench = std::make_shared<policy::WorkbenchRegistry>();
    const auto gate_socket = *hooks::managed_socket_path();
    auto gate = hooks::HookServer::bind(rt.executor(), std::move(st), gate_socket);
    if (!gate) {
        std::fprintf(stderr, "gate: %s\n", gate.error().full().c_str());
        return 1;
    }
    core::spawn_detached(rt.executor(), serve_gate(*gate), "gate");

    const std::string minimal_socket = (home / "minimal.sock").string();
    // The constructor binds and listens at once, so clients can connect before the accept
    // coroutine first runs. Binding needs a path that doesn't exist yet, which the new temporary
    // directory gives.
    local::acceptor acc(rt.executor(), local::endpoint(minimal_socket));
    core::spawn_detached(rt.executor(), minimal_server(&acc), "minimal server");
    const std::string gate_path = gate_socket.string();

    std::printf("server   conns  p50_us  p99_us  req_per_s\n");
    for (int conns : {1, 8, 32}) {
        // 8 and 32 connections share 40000 requests, 5000 and 1250 each; a single connection makes
        // 5000.
        const int each = conns == 1 ? 5000 : 40000 / conns;
        (void)load(gate_path, conns, 200);  // warm-up
        // The two servers are loaded one after the other with equal counts, so their clients don't
        // compete for the processor.
        auto g = load(gate_path, conns, each);
        auto m = load(minimal_socket, conns, each);
        std::printf("gate     %5d  %6.0f  %6.0f  %9.0f\n", conns, g.p50_us, g.p99_us, g.per_second);
        std::printf("minimal  %5d  %6.0f  %6.0f  %9.0f\n", conns, m.p50_us, m.p99_us, m.per_second);
    }

    // The script as Claude Code runs it: its own sh, then curl on the gate's socket.
    const auto script = *hooks::managed_script_path();
    if (!hooks::write_managed_script(script, kSecret)) return 1;
    const int runs = 60;
    (void)median_run_ms({"/bin/sh", script.string()}, kPayload, "allow", 5);
    const double script_ms = median_run_ms({"/bin/sh", script.string()}, kPayload, "allow", runs);
    // The cat drains the payload before the shell answers, so the reference also bears the cost of
    // passing the input through.
    const double ref_ms = median_run_ms({"/bin/sh", "-c", "cat >/dev/null; echo {}"}, kPayload, "{}", runs);
    // The floor under the script: curl by itself on the gate's socket, started straight from here.
    const double curl_ms = median_run_ms({"curl", "-q", "-s", "--unix-socket", gate_path, "-H",
                                          std::string(hooks::kSecretHeader) + ": " + kSecret, "--data-binary", "@-",
                                          "http://localhost/hook/event"},
                                         kPayload, "allow", runs);
    std::printf("\nhook script round trip (median of %d): script %.2f ms  reference sh+cat %.2f ms  ratio %.2fx"
                "  (curl alone %.2f ms, %.2fx)\n",
                runs, script_ms, ref_ms, script_ms / ref_ms, curl_ms, curl_ms / ref_ms);

    // The policies of one call: a global policy and a trusted repository policy of 40 rules each.
    std::string rules;
    // Each rule has its own pattern, ending in its number: rule 7 matches "npm run test-7
    // --watch". The comma goes before every rule but the first, which keeps the array valid JSON.
    for (int i = 0; i < 40; ++i)
        rules += std::string(i ? "," : "") + R"({"id":"r)" + std::to_string(i) +
                 R"(","description":"","toolName":"Bash","commandPattern":"^(npm|pnpm|yarn) run (test|lint|build)-)" +
                 std::to_string(i) + R"(( --[a-z-]+)*$","denyIfContainsAny":[";","&&","|"],"reason":"scripts"})";
    // This text replaces the git policy on disk, so the runs that need "git status" allowed come
    // before it.
    const std::string big = R"({"trusted_rules":{"rules":[)" + rules + "]}}";
    const auto repo = home / "repo";
    (void)core::write_file_atomic(home / ".velmora" / "hook-policy.json", big);
    // The repository's file and trust_content get the same string, so what is trusted is exactly
    // what was written.
    std::filesystem::create_directories(repo / ".tolvek");
    (void)core::write_file_atomic(repo / ".tolvek" / "ai-policy.json", big);
    (void)policy::ai_policy::trust_content(repo, big);
    // Returns the mean in microseconds, from one clock span over n calls, so reading the clock
    // adds next to nothing to a short step.
    auto per_call_us = [&](auto&& step, int n) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) step();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
    };
    // Loaded once before timing, so the lookups below don't include the first load.
    hooks::PolicyCache warm(std::chrono::milliseconds(0));
    (void)warm.load(repo.string());
    // Every step builds a new cache object, so no entry carries over from the step before; its
    // construction and destruction are part of the time.
    const double anew = per_call_us([&] { hooks::PolicyCache(std::chrono::milliseconds(0)).load(repo.string()); }, 300);
    const double cached = per_call_us([&] { (void)warm.lookup(repo.string()); }, 3000);
    std::printf("\npolicies of one call (2 x 40 rules): read and compiled %.1f us  from the cache %.1f us  ratio %.1fx\n",
                anew, cached, anew / cached);

    (*gate)->stop();
    // Closed while the runtime still exists, as the acceptor works on its executor.
    acc.close();
    rt.shutdown();
    // Last, because the minimal server's socket and the policy files lie in this directory.
    std::filesystem::remove_all(home);
    return 0;
}
