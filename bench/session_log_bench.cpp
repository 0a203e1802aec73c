// Events per second through the session log writer: each event appended as one line and handed to
// the operating system before the next, as a session's fan-out feeds it.
#include <stdlib.h>

#include <filesystem>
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

}  // namespace
