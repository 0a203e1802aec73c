// Whole-session figures, each beside a reference measured in the same run (the machine may be busy:
// the ratios are what carry over):
// - output pipeline: one piped session printing `lines` lines into its events.jsonl, against a
//   minimal careful reader doing the work the session's clock covers (its record written, synced
//   and renamed when pending, running and ended; spawn the session's own child, 64 KiB reads
//   straight behind the partial line, one JSON line with an RFC 3339 time per line, escaped by the
//   session's own routine, 1 MiB writes; no sync of the log, as the session's clock stops before
//   its log's);
//   wall time, CPU (the program's threads, not the bench's own that starts the session and watches
//   its log), context switches and page faults of each side, and the median ratios over `rounds` rounds;
// - concurrent sessions 1/10/100/500 × 100k lines against as many minimal readers on threads, with
//   the peak resident memory of each phase; `rounds` rounds of each, and the median of their ratios;
// - 100 sessions printing 200 KB of empty lines each: peak resident memory (bound 150 MB), no line lost;
// - start_session to session_started against posix_spawn + wait of /bin/true, one at a time and 500 at once;
// - a watched session, as the program runs one: the session of the pipeline phase, unwatched, beside the same
//   session with an application handle that hands what it is given on as the desktop does (a copy of each
//   payload queued for the main thread, which writes each page's text; its thread's CPU counted apart), and
//   beside that handle plus the cloud mirror signed in to the fake cloud of tests/support; the CPU of each
//   against the unwatched one, and the most the mirror held at once.
// Run by hand on the build scripts/run makes: build-release/bench/velmora_runtime_bench [lines] [rounds] [max sessions]
// (VELMORA_BENCH_PHASES=pipeline,empty,concurrent,starts,watched picks phases; watched-pages leaves the mirror out)
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "automation/session_log.hpp"
#include "cloud/api_client.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "desktop/listening.hpp"
#include "desktop/outbox.hpp"
#include "runtime/manager.hpp"
#include "shell/bridge.hpp"
#include "support/fake_cloud.hpp"
#include "tasks/cloud_mirror.hpp"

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

// User and system time of the calling thread so far, in seconds.
double thread_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// Context switches of this process's threads so far, voluntary and not, and its page faults.
long context_switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}
long page_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

// A figure of /proc/self/status in MB ("VmHWM:", "VmRSS:").
double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
    return 0;
}
// The peak resident memory (VmHWM), and its reset (the kernel's clear_refs 5); what is resident now (VmRSS).
double peak_rss_mb() { return status_mb("VmHWM:"); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double rss_mb() { return status_mb("VmRSS:"); }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Before each timed run, untimed: the gigabytes the run before wrote are on disk, so that no run
// pays for the writeback of the other's data.
void settle_disk() { ::sync(); }

// ---- The reference: the simplest careful program that does the output pipeline's work ----

const char* kRefId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

void rfc3339_now(char* out, size_t cap) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    std::snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld+00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
}

constexpr size_t kRefReadSize = 64 * 1024;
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

