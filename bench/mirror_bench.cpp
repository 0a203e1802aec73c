// The cloud mirror taking one session's output: `lines` short lines handed over in blocks of 1000 (as the
// output reader reads them) and, for reference, one event per line; signed in, posting through the real API
// client to the fake cloud of tests/support on loopback, and signed out. For each phase: wall time, CPU of the
// whole process (the fake cloud's threads included) and of the mirror's side alone (theirs left out), the posts,
// and the most the mirror held at once.
// Run by hand: build-release/bench/velmora_mirror_bench [lines]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/api_client.hpp"
#include "support/fake_cloud.hpp"
#include "tasks/cloud_mirror.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSession = "5b3d9a4e-1111-4222-8333-444455556666";

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
    return out;
}

// The CPU the threads have used (user and system, in clock ticks of /proc).
double threads_cpu_seconds(const std::set<std::string>& ids) {
    double ticks = 0;
    for (const auto& id : ids) {
        std::ifstream in("/proc/self/task/" + id + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // After the name in parentheses: state, then ten fields, then utime and stime.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string field;
        for (int i = 0; i < 11 && rest >> field; ++i) {
        }
        double utime = 0, stime = 0;
        rest >> utime >> stime;
        ticks += utime + stime;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

boost::asio::awaitable<void> prepare(cloud::SharedConfig c, shell::SharedAuthSession s, std::string url,
                                     std::optional<std::string> token) {
    {
        auto g = co_await c->write();
        g->server_url = std::move(url);
    }
    auto g = co_await s->write();
    g->token = std::move(token);
}

boost::asio::awaitable<void> feed(std::shared_ptr<tasks::CloudMirrorClient> m, size_t lines, bool blocks) {
    const std::string at = "2026-01-01T00:00:00.000Z";
    size_t n = 0;
    while (n < lines) {
        model::OutputLines o{kSession, false, at, ""};
        for (size_t i = 0; i < 1000 && n < lines; ++i, ++n) {
            o.lines += "compiling unit ";
            o.lines += std::to_string(n);
            o.lines += '\n';
        }
        if (blocks) {
            std::vector<model::LogEntry> entries;
            entries.emplace_back(std::move(o));
            co_await m->handle_output(entries);
            continue;
        }
        std::string_view rest = o.lines;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            model::SessionEvent e = model::Stdout{kSession, std::string(rest.substr(0, end)), at};
            rest.remove_prefix(end + 1);
            co_await m->handle(e);
        }
    }
    model::SessionEvent done = model::Completed{kSession, 0, at};
    co_await m->handle(done);
}

void phase(const char* name, size_t lines, bool blocks, bool signed_in) {
    core::Runtime rt{2};
    const auto before_cloud = thread_ids();
    test_support::FakeCloud cloud;
    std::set<std::string> cloud_threads;
    for (const auto& id : thread_ids())
        if (!before_cloud.contains(id)) cloud_threads.insert(id);
    auto config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
    auto session = shell::session::new_shared_auth_session();
    std::optional<std::string> token;
    if (signed_in) token = "tok-1";
    core::block_on(rt, prepare(config, session, cloud.url(), token));
    auto api = cloud::ApiClient::create_with(config, session, shell::ProxyMode::None, std::nullopt);
    if (!api) {
        std::fprintf(stderr, "api client: %s\n", api.error().full().c_str());
        std::exit(1);
    }
    auto m = tasks::CloudMirrorClient::create(rt.executor(), *api, kSession);
    const double cpu0 = cpu_seconds(), cloud0 = threads_cpu_seconds(cloud_threads);
    const auto t0 = Clock::now();
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), feed(m, lines, blocks), boost::asio::use_future)
        .get();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const double mirror_side = cpu - (threads_cpu_seconds(cloud_threads) - cloud0);
    const auto stats = m->stats();
    std::printf("%-34s %8.2f s wall %8.2f CPU-s (mirror side %.2f) %8zu posts %10.1f KiB peak held (bound %zu KiB)\n",
                name, wall, cpu, mirror_side, cloud.request_count(), static_cast<double>(stats.peak_held_bytes) / 1024.0,
                (tasks::kMirrorBufferBytes + tasks::kMirrorBatchBytes) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    std::printf("cloud mirror, %zu lines\n", lines);
    phase("blocks, signed in", lines, true, true);
    phase("one event per line, signed in", lines, false, true);
    phase("blocks, signed out", lines, true, false);
    phase("one event per line, signed out", lines, false, false);
    return 0;
}
