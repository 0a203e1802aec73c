// Whole-session figures: output throughput of one piped session into its events.jsonl, as a ratio to
// `cat` of the same lines into a file in the same run (each measured `rounds` times), this process's
// peak resident memory, and the latency from start_session to session_started.
// Run by hand on the build scripts/run makes: build-release/bench/velmora_runtime_bench [lines] [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "runtime/manager.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

// Counts the lines of a growing file, reading each byte once: polling a large log must not cost
// the session under test more than the log itself.
class LineCounter {
public:
    explicit LineCounter(fs::path p) : path_(std::move(p)) {}
    size_t update() {
        if (!in_.is_open()) {
            in_.open(path_, std::ios::binary);
            if (!in_.is_open()) return 0;
        }
        in_.clear();
        while (in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size())) || in_.gcount() > 0)
            lines_ += static_cast<size_t>(std::count(buf_.data(), buf_.data() + in_.gcount(), '\n'));
        return lines_;
    }

private:
    fs::path path_;
    std::ifstream in_;
    std::vector<char> buf_ = std::vector<char>(1 << 16);
    size_t lines_ = 0;
};

// User and system time of this process so far, in seconds.
static double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// VmHWM of this process.
static std::string peak_rss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
    return "unknown";
}

int main(int argc, char** argv) {
    const size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    auto tmp = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    setenv("HOME", tmp.c_str(), 1);
    auto input = tmp / "lines.txt";
    {
        std::ofstream out(input);
        for (size_t i = 0; i < lines; ++i) out << "output line number " << i << '\n';
    }

    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("build: %s\n", VELMORA_BUILD_TYPE);
    core::Runtime rt;
    auto base = tmp / ".velmora";
    auto mgr = core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), base));
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        auto cat = core::run_capture_blocking(core::Command("/bin/sh").args({"-c", "cat \"$0\" > \"$1\""}).arg(input.string()).arg((tmp / "cat.out").string()));
        double cat_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!cat || !cat->status.success()) return 1;

        runtime::CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = "cat \"$0\""};
        a.args = std::vector<std::string>{input.string()};
        t0 = Clock::now();
        const double cpu0 = cpu_seconds();
        auto s = core::block_on(rt, mgr->start_session(a, nullptr));
        if (!s) return 1;
        auto log = base / "runtime_sessions" / s->id / "events.jsonl";
        const size_t expected = lines + 2;  // session_started, the lines, completed
        LineCounter counter(log);
        while (mgr->live_handle(s->id) || counter.update() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double session_s = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu_s = cpu_seconds() - cpu0;
        std::printf("lines=%zu cat=%.3fs (%.0f lines/s) session=%.3fs (%.0f lines/s) ratio session/cat=%.1fx slower"
                    " cpu=%.3fs\n",
                    lines, cat_s, lines / cat_s, session_s, lines / session_s, session_s / cat_s, cpu_s);
        std::error_code ec;
        fs::remove_all(log.parent_path(), ec);
    }
    std::printf("peak resident memory: %s\n", peak_rss().c_str());

    std::vector<double> starts;
    for (int i = 0; i < 30; ++i) {
        runtime::CreateSessionArgs q{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = ":"};
        auto t = Clock::now();
        auto r = core::block_on(rt, mgr->start_session(q, nullptr));
        if (!r) return 1;
        starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(starts.begin(), starts.end());
    std::printf("start latency to session_started: median %.2f ms, p90 %.2f ms (n=%zu)\n", starts[starts.size() / 2],
                starts[starts.size() * 9 / 10], starts.size());
    core::block_on(rt, mgr->shutdown_all());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
