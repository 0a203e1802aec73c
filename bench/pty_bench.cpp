// Terminal figures: output throughput from a shell's pty to the bridge (`cat` of a large file inside the
// terminal, until the session's "exit" event), against `cat` of the same file to /dev/null in the same run,
// and the keystroke round trip (a write until the terminal's echo reaches the bridge).
// Run by hand on the build scripts/run makes: build-release/bench/velmora_pty_bench [megabytes] [keystrokes]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "shell/app_handle.hpp"
#include "workbench/pty.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

// Counts the pty events that reach the pages.
class CountingApp : public shell::AppHandle {
public:
    core::Result<void> emit_all(std::string_view, std::string_view payload) override {
        std::lock_guard lock(mu_);
        if (payload.find("\"action\":\"exit\"") != std::string_view::npos) exited_ = true;
        else ++data_events_;
        data_bytes_ += payload.size();
        cv_.notify_all();
        return {};
    }
    size_t data_events() {
        std::lock_guard lock(mu_);
        return data_events_;
    }
    template <class P>
    void wait(P pred) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return pred(exited_, data_events_); });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool exited_ = false;
    size_t data_events_ = 0;
    size_t data_bytes_ = 0;
};

int main(int argc, char** argv) {
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int keys = argc > 2 ? std::atoi(argv[2]) : 200;
    const auto tmp = fs::temp_directory_path() / ("velmora-pty-bench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const auto input = tmp / "big.txt";
    {
        std::ofstream out(input, std::ios::binary);
        const std::string line(99, 'x');
        for (size_t i = 0; i < mb * 10000; ++i) out << line << '\n';
        out.flush();
    }
    const double megabytes = static_cast<double>(fs::file_size(input)) / 1e6;

    auto t0 = Clock::now();
    auto cat = core::run_capture_blocking(
        core::Command("/bin/sh").args({"-c", "cat \"$0\" > /dev/null"}).arg(input.string()));
    const double cat_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!cat || !cat->status.success()) return 1;

    auto manager = workbench::PtyManager::create();
    {
        auto app = std::make_shared<CountingApp>();
        auto id = manager->spawn(app, std::string("/bin/sh"), tmp.string(), {});
        if (!id) return 1;
        t0 = Clock::now();
        (void)manager->write(*id, "stty -echo; cat big.txt; exit\n");
        app->wait([](bool exited, size_t) { return exited; });
        const double pty_s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("pty output to the bridge: %.1f MB in %.2f s = %.1f MB/s (%zu data events)\n", megabytes, pty_s,
                    megabytes / pty_s, app->data_events());
        std::printf("cat to /dev/null:         %.1f MB in %.3f s = %.1f MB/s\n", megabytes, cat_s, megabytes / cat_s);
    }

    {
        auto app = std::make_shared<CountingApp>();
        auto id = manager->spawn(app, std::string("/bin/sh"), tmp.string(), {});
        if (!id) return 1;
        (void)manager->write(*id, "echo ready\n");
        app->wait([](bool, size_t n) { return n >= 2; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the prompt settles
        std::vector<double> us;
        for (int i = 0; i < keys; ++i) {
            const size_t before = app->data_events();
            const auto k0 = Clock::now();
            (void)manager->write(*id, "x");
            app->wait([before](bool, size_t n) { return n > before; });
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - k0).count());
        }
        std::sort(us.begin(), us.end());
        std::printf("keystroke round trip (%d): median %.0f us, p95 %.0f us, max %.0f us\n", keys, us[us.size() / 2],
                    us[us.size() * 95 / 100], us.back());
        (void)manager->kill(*id);
    }
    fs::remove_all(tmp);
    return 0;
}