// The session's record as a session keeps it: written whole beside the log, synced, renamed over
// the old one, the folder synced; once pending, once running and once at the end, as the session's
// clock waits for each of these.
void write_record(const fs::path& dir, const char* state) {
    std::string text = "{\n  \"id\": \"";
    text += kRefId;
    text += "\",\n  \"runtime_kind\": \"shell\",\n  \"state\": \"";
    text += state;
    text += "\",\n  \"prompt\": \"cat \\\"$0\\\"\",\n  \"log_path\": \"";
    text += (dir / "events.jsonl").string();
    text += "\"\n}\n";
    text.resize(std::max<size_t>(text.size(), 900), ' ');  // a session record's size
    const fs::path tmp = dir / ".meta.json.tmp", meta = dir / "meta.json";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, text);
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), meta.c_str());
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Spawns the session's own child (the shell adapter runs its prompt `cat "$0"` through sh) with its
// record in `dir`, reads its output in 64 KiB blocks straight behind the partial line the block
// before left, and appends one JSON line per line to the folder's "events.jsonl" (the time taken
// once per read; text that is not UTF-8 made valid, a "\r" before the line end dropped), handing
// the file 1 MiB at a time; a start line before the output and an end line after it. Answers the
// output lines written. The session's clock stops once its terminal line is in the file, before
// the log's sync, so the reference does not sync its log either.
size_t reference_reader(const fs::path& file, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    write_record(dir, "pending");
    const int out = ::open((dir / "events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int fds[2];
    if (out < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string path = file.string();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("cat \"$0\""), path.data(),
                    nullptr};
    pid_t pid = 0;
    ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    write_record(dir, "running");
    char at[64];
    std::string text;
    text.reserve(kRefWriteAt + 64 * 1024);
    // An event of the session's own, its fields between the id and the time.
    const auto append_event = [&](const char* type, const char* fields) {
        rfc3339_now(at, sizeof at);
        text += std::string("{\"type\":\"") + type + "\",\"session_id\":\"" + kRefId + "\"," + fields + ",\"at\":\"" +
                at + "\"}\n";
    };
    append_event("session_started",
                 "\"runtime_id\":\"\",\"adapter\":\"shell\",\"workspace\":\"\",\"prompt\":\"cat \\\"$0\\\"\"");
    write_all(out, text);

    // Each line's event around its text: the part before is the same for every line, the part
    // after holds the time of the read.
    const std::string head = std::string("{\"type\":\"stdout\",\"session_id\":\"") + kRefId + "\",\"line\":\"";
    std::string tail;
    const auto take_time = [&] {
        rfc3339_now(at, sizeof at);
        tail = "\",\"at\":\"";
        tail += at;
        tail += "\"}\n";
    };
    size_t lines = 0;
    const auto append_line = [&](std::string_view line, bool valid) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text += head;
        if (valid) core::json::append_escaped_utf8(text, line);
        else core::json::append_escaped_utf8(text, core::utf8_lossy(line));
        text += tail;
        ++lines;
    };
    // The bytes of the partial line sit at the front, the next read lands right behind them.
    std::vector<char> buf(2 * kRefReadSize);
    size_t have = 0;
    for (;;) {
        if (buf.size() - have < kRefReadSize) buf.resize(have + kRefReadSize);
        const ssize_t n = ::read(fds[0], buf.data() + have, kRefReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take_time();
        const char* const begin = buf.data();
        const char* const end = begin + have + static_cast<size_t>(n);
        // The complete lines are checked once as a whole; the partial line before holds no line end.
        const char* const last = static_cast<const char*>(::memrchr(begin + have, '\n', static_cast<size_t>(n)));
        if (!last) {
            have = static_cast<size_t>(end - begin);
            continue;
        }
        const bool valid = core::is_valid_utf8(std::string_view(begin, static_cast<size_t>(last - begin)));
        const char* line_start = begin;
        const char* from = begin + have;
        while (const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)))) {
            append_line(std::string_view(line_start, static_cast<size_t>(nl - line_start)), valid);
            from = line_start = nl + 1;
        }
        have = static_cast<size_t>(end - line_start);
        if (have > 0) std::memmove(buf.data(), line_start, have);
        if (text.size() >= kRefWriteAt) write_all(out, text);
    }
    if (have > 0) {
        take_time();
        const std::string_view rest(buf.data(), have);
        append_line(rest, core::is_valid_utf8(rest));
    }
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    write_record(dir, "completed");
    append_event("completed", "\"exit_code\":0");
    write_all(out, text);
    ::close(out);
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

// ---- A watched session's observers ----

// The desktop's side of the application handle without a window: what it is given goes into the desktop's own
// queue on the emitting thread (as the desktop's emit does), and a main thread takes the queue and writes the page
// texts of one window whose page listens to the whole bridge event (as the dashboard may), with the desktop's own
// writer. The main thread's CPU is its own, apart from the session's.
class DesktopLikeApp final : public shell::AppHandle {
public:
    DesktopLikeApp() : main_([this] { main_loop(); }) {}
    ~DesktopLikeApp() override {
        {
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        main_.join();
    }

    core::Result<void> emit_all(std::string_view event, std::string_view payload_json) override {
        hand_over(outbox_.push(event, std::nullopt, "", payload_json));
        return {};
    }
    core::Result<void> emit_bridge(const shell::BridgeBatch& batch) override {
        hand_over(outbox_.push(shell::kBridgeEvent, batch));
        return {};
    }

    // Once every turn asked for so far has run: the main thread's CPU so far and the envelopes and bytes it wrote.
    struct Figures {
        double cpu = 0;
        size_t envelopes = 0;
        size_t bytes = 0;
    };
    Figures settle() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return turns_ == 0 && !busy_; });
        return figures_;
    }

