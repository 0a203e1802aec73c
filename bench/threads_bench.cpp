// Listing and reading one large Claude Code transcript: time and peak resident memory of this process.
// Run by hand, one step per run so that each peak is its own: build/bench/velmora_threads_bench list|read [MiB]
// (default 256 MiB). Reading a transcript past the 256 MiB bound fails with its error instead.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "adapters/claude.hpp"
#include "adapters/external_sessions.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Rows of the kinds the tool writes, about `bytes` in all and no more: a prompt, then answers, tool calls and
// their (longer) results.
void write_transcript(const fs::path& file, uint64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    const std::string first =
        R"({"type":"user","timestamp":"2025-01-01T00:00:00.000Z","cwd":"/w","sessionId":"s","message":{"role":"user","content":"Fix the build\n"}})" "\n";
    const std::string last =
        R"({"type":"assistant","timestamp":"2025-06-01T00:00:00.000Z","message":{"role":"assistant","content":"done"}})" "\n";
    out << first;
    const std::string text(400, 't'), result(3000, 'r');
    uint64_t written = first.size() + last.size();
    for (uint64_t i = 0;; ++i) {
        std::string row = R"({"type":"assistant","timestamp":"2025-01-01T00:00:01.000Z","uuid":")" + std::to_string(i) +
                          R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + text +
                          R"("},{"type":"tool_use","id":"toolu_)" + std::to_string(i) +
                          R"(","name":"Bash","input":{"command":"make -j4","description":"Build"}}]}})" "\n"
                          R"({"type":"user","timestamp":"2025-01-01T00:00:02.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_)" +
                          std::to_string(i) + R"(","content":")" + result + R"("}]}})" "\n";
        if (written + row.size() > bytes) break;
        out << row;
        written += row.size();
    }
    out << last;
}

long peak_rss_kib() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string step = argc > 1 ? argv[1] : "list";
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    auto home = fs::temp_directory_path() / ("velmora-threads-bench-" + std::to_string(::getpid()));
    auto dir = home / ".claude" / "projects" / "-w";
    fs::create_directories(dir);
    ::setenv("HOME", home.c_str(), 1);
    write_transcript(dir / "big.jsonl", mib * 1024 * 1024);
    const long base_kib = peak_rss_kib();

    const auto t0 = Clock::now();
    size_t count = 0;
    std::string error;
    if (step == "read") {
        auto items = adapters::ClaudeAdapter::read_thread_now("big", std::nullopt);
        if (items) count = items->size();
        else error = items.error().full();
    } else {
        auto threads = adapters::ClaudeAdapter::list_threads_now(std::nullopt);
        if (threads) count = threads->size();
        else error = threads.error().full();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s of a %llu MiB transcript: %.3f s, %zu results, peak resident %.1f MiB (%.1f MiB before)%s%s\n",
                step.c_str(), static_cast<unsigned long long>(mib), s, count, peak_rss_kib() / 1024.0,
                base_kib / 1024.0, error.empty() ? "" : "; error: ", error.c_str());
    std::error_code ec;
    fs::remove_all(home, ec);
    return error.empty() ? 0 : 1;
}
