// The road of a running session: every output line reaches the log and the sink whole and in order,
// however the two streams interleave and however slow the sink is.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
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

}  // namespace
}  // namespace velmora::runtime