private:
    void hand_over(bool turn) {
        if (!turn) return;
        {
            std::lock_guard l(mu_);
            ++turns_;
        }
        cv_.notify_all();
    }
    void main_loop() {
        desktop::Listening listening;
        listening.listen("main", std::string(shell::kBridgeEvent), std::nullopt);
        std::unique_lock l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || turns_ > 0; });
            if (turns_ == 0) return;
            --turns_;
            busy_ = true;
            l.unlock();
            const desktop::Outbox::Taken taken = outbox_.take();
            auto& out = listening.outgoing("main");
            size_t envelopes = 0, bytes = 0;
            for (const auto& e : taken.entries) {
                envelopes += e.lines > 0 ? e.lines : 1;
                if (e.lines > 0) out.append_lines(taken.name(int32_t(e.event)), taken.run(e));
                else out.append(taken.name(int32_t(e.event)), taken.payload(e));
            }
            while (!out.chunks.empty()) bytes += out.take_text().size();
            l.lock();
            busy_ = false;
            figures_.envelopes += envelopes;
            figures_.bytes += bytes;
            figures_.cpu = thread_cpu_seconds();
            cv_.notify_all();
        }
    }

    desktop::Outbox outbox_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t turns_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    Figures figures_;
    std::thread main_;
};

// The cloud mirror of each session, kept so that the bench can read what it held.
class KeptMirrors final : public runtime::CloudMirrorFactory {
public:
    KeptMirrors(boost::asio::any_io_executor ex, std::shared_ptr<cloud::MirrorHttpSink> sink)
        : ex_(std::move(ex)), sink_(std::move(sink)) {}
    model::SessionEventSinkPtr make(const std::string& session_id) override {
        auto m = tasks::CloudMirrorClient::create(ex_, sink_, session_id);
        std::lock_guard l(mu_);
        made_.push_back(m);
        return m;
    }
    size_t peak_held_bytes() {
        std::lock_guard l(mu_);
        size_t peak = 0;
        for (const auto& m : made_) peak = std::max(peak, m->stats().peak_held_bytes);
        return peak;
    }
    uint64_t taken() {
        std::lock_guard l(mu_);
        uint64_t n = 0;
        for (const auto& m : made_) n += m->stats().taken;
        return n;
    }
    void clear() {
        std::lock_guard l(mu_);
        made_.clear();
    }

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<cloud::MirrorHttpSink> sink_;
    std::mutex mu_;
    std::vector<std::shared_ptr<tasks::CloudMirrorClient>> made_;
};

// The fake cloud in a process of its own, so that neither its CPU nor the requests it keeps are the
// session's: its address, and the pipe whose closing ends it.
struct CloudProcess {
    std::string url;
    int keep_alive = -1;
    pid_t pid = -1;

