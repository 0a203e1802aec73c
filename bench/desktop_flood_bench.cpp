// A session's output flood through the desktop (a plain program, run on a display: bench/desktop-bench.sh flood
// [lines]). The program's three windows are open on their pages; the workbench page starts a shell session that
// prints `lines` lines and listens to the whole bridge event, as the dashboard may, counting the session's lines
// and how late each arrives after its envelope was written; the supervisor page calls a command every 20 ms and
// times its answer. Prints the program's and its web processes' CPU seconds and peak resident memory above idle,
// the commands' round trips, the main loop's pace, the lines' lateness and the wall time until the last line was on
// the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/async_runtime.hpp"
#include "core/ids.hpp"
#include "core/process_table.hpp"
#include "desktop/application.hpp"
#include "desktop_loop.hpp"

namespace {

using velmora::bench::awaited;
using velmora::bench::pump_for;
using velmora::bench::pump_until;

using Clock = std::chrono::steady_clock;

// This process and its WebKit helpers (web and network processes); the session's own children are not counted.
struct Tree {
    std::map<pid_t, bool> pids;  // pid -> is a web process
};

Tree ours() {
    Tree t;
    t.pids[getpid()] = false;
    for (const auto& p : velmora::core::process_table())
        if (p.ppid == getpid() && p.state != 'Z' && p.name.starts_with("WebKit")) t.pids[p.pid] = true;
    return t;
}

// CPU seconds (user + system) of one process, from /proc/PID/stat.
double cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

struct Figures {
    double app_cpu = 0, web_cpu = 0;
    long app_rss = 0, web_rss = 0;
};

Figures now_figures(const Tree& t) {
    Figures f;
    for (const auto& [pid, web] : t.pids) {
        (web ? f.web_cpu : f.app_cpu) += cpu_s(pid);
        (web ? f.web_rss : f.app_rss) += rss_kb(pid);
    }
    return f;
}

// Runs an async function body in the page; its result as JSON text, or "" when it failed.
std::string run_script(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        std::string text;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* st = static_cast<State*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                st->text = json ? json : "";
                g_free(json);
                g_object_unref(value);
            }
            st->done = true;
        },
        &state);
    pump_until([&] { return state.done; }, std::chrono::seconds(600));
    return state.text;
}

bool loaded(velmora::desktop::Application& a, const char* label) {
    auto* view = a.web_view(label);
    return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
}

