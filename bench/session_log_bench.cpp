// Events per second through the session log writer (each event appended as one line and handed to
// the operating system before the next, as a session's fan-out feeds it) and back through its reader.
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "automation/session_log.hpp"
#include "core/async.hpp"
#include "model/events.hpp"
#include "model/session_handle.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::model::SessionEvent;

SessionEvent typical_stdout() {
    return velmora::model::Stdout{"3f2b8c1e-6a47-4d0e-9b5a-2c7e1f4d8a90",
                                  "   Compiling velmora-core v0.1.5 (/home/dev/src/velmora/crates/core) \"ok\"",
                                  "2026-01-02T03:04:05.123456+00:00"};
}

boost::asio::awaitable<void> produce(velmora::model::LogSender tx, SessionEvent e, int64_t n) {
    for (int64_t k = 0; k < n; ++k) co_await tx.send(e);
}

// One session: a writer on a fresh file, `range(0)` events sent by one producer, until the writer
// has written, synced and ended.
void BM_LogWriterAppendFlush(benchmark::State& state) {
    namespace core = velmora::core;
    core::Runtime rt(2);
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path file = fs::path(tmpl) / "events.jsonl";
    const int64_t n = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(file);
        auto [tx, rx] = core::make_channel<velmora::model::LogEntry>(velmora::model::kLogCapacity);
        state.ResumeTiming();

        auto done = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                          velmora::automation::session_log::run_log_writer(file, std::move(rx)),
                                          boost::asio::use_future);
        core::block_on(rt, produce(std::move(tx), typical_stdout(), n));
        done.get();
    }
    state.SetItemsProcessed(state.iterations() * n);
    fs::remove_all(tmpl);
}
BENCHMARK(BM_LogWriterAppendFlush)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session that printed `range(0)` short lines, in the writer's own line form: every tenth holds a
// quote and a tab, every hundredth is on stderr, and the log ends with the terminal event.
fs::path write_flood_log(const fs::path& dir, int64_t n) {
    namespace model = velmora::model;
    const std::string id = "3f2b8c1e-6a47-4d0e-9b5a-2c7e1f4d8a90";
    const std::string at = "2026-01-02T03:04:05.123456+00:00";
    const auto out = model::line_event_text({id, false, at, {}});
    const auto err = model::line_event_text({id, true, at, {}});
    std::string text;
    std::string line;
    for (int64_t k = 0; k < n; ++k) {
        line = "test result " + std::to_string(k) + ": ok";
        if (k % 10 == 0) line += "\t\"quoted\"";
        line += '\n';
        model::append_line_text(text, k % 100 == 99 ? err : out, line);
    }
    model::append_text(text, SessionEvent(model::Completed{id, 0, at}));
    text += '\n';
    const fs::path file = dir / "events.jsonl";
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// A flood log in a folder of its own, and the page faults of this thread since it was made: most of what a busy
// machine adds to the time, counted apart.
struct FloodLog {
    fs::path dir, file;
    double faults_before = 0;
    explicit FloodLog(int64_t n) {
        std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) {
            dir = tmpl;
            file = write_flood_log(dir, n);
        }
        faults_before = faults();
    }
    ~FloodLog() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    static double faults() {
        rusage u{};
        ::getrusage(RUSAGE_THREAD, &u);
        return static_cast<double>(u.ru_minflt + u.ru_majflt);
    }
    void count(benchmark::State& state, int64_t n) const {
        state.counters["faults"] = benchmark::Counter(faults() - faults_before, benchmark::Counter::kAvgIterations);
        state.SetItemsProcessed(state.iterations() * n);
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
    }
};

// Reads a flood log of `state.range(0)` lines back with `read` (the number of events it read, -1 on failure) once
// per iteration.
template <class Read>
void read_flood_back(benchmark::State& state, Read read) {
    const int64_t n = state.range(0);
    const FloodLog log(n);
    if (log.dir.empty()) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    for (auto _ : state)
        if (read(log.file) != n + 1) state.SkipWithError("wrong read-back");
    log.count(state, n);
}

// A page's read of a whole log: every event back in one list.
void BM_ReadEventsFile(benchmark::State& state) {
    read_flood_back(state, [](const fs::path& file) -> int64_t {
        auto events = velmora::automation::session_log::read_events_file(file, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(events);
        return events ? static_cast<int64_t>(events->size()) : -1;
    });
}
BENCHMARK(BM_ReadEventsFile)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The session's end: its whole log read back one event at a time, on one thread of the memory's pool.
void BM_ForEachEventInFile(benchmark::State& state) {
    read_flood_back(state, [](const fs::path& file) -> int64_t {
        int64_t seen = 0;
        auto read = velmora::automation::session_log::for_each_event_in_file(
            file, [&seen](velmora::model::SessionEvent&& e) {
                benchmark::DoNotOptimize(e);
                ++seen;
            });
        return read ? seen : -1;
    });
}
BENCHMARK(BM_ForEachEventInFile)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