    static CloudProcess start() {
        int to_parent[2], to_child[2];
        if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(to_parent[0]);
            ::close(to_child[1]);
            {
                test_support::FakeCloud cloud;
                const std::string url = cloud.url() + "\n";
                (void)!::write(to_parent[1], url.data(), url.size());
                char c;
                while (::read(to_child[0], &c, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        CloudProcess p;
        p.pid = pid;
        p.keep_alive = to_child[1];
        char c;
        while (::read(to_parent[0], &c, 1) == 1 && c != '\n') p.url += c;
        ::close(to_parent[0]);
        return p;
    }
    void stop() {
        if (pid < 0) return;
        ::close(keep_alive);
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
    }
};

boost::asio::awaitable<void> sign_in(cloud::SharedConfig c, shell::SharedAuthSession s, std::string url) {
    {
        auto g = co_await c->write();
        g->server_url = std::move(url);
    }
    auto g = co_await s->write();
    g->token = "tok-1";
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
        long switches = 0;
        long faults = 0;
    };

    // Starts `n` sessions printing `file` at once and times them until each has ended and its log
    // ends with its terminal line; the lines are counted afterwards, outside the figures, so that
    // reading the logs back is not charged to the sessions. `whole` is false when a log falls short.
    Run run_sessions(size_t n, const fs::path& file, size_t lines_each, model::AppHandlePtr app = nullptr) {
        Run run;
        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds(), own0 = thread_cpu_seconds();
        const long switches0 = context_switches(), faults0 = page_faults();
        std::vector<std::future<core::Result<runtime::SessionPublic>>> starts;
        for (size_t k = 0; k < n; ++k) {
            runtime::CreateSessionArgs a{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = "cat \"$0\""};
            a.args = std::vector<std::string>{file.string()};
            starts.push_back(boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), mgr->start_session(a, app),
                                                   boost::asio::use_future));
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
        // The sessions' CPU: not this thread's, which only starts them and looks at their logs.
        run.cpu = (cpu_seconds() - cpu0) - (thread_cpu_seconds() - own0);
        run.switches = context_switches() - switches0;
        run.faults = page_faults() - faults0;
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
    // VELMORA_BENCH_PHASES (say "pipeline,starts") runs only those phases, for a profile of one.
    const char* phases = std::getenv("VELMORA_BENCH_PHASES");
    const auto phase = [phases](const char* name) { return !phases || std::strstr(phases, name); };

    // Before the runtime's threads: the fake cloud's process is forked from this one.
    CloudProcess cloud;
    if (phase("watched")) cloud = CloudProcess::start();

    core::Runtime rt;
    auto base = tmp / ".velmora";
    Bench b{rt, core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), base)), tmp, base};

    // One session before any figure, so that what the first one sets up (the pools, the allocator's
    // arenas) is charged to no phase.
    if (!b.run_sessions(1, write_lines(tmp / "warm.txt", 1000), 1000).whole) return 1;

    // The output pipeline against the reference, one after the other in each round (which goes
    // first alternates, so that neither always finds the other's writeback under way).
    if (phase("pipeline")) {
        std::vector<double> time_ratios, cpu_ratios;
        for (int round = 0; round < rounds; ++round) {
            Bench::Run ref, run;
            for (int side = 0; side < 2; ++side) {
                settle_disk();
                if ((side == 0) == (round % 2 == 0)) {
                    const auto t0 = Clock::now();
                    const double cpu0 = cpu_seconds();
                    const long switches0 = context_switches(), faults0 = page_faults();
                    const auto dir = tmp / "ref";
                    ref.whole = reference_reader(input, dir) == lines;
                    ref.seconds = since(t0);
                    ref.cpu = cpu_seconds() - cpu0;
                    ref.switches = context_switches() - switches0;
                    ref.faults = page_faults() - faults0;
                    fs::remove_all(dir);
                } else {
                    run = b.run_sessions(1, input, lines);
                }
            }
            if (!ref.whole || !run.whole) return 1;
            time_ratios.push_back(run.seconds / ref.seconds);
            cpu_ratios.push_back(run.cpu / ref.cpu);
            std::printf("pipeline %zu lines: reference %.3fs %.3f cpu-s %ld switches %ld faults | session %.3fs %.3f cpu-s"
                        " %ld switches %ld faults | time %.2fx cpu %.2fx\n",
                        lines, ref.seconds, ref.cpu, ref.switches, ref.faults, run.seconds, run.cpu, run.switches,
                        run.faults,
                        time_ratios.back(), cpu_ratios.back());
        }
        std::printf("pipeline: median time %.2fx cpu %.2fx of the reference over %d rounds\n", median(time_ratios),
                    median(cpu_ratios), rounds);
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
                readers.emplace_back([&, k] { reference_reader(input_each, tmp / ("ref" + std::to_string(k))); });
            for (auto& t : readers) t.join();
            const double ref_s = since(t0), ref_cpu = cpu_seconds() - cpu0;
            for (size_t k = 0; k < n; ++k) fs::remove_all(tmp / ("ref" + std::to_string(k)));
            settle_disk();
            reset_peak_rss();
            const double rss0 = peak_rss_mb();
            const auto run = b.run_sessions(n, input_each, each);
            if (!run.whole) return 1;
            const double s = run.seconds;
            const double peak = peak_rss_mb();
            // What the burst leaves held once its last session has ended (and its trim, on the blocking pool, has run).
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double after = rss_mb();
            // Against a trim of the bench's own: what the burst's end left for one to give back.
            ::malloc_trim(0);
            const double trimmed = rss_mb();
            ratios.push_back(ref_s / s);
            // On a busy machine the reference's many threads take a larger share of the cores than the
            // runtime's few: the CPU ratio is the figure the load does not move.
            std::printf("concurrent %3zu x %zu lines: reference %.0f lines/s %.2f cpu-s | sessions %.0f lines/s %.2f cpu-s |"
                        " throughput %.2f of the reference, cpu %.2fx | peak RSS %.0f MB (%.2f MB a session above the idle"
                        " %.0f MB), %.0f MB held after it (%.0f MB after one more trim)\n",
                        n, each, n * each / ref_s, ref_cpu, n * each / s, run.cpu, ref_s / s, run.cpu / ref_cpu, peak,
                        (peak - rss0) / n, rss0, after, trimmed);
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
            writers.push_back(boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), b.mgr->start_session(a, nullptr),
                                                    boost::asio::use_future));
        }
        for (auto& w : writers) (void)w.get();
        std::vector<std::future<core::Result<runtime::SessionPublic>>> starts;
        t0 = Clock::now();
        for (int i = 0; i < 500; ++i) {
            runtime::CreateSessionArgs q{.runtime_kind = "shell", .workspace_path = tmp.string(), .prompt = ":"};
            starts.push_back(boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), b.mgr->start_session(q, nullptr),
                                                   boost::asio::use_future));
        }
        for (auto& f : starts)
            if (!f.get()) return 1;
        const double s = since(t0);
        std::printf("500 starts at once beside 100 busy sessions: %.2fs | 500 posix_spawn+wait of /bin/true one by one:"
                    " %.2fs | %.2fx\n",
                    s, ref_s, s / ref_s);
    }
    // A watched session as the program runs one: the pages' handle, then that and the cloud mirror, each beside
    // the same session unwatched.
    if (phase("watched")) {
        // "watched-pages" alone leaves the mirror out.
        const bool with_mirror = !phases || !std::strstr(phases, "watched-pages");
        auto config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
        auto auth = shell::session::new_shared_auth_session();
        core::block_on(rt, sign_in(config, auth, cloud.url));
        auto api = cloud::ApiClient::create_with(config, auth, shell::ProxyMode::None, std::nullopt);
        if (!api) {
            std::printf("api client: %s\n", api.error().full().c_str());
            return 1;
        }
        auto mirrors = std::make_shared<KeptMirrors>(rt.executor(), *api);
        runtime::RuntimeServices services;
        services.mirror = mirrors;
        const auto mirrored_base = tmp / ".velmora-mirrored";
        Bench bm{rt, core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), mirrored_base, services)), tmp,
                 mirrored_base};
        auto app = std::make_shared<DesktopLikeApp>();
        std::vector<double> app_ratios, mirror_ratios;
        for (int round = 0; round < rounds; ++round) {
            settle_disk();
            const auto plain = b.run_sessions(1, input, lines);
            settle_disk();
            const auto pages0 = app->settle();
            auto watched = b.run_sessions(1, input, lines, app);
            const auto pages1 = app->settle();
            if (!plain.whole || !watched.whole) return 1;
            if (!with_mirror) {
                const double watched_model = watched.cpu - (pages1.cpu - pages0.cpu);
                app_ratios.push_back(watched_model / plain.cpu);
                std::printf("watched %zu lines: unwatched %.2f cpu-s | pages %.2f cpu-s (main thread %.2f) %.2fx\n", lines,
                            plain.cpu, watched_model, pages1.cpu - pages0.cpu, app_ratios.back());
                continue;
            }
            settle_disk();
            mirrors->clear();
            reset_peak_rss();
            const double rss0 = peak_rss_mb();
            auto mirrored = bm.run_sessions(1, input, lines, app);
            const auto pages2 = app->settle();
            const double rss = peak_rss_mb();
            if (!mirrored.whole) return 1;
            // The model's side: the session's CPU less what the main thread spent writing the pages' texts.
            const double watched_model = watched.cpu - (pages1.cpu - pages0.cpu);
            const double mirrored_model = mirrored.cpu - (pages2.cpu - pages1.cpu);
            app_ratios.push_back(watched_model / plain.cpu);
            mirror_ratios.push_back(mirrored_model / plain.cpu);
            std::printf("watched %zu lines: unwatched %.3fs %.2f cpu-s | pages %.3fs %.2f cpu-s (main thread %.2f, %zu"
                        " envelopes, %.0f MB of text) %.2fx | pages + mirror %.3fs %.2f cpu-s (main thread %.2f) %.2fx,"
                        " mirror took %llu events, held at most %.0f KiB, peak RSS %.0f MB (%.0f MB above the %.0f MB"
                        " before)\n",
                        lines, plain.seconds, plain.cpu, watched.seconds, watched_model, pages1.cpu - pages0.cpu,
                        pages1.envelopes - pages0.envelopes, (pages1.bytes - pages0.bytes) / 1e6, app_ratios.back(),
                        mirrored.seconds, mirrored_model, pages2.cpu - pages1.cpu, mirror_ratios.back(),
                        static_cast<unsigned long long>(mirrors->taken()), mirrors->peak_held_bytes() / 1024.0, rss,
                        rss - rss0, rss0);
        }
        std::printf("watched: median model-side cpu, pages %.2fx, pages + mirror %.2fx of the unwatched session over %d"
                    " rounds\n",
                    median(app_ratios), with_mirror ? median(mirror_ratios) : 0.0, rounds);
        core::block_on(rt, bm.mgr->shutdown_all());
    }
    cloud.stop();
    core::block_on(rt, b.mgr->shutdown_all());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
