// Whole-session figures, each beside a reference measured in the same run (the machine may be busy:
// the ratios are what carry over):
// - output road: one piped session printing `lines` lines into its events.jsonl, against a minimal
//   reader (spawn the session's own child, 64 KiB reads, one JSON line with an RFC 3339 time per line,
//   1 MiB writes; no sync, as the session's clock stops before its log's);
// - concurrent sessions 1/10/100/500 × 100k lines against as many minimal readers on threads, with
//   the peak resident memory of each phase; `rounds` rounds of each, and the median of their ratios;
// - 100 sessions printing 200 KB of empty lines each: peak resident memory (bound 150 MB), no line lost;
// - start_session to session_started against posix_spawn + wait of /bin/true, one at a time and 500 at once.
// Run by hand on the build scripts/run makes: build-release/bench/velmora_runtime_bench [lines] [rounds] [max sessions]
// (VELMORA_BENCH_PHASES=road,empty,concurrent,starts picks phases)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "runtime/manager.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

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
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// VmHWM of this process in MB, and its reset (the kernel's clear_refs 5).
double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Before each timed run, untimed: the gigabytes the run before wrote are on disk, so that no run
// pays for the writeback of the other's data.
void settle_disk() { ::sync(); }

// ---- The reference: the simplest program that does the road's work ----

const char* kRefId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

void rfc3339_now(char* out, size_t cap) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    std::snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld+00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
}

// The line's text with `"`, `\` and control bytes escaped; the plain runs between them are copied whole.
void append_json_text(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
}

constexpr size_t kRefWriteAt = 1024 * 1024;

void write_all(int fd, std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    text.clear();
}

// Spawns the session's own child (the shell adapter runs its prompt `cat "$0"` through sh), reads
// its output in 64 KiB blocks and appends one JSON line per line to `log` (the time taken once per
// read; text that is not UTF-8 made valid, a "\r" before the line end dropped), handing the file
// 1 MiB at a time; answers the lines written. The program's clock stops once the terminal line is in
// the file, before the log writer's sync, so the reference does not sync either.
size_t reference_reader(const fs::path& file, const fs::path& log) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::string path = file.string();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("cat \"$0\""), path.data(),
                    nullptr};
    pid_t pid = 0;
    ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buf(64 * 1024);
    std::string pending, text;
    text.reserve(kRefWriteAt + 64 * 1024);
    size_t lines = 0;
    char at[64];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        rfc3339_now(at, sizeof at);
        pending.append(buf.data(), static_cast<size_t>(n));
        const bool valid = core::is_valid_utf8(std::string_view(buf.data(), static_cast<size_t>(n)));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line = std::string_view(pending).substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            text += "{\"type\":\"stdout\",\"session_id\":\"";
            text += kRefId;
            text += "\",\"line\":\"";
            if (valid) append_json_text(text, line);
            else append_json_text(text, core::utf8_lossy(line));
            text += "\",\"at\":\"";
            text += at;
            text += "\"}\n";
            ++lines;
        }
        pending.erase(0, start);
        if (text.size() >= kRefWriteAt) write_all(out, text);
    }
    write_all(out, text);
    ::close(out);
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return lines;
}

