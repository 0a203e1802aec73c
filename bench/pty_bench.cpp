// Terminal figures: output throughput from a shell's pty to the bridge (`cat` of a large file inside the
// terminal, until the session's "exit" event), against `cat` of the same file to /dev/null in the same run,
// and the keystroke round trip (a write until the terminal's echo reaches the bridge).
// Run by hand on the build scripts/run makes: build-release/bench/velmora_pty_bench [megabytes] [keystrokes]
#include <algorithm>
#include <array>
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

// The text of `"key":"..."` in a compact JSON payload (no escapes occur in base64 or an action).
std::string_view text_at(std::string_view payload, std::string_view key) {
    const std::string pat = "\"" + std::string(key) + "\":\"";
    const size_t at = payload.find(pat);
    if (at == std::string_view::npos) return {};
    const size_t from = at + pat.size();
    const size_t end = payload.find('"', from);
    return end == std::string_view::npos ? std::string_view{} : payload.substr(from, end - from);
}

// Plain table decoding of base64 into `out`; false on a byte outside the alphabet.
bool decode_base64(std::string_view in, std::string& out) {
    static const auto table = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(abc[i])] = static_cast<int8_t>(i);
        return t;
    }();
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return true;
}

// Counts the pty events that reach the pages and what they carry. Waits go by the bytes seen, not by the
// number of events: one read of the terminal may hold an echo, a command's output and the next prompt.
// The consumer finds its two texts and decodes with a table, so that the figures are the path's, not a
// JSON parse's and a strict decoder's on the bench's side.
class CountingApp : public shell::AppHandle {
public:
    explicit CountingApp(char counted) : counted_(counted) {}

    core::Result<void> emit_all(std::string_view, std::string_view payload) override {
        const bool exit = text_at(payload, "action") == "exit";
        if (!exit && !decode_base64(text_at(payload, "data"), bytes_)) return core::fail("bad base64");
        std::lock_guard lock(mu_);
        if (exit) {
            ++exits_;
        } else {
            ++data_events_;
            data_bytes_ += bytes_.size();
            counted_seen_ += static_cast<size_t>(std::count(bytes_.begin(), bytes_.end(), counted_));
            if (!marker_.empty()) {
                tail_ += bytes_;
                if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
                if (tail_.find(marker_) != std::string::npos) marker_seen_ = true;
            }
        }
        cv_.notify_all();
        return {};
    }
    struct Counts {
        size_t exits = 0;
        size_t data_events = 0;
        size_t data_bytes = 0;
        size_t counted = 0;  // bytes equal to the counted one
        bool marker_seen = false;
    };
    Counts counts() {
        std::lock_guard lock(mu_);
        return current();
    }
    // `marker` is looked for in the output from now on.
    void expect(std::string marker) {
        std::lock_guard lock(mu_);
        marker_ = std::move(marker);
        tail_.clear();
        marker_seen_ = false;
    }
    template <class P>
    void wait(P pred) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return pred(current()); });
    }

private:
    Counts current() const { return Counts{exits_, data_events_, data_bytes_, counted_seen_, marker_seen_}; }

    std::mutex mu_;
    std::condition_variable cv_;
    size_t exits_ = 0;
    size_t data_events_ = 0;
    size_t data_bytes_ = 0;
    const char counted_;
    size_t counted_seen_ = 0;
    std::string marker_;
    std::string tail_;
    bool marker_seen_ = false;
    std::string bytes_;  // the emitting thread's decode buffer
};

int main(int argc, char** argv) {
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int keys = argc > 2 ? std::atoi(argv[2]) : 200;
    const auto tmp = fs::temp_directory_path() / ("velmora-pty-bench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const auto input = tmp / "big.txt";
    {
        std::ofstream out(input, std::ios::binary);
        const std::string line(99, 'z');  // a byte the command line below lacks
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
        auto app = std::make_shared<CountingApp>('z');
        auto id = manager->spawn(app, std::string("/bin/sh"), tmp.string(), {});
        if (!id) return 1;
        t0 = Clock::now();
        (void)manager->write(*id, "stty -echo; cat big.txt; exit\n");
        app->wait([](const CountingApp::Counts& c) { return c.exits > 0; });
        const double pty_s = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto c = app->counts();
        std::printf("pty output to the bridge: %.1f MB in %.2f s = %.1f MB/s (%zu data events, %zu bytes)\n",
                    megabytes, pty_s, megabytes / pty_s, c.data_events, c.data_bytes);
        // Every byte of the file must arrive, and one exit.
        if (c.counted != mb * 10000 * 99 || c.exits != 1) {
            std::fprintf(stderr, "pty output lost: %zu of %zu file bytes, %zu exit events\n", c.counted, mb * 10000 * 99,
                         c.exits);
            return 1;
        }
        std::printf("cat to /dev/null:         %.1f MB in %.3f s = %.1f MB/s\n", megabytes, cat_s, megabytes / cat_s);
    }

    {
        auto app = std::make_shared<CountingApp>('x');
        auto id = manager->spawn(app, std::string("/bin/sh"), tmp.string(), {});
        if (!id) return 1;
        // The quotes keep the echo of the command line from matching; the prompt may come before or after it.
        app->expect("ready\r\n");
        (void)manager->write(*id, "echo re''ady\n");
        app->wait([](const CountingApp::Counts& c) { return c.marker_seen; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the prompt settles
        std::vector<double> us;
        for (int i = 0; i < keys; ++i) {
            const size_t before = app->counts().counted;
            const auto k0 = Clock::now();
            (void)manager->write(*id, "x");
            app->wait([before](const CountingApp::Counts& c) { return c.counted > before; });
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
