// The output pipeline of a running session: every output line reaches the log and the sink whole and
// in order, however the two streams interleave and however slow the sink is, and every line the
// adapter's parser reads something in is followed by those events.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "model/event_rules.hpp"
#include "manager_fixture.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using model::SessionEvent;
using namespace std::chrono_literals;

std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST_F(ManagerTest, InterleavedStdoutAndStderrArriveCompleteAndInOrderPerStream) {
    // 100,000 lines on each stream, written alternately without buffering.
    const int n = 100000;
    auto m = make();
    auto s = run(m->start_session(
        shell("awk 'BEGIN { for (i = 0; i < 100000; i++) { print \"o\" i; fflush(); print \"e\" i > \"/dev/stderr\" } }'",
              ws()),
        nullptr));
    ASSERT_TRUE(s) << s.error().full();
    auto evs = finished_events(*m, s->id, 120s);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().type_name(), "completed");
    EXPECT_EQ(lines_of(evs, "stdout"), numbered("o", n));
    EXPECT_EQ(lines_of(evs, "stderr"), numbered("e", n));
}

// A sink that takes its time now and then, and keeps what it was handed.
class SlowSink : public model::SessionEventSink {
public:
    asio::awaitable<void> handle(const SessionEvent& e) override {
        size_t k = 0;
        {
            std::lock_guard l(mu_);
            events_.push_back(e);
            k = events_.size();
        }
        if (k % 500 == 0) co_await core::sleep_for(20ms);
    }
    std::vector<SessionEvent> events() const {
        std::lock_guard l(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<SessionEvent> events_;
};

TEST_F(ManagerTest, ASlowSinkLosesNoEventAndTheLogHasThemAll) {
    const int n = 20000;
    auto m = make();
    auto sink = std::make_shared<SlowSink>();
    auto s = run(m->start_session_with_sink(shell("seq 0 19999", ws()), nullptr, sink));
    ASSERT_TRUE(s) << s.error().full();
    auto evs = finished_events(*m, s->id, 120s);
    EXPECT_EQ(lines_of(evs, "stdout"), numbered("", n));
    auto seen = sink->events();
    EXPECT_EQ(lines_of(seen, "stdout"), numbered("", n));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().type_name(), "session_started");
    EXPECT_EQ(seen.back().type_name(), "completed");
    EXPECT_EQ(seen.size(), evs.size()) << "the sink and the log see the same events";
}

TEST_F(ManagerTest, EveryPromptInALongBurstIsReadAndEveryLineLoggedAsItCame) {
    // Prompts and near misses at every offset within a read, among plain lines, many reads' worth in
    // one burst: once with lines ending in "\r\n" and bytes that are not UTF-8 among them (each line
    // taken alone), once with lines that all stand as they came (the reads taken whole).
    const std::vector<std::string> prompts = {
        "Press Enter to go on", "PERMISSION needed", "please confirm", "Approve this", "waiting for input",
        "sElEcT oNe of these", "Continue? (y/n)", "is it ok?  ", "path/to/file", "[Y/n] go", "ok (yes/no)",
        "continue", "pr co ap wa se pe", "press ente", "select on", "conf irm", "?", "/",
    };
    for (const bool mixed : {true, false}) {
        std::string text;
        for (int k = 0; k < 40000; ++k) {
            const std::string pad(static_cast<size_t>(k % 23), k % 2 ? 'x' : ' ');
            if (k % 7 == 0) text += pad + prompts[static_cast<size_t>(k / 7) % prompts.size()];
            else text += pad + "output line " + std::to_string(k);
            if (mixed && k % 101 == 0) text += "\xff\xfe";
            text += mixed && k % 13 == 0 ? "\r\n" : "\n";
        }
        const auto file = home.path() / "burst.txt";
        std::ofstream(file, std::ios::binary) << text;

        // What the log must hold: each line as the splitter cuts it, then what the parser reads in it.
        std::vector<std::string> want_lines, want_types;
        model::LineSplitter splitter;
        for (auto& line : splitter.feed(text)) {
            want_types.push_back("stdout");
            for (const auto& p : model::default_parse_line(0, line))
                want_types.push_back(std::holds_alternative<model::partial::ApprovalRequest>(p) ? "approval_requested"
                                                                                                : "waiting_for_input");
            want_lines.push_back(std::move(line));
        }

        auto m = make();
        auto a = shell("cat \"$0\"", ws());
        a.args = std::vector<std::string>{file.string()};
        auto s = run(m->start_session(a, nullptr));
        ASSERT_TRUE(s) << s.error().full();
        auto evs = finished_events(*m, s->id, 120s);
        ASSERT_GE(evs.size(), 2u);
        EXPECT_EQ(lines_of(evs, "stdout"), want_lines) << mixed;
        std::vector<std::string> types;
        for (size_t k = 1; k + 1 < evs.size(); ++k) types.emplace_back(evs[k].type_name());
        EXPECT_EQ(types, want_types) << mixed;
    }
}

// A figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in MB.
double status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

size_t lines_in(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// Short lines turn into events many times their size: what waits between the readers and the log
// writers must be bounded by bytes, not by a read's worth of events per session.
TEST_F(ManagerTest, ManySessionsOfEmptyLinesHoldLittleMemoryAndLoseNoLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory would hide the pipeline's";
#endif
    const size_t sessions = 100, lines = 200 * 1000;
    const auto file = home.path() / "empty.txt";
    std::ofstream(file) << std::string(lines, '\n');
    auto m = make();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    const double before = status_mb("VmRSS");
    std::vector<std::string> ids;
    for (size_t k = 0; k < sessions; ++k) {
        auto a = shell("cat \"$0\"", ws());
        a.args = std::vector<std::string>{file.string()};
        auto s = run(m->start_session(a, nullptr));
        ASSERT_TRUE(s) << s.error().full();
        ids.push_back(s->id);
    }
    // Each log ends with session_started, every line and completed once its writer has ended.
    const auto log_of = [&](const std::string& id) { return *automation::session_log::events_path(base, id); };
    for (const auto& id : ids)
        ASSERT_TRUE(eventually([&] { return !m->live_handle(id) && lines_in(log_of(id)) >= lines + 2; }, 600s));
    const double peak = status_mb("VmHWM");
    for (const auto& id : ids) EXPECT_EQ(lines_in(log_of(id)), lines + 2);
    EXPECT_LT(peak - before, 150.0) << "peak " << peak << " MB from " << before << " MB";
}

}  // namespace
}  // namespace velmora::runtime
