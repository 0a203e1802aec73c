// Events per second through the text writer and the reader, for a typical output line.
#include <string>

#include <benchmark/benchmark.h>

#include "model/events.hpp"

namespace {

using velmora::model::SessionEvent;

SessionEvent typical_stdout() {
    return velmora::model::Stdout{"3f2b8c1e-6a47-4d0e-9b5a-2c7e1f4d8a90",
                                  "   Compiling velmora-core v0.1.5 (/home/dev/src/velmora/crates/core) \"ok\"",
                                  "2026-01-02T03:04:05.123456+00:00"};
}

// The session log writer's path: one line appended into a reused buffer.
void BM_StdoutToText(benchmark::State& state) {
    const SessionEvent e = typical_stdout();
    std::string buf;
    for (auto _ : state) {
        buf.clear();
        velmora::model::append_text(buf, e);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_StdoutToText);

// The bridge payload's path.
void BM_StdoutToValue(benchmark::State& state) {
    const SessionEvent e = typical_stdout();
    for (auto _ : state) benchmark::DoNotOptimize(velmora::model::to_value(e));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdoutToValue);

// The session log reader's path: one line back into an event.
void BM_StdoutRead(benchmark::State& state) {
    const std::string text = velmora::model::to_text(typical_stdout());
    for (auto _ : state) {
        auto e = velmora::model::read_event(text);
        if (!e) state.SkipWithError(e.error().full().c_str());
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StdoutRead);

}  // namespace

BENCHMARK_MAIN();
