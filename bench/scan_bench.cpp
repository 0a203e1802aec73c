// A full installed-tool scan with the real agent CLIs of tests/tools on PATH, against the slowest single
// `--version` run of them: the probes run in parallel, so that run is the floor a scan can reach. The ratio
// counter is scan time / slowest probe.
// Run by hand (after scripts/install-test-tools): build/bench/velmora_scan_bench
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/async.hpp"
#include "core/process.hpp"
#include "discovery/scanner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

const char* const tools[] = {"claude", "codex", "gemini", "opencode", "copilot"};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One `TOOL --version` run, as a probe starts it, in seconds; negative when it failed.
double version_run(const std::string& tool) {
    core::Command cmd((fs::path(VELMORA_TEST_TOOLS_BIN) / tool).string());
    cmd.arg("--version").new_session(true);
    core::CaptureOptions opts;
    opts.time_limit = std::chrono::minutes(1);
    auto t0 = Clock::now();
    auto run = core::run_capture_blocking(std::move(cmd), std::move(opts));
    double s = seconds_since(t0);
    return run && run->status.success() && !run->timed_out ? s : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each tool alone, nothing else running.
void BM_VersionProbe(benchmark::State& state) {
    const std::string tool = tools[state.range(0)];
    state.SetLabel(tool);
    for (auto _ : state) {
        double s = version_run(tool);
        if (s < 0) {
            state.SkipWithError("version run failed");
            return;
        }
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_VersionProbe)->DenseRange(0, 4)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FullScan(benchmark::State& state) {
    // The floor: the slowest tool's median --version time, measured right before the scans.
    double slowest = 0;
    for (const char* t : tools) {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) runs.push_back(version_run(t));
        if (*std::min_element(runs.begin(), runs.end()) < 0) {
            state.SkipWithError("version run failed");
            return;
        }
        slowest = std::max(slowest, median(runs));
    }
    core::Runtime rt;
    std::vector<double> scans;
    size_t versions = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto rows = core::block_on(rt, discovery::scan_runtimes());
        double s = seconds_since(t0);
        state.SetIterationTime(s);
        scans.push_back(s);
        versions = static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.version.has_value(); }));
    }
    state.counters["slowest_probe_ms"] = slowest * 1000;
    state.counters["scan_median_ms"] = median(scans) * 1000;
    state.counters["ratio"] = median(scans) / slowest;
    state.counters["versions_found"] = static_cast<double>(versions);
}
BENCHMARK(BM_FullScan)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The tools first on PATH; a fresh HOME so that they neither read nor write the user's own.
    std::string home = (fs::temp_directory_path() / "velmora-scan-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(VELMORA_TEST_TOOLS_BIN) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    for (const char* t : tools) {
        if (!fs::exists(fs::path(VELMORA_TEST_TOOLS_BIN) / t)) {
            std::fprintf(stderr, "%s missing in %s: run scripts/install-test-tools\n", t, VELMORA_TEST_TOOLS_BIN);
            return 1;
        }
    }
    // Warm the file cache so that the first measured run is not a cold start.
    for (const char* t : tools) version_run(t);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