// posix_spawn + wait of /bin/true, in ms.
double spawn_true_ms() {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    const auto t = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return 0;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return since(t) * 1000;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---- Ours ----

struct Bench {
    core::Runtime& rt;
    std::shared_ptr<runtime::RuntimeManager> mgr;
    fs::path tmp;
    fs::path base;

    struct Run {
        bool whole = false;
        double seconds = 0;
        double cpu = 0;
    };

    // Starts `n` sessions printing `file` at once and times them until each has ended and its log
    // ends with its terminal line; the lines are counted afterwards, outside the figures, so that
    // reading the logs back is not charged to the sessions. `whole` is false when a log falls short.
    Run run_sessions(size_t n, const fs::path& file, size_t lines_each) {
        Run run;
        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds();
        std::vector<std::future<core::Result<runtime::SessionPublic>>> starts;
        for (size_t k = 0; k < n; ++k) {
            runtime::CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = "cat \"$0\""};
            a.args = std::vector<std::string>{file.string()};
            starts.push_back(boost::asio::co_spawn(rt.executor(), mgr->start_session(a, nullptr), boost::asio::use_future));
        }
        std::vector<std::string> ids;
        for (auto& f : starts) {
            auto s = f.get();
            if (!s) {
                std::printf("start failed: %s\n", s.error().full().c_str());
                return run;
            }
            ids.push_back(s->id);
        }
        const auto limit = Clock::now() + std::chrono::minutes(10);
        for (const auto& id : ids) {
            const auto log = base / "runtime_sessions" / id / "events.jsonl";
            while ((mgr->live_handle(id) || !ends_with_terminal(log)) && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        run.seconds = since(t0);
        run.cpu = cpu_seconds() - cpu0;
        const size_t expected = lines_each + 2;  // session_started, the lines, completed
        run.whole = true;
        for (const auto& id : ids) {
            LineCounter counter(base / "runtime_sessions" / id / "events.jsonl");
            if (const size_t got = counter.update(); got != expected) {
                std::printf("session %s: %zu of %zu log lines\n", id.c_str(), got, expected);
                run.whole = false;
            }
        }
        for (const auto& id : ids) {
            std::error_code ec;
            fs::remove_all(base / "runtime_sessions" / id, ec);
        }
        return run;
    }

    // The log's last line is its session's terminal event (completed or failed).
    static bool ends_with_terminal(const fs::path& log) {
        std::ifstream in(log, std::ios::binary | std::ios::ate);
        if (!in) return false;
        const std::streamoff size = in.tellg();
        const std::streamoff from = std::max<std::streamoff>(0, size - 512);
        std::string tail(static_cast<size_t>(size - from), '\0');
        in.seekg(from);
        in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
        if (tail.empty() || tail.back() != '\n') return false;
        const size_t start = tail.rfind('\n', tail.size() - 2);
        const std::string_view last = std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1);
        return last.starts_with("{\"type\":\"completed\"") || last.starts_with("{\"type\":\"failed\"");
    }
};

fs::path write_lines(const fs::path& file, size_t lines) {
    std::ofstream out(file);
    for (size_t i = 0; i < lines; ++i) out << "output line number " << i << '\n';
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t max_sessions = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 500;
    auto tmp = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    setenv("HOME", tmp.c_str(), 1);
    const auto input = write_lines(tmp / "lines.txt", lines);
    std::printf("build: %s\n", VELMORA_BUILD_TYPE);
    // VELMORA_BENCH_PHASES (say "road,starts") runs only those phases, for a profile of one.
    const char* phases = std::getenv("VELMORA_BENCH_PHASES");
    const auto phase = [phases](const char* name) { return !phases || std::strstr(phases, name); };

    core::Runtime rt;
    auto base = tmp / ".velmora";
    Bench b{rt, core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), base)), tmp, base};

    // One session before any figure, so that what the first one sets up (the pools, the allocator's
    // arenas) is charged to no phase.
    if (!b.run_sessions(1, write_lines(tmp / "warm.txt", 1000), 1000).whole) return 1;

    // Output road.
    for (int round = 0; round < rounds && phase("road"); ++round) {
        settle_disk();
        auto t0 = Clock::now();
        double cpu0 = cpu_seconds();
        const size_t ref_lines = reference_reader(input, tmp / "ref.jsonl");
        const double ref_s = since(t0), ref_cpu = cpu_seconds() - cpu0;
        if (ref_lines != lines) return 1;
        fs::remove(tmp / "ref.jsonl");
        settle_disk();
        const auto run = b.run_sessions(1, input, lines);
        if (!run.whole) return 1;
        const double s = run.seconds, cpu = run.cpu;
        std::printf("road %zu lines: reference %.3fs %.3f cpu-s (%.0f lines/s) | session %.3fs %.3f cpu-s (%.0f lines/s)"
                    " | time %.2fx cpu %.2fx\n",
                    lines, ref_s, ref_cpu, lines / ref_s, s, cpu, lines / s, s / ref_s, cpu / ref_cpu);
    }

    // Many sessions of empty lines, before the concurrent phases grow the heap: what is held between
    // reader and writer stays bounded.
    if (phase("empty")) {
        const fs::path empty = tmp / "empty.txt";
        {
            std::ofstream out(empty);
            out << std::string(200 * 1000, '\n');
        }
        reset_peak_rss();
        const double rss0 = peak_rss_mb();
        const bool whole = b.run_sessions(100, empty, 200 * 1000).whole;
        const double peak = peak_rss_mb();
        std::printf("100 sessions x 200 KB of empty lines: peak RSS %.0f MB, %.0f MB above the %.0f MB before (bound 150 MB:"
                    " %s), every line logged: %s\n",
                    peak, peak - rss0, rss0, peak < 150 ? "held" : "EXCEEDED", whole ? "yes" : "NO");
    }

    // Concurrent sessions.
    const size_t each = 100000;
    const auto input_each = write_lines(tmp / "each.txt", each);
    for (size_t n : {1, 10, 100, 500}) {
        if (n > max_sessions || !phase("concurrent")) break;
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            settle_disk();
            auto t0 = Clock::now();
            const double cpu0 = cpu_seconds();
            std::vector<std::thread> readers;
            for (size_t k = 0; k < n; ++k)
                readers.emplace_back([&, k] { reference_reader(input_each, tmp / ("ref" + std::to_string(k) + ".jsonl")); });
            for (auto& t : readers) t.join();
            const double ref_s = since(t0), ref_cpu = cpu_seconds() - cpu0;
            for (size_t k = 0; k < n; ++k) fs::remove(tmp / ("ref" + std::to_string(k) + ".jsonl"));
            settle_disk();
            reset_peak_rss();
            const double rss0 = peak_rss_mb();
            const auto run = b.run_sessions(n, input_each, each);
            if (!run.whole) return 1;
            const double s = run.seconds;
            const double peak = peak_rss_mb();
            ratios.push_back(ref_s / s);
            // On a busy machine the reference's many threads take a larger share of the cores than the
            // runtime's few: the CPU ratio is the figure the load does not move.
            std::printf("concurrent %3zu x %zu lines: reference %.0f lines/s %.2f cpu-s | sessions %.0f lines/s %.2f cpu-s |"
                        " throughput %.2f of the reference, cpu %.2fx | peak RSS %.0f MB (%.2f MB a session above the idle"
                        " %.0f MB)\n",
                        n, each, n * each / ref_s, ref_cpu, n * each / s, run.cpu, ref_s / s, run.cpu / ref_cpu, peak,
                        (peak - rss0) / n, rss0);
        }
        std::printf("concurrent %3zu: median throughput %.2f of the reference over %d rounds\n", n, median(ratios), rounds);
    }

    // Starts.
    if (phase("starts")) {
        std::vector<double> ours, ref;
        for (int i = 0; i < 30; ++i) {
            ref.push_back(spawn_true_ms());
            runtime::CreateSessionArgs q{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = ":"};
            auto t = Clock::now();
            auto r = core::block_on(rt, b.mgr->start_session(q, nullptr));
            if (!r) return 1;
            ours.push_back(since(t) * 1000);
        }
        std::printf("start to session_started: median %.2f ms | posix_spawn+wait of /bin/true: median %.2f ms | %.2fx\n",
                    median(ours), median(ref), median(ours) / median(ref));

        auto t0 = Clock::now();
        for (int i = 0; i < 500; ++i) spawn_true_ms();
        const double ref_s = since(t0);
        // 500 starts at once while 100 sessions write their logs.
        const auto busy = write_lines(tmp / "busy.txt", 200000);
        std::vector<std::future<core::Result<runtime::SessionPublic>>> writers;
        for (int k = 0; k < 100; ++k) {
            runtime::CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = "cat \"$0\""};
            a.args = std::vector<std::string>{busy.string()};
            writers.push_back(boost::asio::co_spawn(rt.executor(), b.mgr->start_session(a, nullptr), boost::asio::use_future));
        }
        for (auto& w : writers) (void)w.get();
        std::vector<std::future<core::Result<runtime::SessionPublic>>> starts;
        t0 = Clock::now();
        for (int i = 0; i < 500; ++i) {
            runtime::CreateSessionArgs q{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = ":"};
            starts.push_back(boost::asio::co_spawn(rt.executor(), b.mgr->start_session(q, nullptr), boost::asio::use_future));
        }
        for (auto& f : starts)
            if (!f.get()) return 1;
        const double s = since(t0);
        std::printf("500 starts at once beside 100 busy sessions: %.2fs | 500 posix_spawn+wait of /bin/true one by one:"
                    " %.2fs | %.2fx\n",
                    s, ref_s, s / ref_s);
    }
    core::block_on(rt, b.mgr->shutdown_all());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
