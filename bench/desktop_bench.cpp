// The desktop application's cold start and idle memory (a plain program, run on a display: see
// bench/desktop-bench.sh). Prints the time from process start to the main window shown with its page loaded,
// and the resident memory of this process and of its web processes, with the main window shown and hidden.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/ids.hpp"
#include "desktop/application.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// VmRSS in kB of one process.
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The resident memory of the direct children (WebKit's web and network processes).
long children_rss_kb() {
    long total = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == getpid()) total += rss_kb(std::stoi(name));
    }
    return total;
}

void pump_for(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool pump_until(const std::function<bool()>& c) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until && !c()) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return c();
}

}  // namespace

int main() {
    using namespace velmora;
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
    }
    rt.shutdown();
    return 0;
}