// The value at quantile q of a histogram of 1 ms buckets.
long quantile(const nlohmann::json& buckets, double q) {
    long total = 0;
    for (const auto& b : buckets) total += b.get<long>();
    long seen = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
        seen += buckets[i].get<long>();
        if (total > 0 && double(seen) >= q * double(total)) return long(i);
    }
    return long(buckets.size());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::filesystem::path work = std::filesystem::path(std::getenv("HOME")) / "flood-work";
    std::filesystem::create_directories(work);
    core::init_crypto();
    auto context = app::build_context_on_own_thread();
    core::Runtime rt;
    {
        desktop::Application application(std::move(context), rt);
        if (!application.start()) {
            std::fprintf(stderr, "flood bench: the application did not start\n");
            return 1;
        }
        if (!pump_until([&] { return loaded(application, "main"); })) return 1;
        if (!awaited(rt, application.desktop()->open_terminal())) return 1;
        if (!awaited(rt, application.desktop()->show_supervisor())) return 1;
        if (!awaited(rt, application.desktop()->show_main_with_url(std::nullopt))) return 1;
        if (!pump_until([&] { return loaded(application, "terminal") && loaded(application, "supervisor"); })) return 1;
        WebKitWebView* terminal = application.web_view("terminal");
        WebKitWebView* supervisor = application.web_view("supervisor");
        pump_for(std::chrono::seconds(5));

        const Tree tree = ours();
        const Figures idle = now_figures(tree);
        std::atomic<bool> sampling{true};
        Figures peak = idle;
        std::thread sampler([&] {
            while (sampling) {
                const Figures f = now_figures(tree);
                peak.app_rss = std::max(peak.app_rss, f.app_rss);
                peak.web_rss = std::max(peak.web_rss, f.web_rss);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });

        // The supervisor page's commands, one every 20 ms, timed in the page.
        run_script(supervisor, "window.__rt = []; window.__stop = false; (async () => {"
                               "  while (!window.__stop) {"
                               "    const t0 = performance.now();"
                               "    await window.__VELMORA__.invoke('get_auth_status').catch(() => {});"
                               "    window.__rt.push(performance.now() - t0);"
                               "    await new Promise((r) => setTimeout(r, 20)); } })(); return true;");
        const auto start = Clock::now();
        // The main loop's own pace: a tick asked for every 5 ms, and how long each actually took.
        struct Ticks {
            std::vector<long> gaps;
            Clock::time_point last = Clock::now();
        } ticks;
        const guint tick_source = g_timeout_add(
            5,
            +[](gpointer data) -> gboolean {
                auto* t = static_cast<Ticks*>(data);
                const auto now = Clock::now();
                t->gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last).count());
                t->last = now;
                return G_SOURCE_CONTINUE;
            },
            &ticks);
        const std::string started = run_script(
            terminal, "const f = window.__flood = {n: 0, late: new Array(60001).fill(0), id: null, last: 0};"
                      "window.__VELMORA__.listen('velmora://bridge', (env) => {"
                      "  if (env.topic !== 'runtime_session' || env.action !== 'stdout') return;"
                      "  if (f.id !== null && env.payload.session_id !== f.id) return;"
                      "  f.n += 1; f.last = Date.now();"
                      "  f.late[Math.min(60000, Math.max(0, f.last - env.timestamp))] += 1; });"
                      "const s = await window.__VELMORA__.invoke('runtime_create_session', {args: {"
                      "  runtime_kind: 'shell', workspace_path: " +
                          nlohmann::json(work.string()).dump() + ", prompt: 'seq 1 " + std::to_string(lines) +
                          "'}});"
                          "f.id = s.id; return s.id;");
        if (started.empty()) {
            std::fprintf(stderr, "flood bench: the session did not start\n");
            return 1;
        }
        long seen = 0;
        double last_line_s = 0;
        // Until every line is on the page, or none has come for 10 s (lines the program dropped, which it logs).
        auto progress = Clock::now();
        while (Clock::now() - progress < std::chrono::seconds(10)) {
            pump_for(std::chrono::milliseconds(200));
            const auto n = run_script(terminal, "return window.__flood.n;");
            const long now_seen = n.empty() ? seen : std::atol(n.c_str());
            if (now_seen != seen) progress = Clock::now();
            seen = now_seen;
            if (seen >= lines) break;
        }
        last_line_s = std::chrono::duration<double>(Clock::now() - start).count();
        // The session's end and its last steps.
        pump_for(std::chrono::seconds(3));
        const Figures after = now_figures(tree);
        sampling = false;
        sampler.join();
        const auto late = nlohmann::json::parse(run_script(terminal, "return window.__flood.late;"), nullptr, false);
        auto trips = nlohmann::json::parse(run_script(supervisor, "window.__stop = true; return window.__rt;"), nullptr,
                                           false);
        std::vector<double> rt_ms;
        if (trips.is_array())
            for (const auto& t : trips) rt_ms.push_back(t.get<double>());
        std::sort(rt_ms.begin(), rt_ms.end());
        auto at = [&](double q) { return rt_ms.empty() ? 0.0 : rt_ms[std::min(rt_ms.size() - 1, size_t(q * rt_ms.size()))]; };

        std::printf("lines printed: %ld, on the page: %ld, the last after %.1f s\n", lines, seen, last_line_s);
        std::printf("CPU above idle: program %.2f s, web processes %.2f s, together %.2f s\n",
                    after.app_cpu - idle.app_cpu, after.web_cpu - idle.web_cpu,
                    after.app_cpu - idle.app_cpu + after.web_cpu - idle.web_cpu);
        std::printf("peak RSS above idle: program %.1f MB, web processes %.1f MB, together %.1f MB (idle %.1f + %.1f MB)\n",
                    (peak.app_rss - idle.app_rss) / 1024.0, (peak.web_rss - idle.web_rss) / 1024.0,
                    (peak.app_rss - idle.app_rss + peak.web_rss - idle.web_rss) / 1024.0, idle.app_rss / 1024.0,
                    idle.web_rss / 1024.0);
        std::printf("command round trip while it ran: %zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", rt_ms.size(),
                    at(0.5), at(0.99), rt_ms.empty() ? 0.0 : rt_ms.back());
        g_source_remove(tick_source);
        auto& gaps = ticks.gaps;
        std::sort(gaps.begin(), gaps.end());
        if (!gaps.empty())
            std::printf("main loop ticks (every 5 ms asked): %zu, p99 %ld ms, longest %ld ms\n", gaps.size(),
                        gaps[gaps.size() * 99 / 100], gaps.back());
        if (late.is_array())
            std::printf("lines late on the page: p50 %ld ms, p99 %ld ms, max %ld ms\n", quantile(late, 0.5),
                        quantile(late, 0.99), quantile(late, 1.0));
    }
    rt.shutdown();
    return 0;
}
