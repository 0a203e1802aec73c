// The desktop application's cold start and idle memory (a plain program, run on a display: see
// bench/desktop-bench.sh). Prints the time from process start to the main window shown with its page loaded,
// the resident memory of this process and of its web processes with the main window shown and hidden, and the
// proportional memory (PSS) of the whole process tree after 30 s idle with the main window, then with the
// workbench window added, beside WebKitGTK's MiniBrowser idle on about:blank for 30 s, with the ratios.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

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

// A "Key: N kB" field of one of a process's /proc files, in kB; 0 when absent.
long proc_kb(pid_t pid, const char* file, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return 0;
}

// VmRSS in kB of one process.
long rss_kb(pid_t pid) { return proc_kb(pid, "status", "VmRSS:"); }

// The resident memory of the direct children (WebKit's web and network processes).
long children_rss_kb() {
    long total = 0;
    for (const auto& p : velmora::core::process_table())
        if (p.ppid == getpid()) total += rss_kb(p.pid);
    return total;
}

// The process tree under `root`, `root` included: pid -> short name.
std::map<pid_t, std::string> tree_of(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& p : velmora::core::process_table()) {
        if (p.state == 'Z') continue;
        parent[p.pid] = p.ppid;
        name[p.pid] = p.name;
    }
    std::map<pid_t, std::string> out;
    for (const auto& [pid, nm] : name) {
        for (pid_t up = pid; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == root) {
                out[pid] = nm;
                break;
            }
        }
    }
    return out;
}

// Pss in kB of one process.
long pss_kb(pid_t pid) { return proc_kb(pid, "smaps_rollup", "Pss:"); }

struct TreeMemory {
    long pss_kb = 0;
    int web_processes = 0;
};

TreeMemory tree_memory(pid_t root) {
    TreeMemory m;
    for (const auto& [pid, name] : tree_of(root)) {
        m.pss_kb += pss_kb(pid);
        if (name == std::string("WebKitWebProcess").substr(0, 15)) ++m.web_processes;
    }
    return m;
}

}  // namespace

int main() {
    using namespace velmora;
    // The reference first, alone on the display: WebKitGTK's own MiniBrowser on about:blank, idle as long. Measured
    // beside the application it would share the libraries' pages with it, and each side's PSS would be smaller.
    TreeMemory reference;
    const char* mini = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
    pid_t browser = -1;
    char* argv[] = {const_cast<char*>(mini), const_cast<char*>("about:blank"), nullptr};
    if (::access(mini, X_OK) == 0 && ::posix_spawn(&browser, mini, nullptr, nullptr, argv, environ) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        reference = tree_memory(browser);
        const auto helpers = tree_of(browser);
        ::kill(browser, SIGTERM);
        ::waitpid(browser, nullptr, 0);
        // Its web and network processes end once they notice; the application starts without them.
        const auto until = Clock::now() + std::chrono::seconds(20);
        for (const auto& [pid, name] : helpers) {
            while (::kill(pid, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const auto started = Clock::now();
    core::init_crypto();
    auto context = app::build_context_on_own_thread();
    core::Runtime rt;
    {
        desktop::Application application(std::move(context), rt);
        if (!application.start()) {
            std::fprintf(stderr, "desktop_bench: the application did not start\n");
            return 1;
        }
        const bool shown = pump_until([&] {
            auto* view = application.web_view("main");
            return application.visible("main") && view && !webkit_web_view_is_loading(view) &&
                   webkit_web_view_get_uri(view);
        });
        if (!shown) return 1;
        const auto first_window = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        pump_for(std::chrono::seconds(5));
        const long shown_self = rss_kb(getpid()), shown_children = children_rss_kb();
        gtk_window_close(application.window("main"));
        pump_for(std::chrono::seconds(5));
        const long hidden_self = rss_kb(getpid()), hidden_children = children_rss_kb();
        std::printf("cold start to main window shown with its page: %.0f ms\n", first_window);
        std::printf("idle RSS, main window shown:  %6.1f MB (app) + %6.1f MB (web processes)\n", shown_self / 1024.0,
                    shown_children / 1024.0);
        std::printf("idle RSS, no window shown:    %6.1f MB (app) + %6.1f MB (web processes)\n", hidden_self / 1024.0,
                    hidden_children / 1024.0);

        // Idle PSS of the whole tree (this process, its web, network and other helper processes).
        (void)awaited(rt, application.desktop()->show_main_with_url(std::nullopt));
        pump_for(std::chrono::seconds(30));
        const TreeMemory main_only = tree_memory(getpid());
        if (!awaited(rt, application.desktop()->open_terminal())) return 1;
        if (!pump_until([&] {
                auto* view = application.web_view("terminal");
                return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
            }))
            return 1;
        pump_for(std::chrono::seconds(30));
        const TreeMemory with_terminal = tree_memory(getpid());

        auto mb = [](long kb) { return kb / 1024.0; };
        std::printf("idle PSS after 30 s, main window:            %7.1f MB in %d web process(es)\n",
                    mb(main_only.pss_kb), main_only.web_processes);
        std::printf("idle PSS after 30 s, main + workbench window: %7.1f MB in %d web process(es); the workbench "
                    "window adds %.1f MB\n",
                    mb(with_terminal.pss_kb), with_terminal.web_processes,
                    mb(with_terminal.pss_kb - main_only.pss_kb));
        if (reference.pss_kb > 0) {
            std::printf("MiniBrowser on about:blank, idle 30 s:       %7.1f MB in %d web process(es)\n",
                        mb(reference.pss_kb), reference.web_processes);
            std::printf("ratio to MiniBrowser: main window %.2fx, main + workbench %.2fx\n",
                        double(main_only.pss_kb) / double(reference.pss_kb),
                        double(with_terminal.pss_kb) / double(reference.pss_kb));
        } else {
            std::printf("MiniBrowser is not installed: no reference\n");
        }
    }
    rt.shutdown();
    return 0;
}
