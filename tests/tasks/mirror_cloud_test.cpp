// The cloud mirror against the fake cloud through the real API client: a long session's output in blocks, the
// service refusing batches, and a user signed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cloud/api_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/start_task.hpp"
#include "tasks/cloud_mirror.hpp"

namespace velmora::tasks {
namespace {

using nlohmann::json;

const std::string kMirroredSession = "5b3d9a4e-1111-4222-8333-444455556666";
const std::string kMirrorRoute = "/api/runtime-sessions/mirror/events";

boost::asio::awaitable<void> mirror_server(cloud::SharedConfig c, std::string url) {
    auto g = co_await c->write();
    g->server_url = std::move(url);
}

boost::asio::awaitable<void> use_token(shell::SharedAuthSession s, std::optional<std::string> token) {
    auto g = co_await s->write();
    g->token = std::move(token);
}

// `lines` lines numbered from `first`, in blocks of `per_block`, with a command event after every tenth block
// unless `commands` is false.
boost::asio::awaitable<void> produce_output(std::shared_ptr<CloudMirrorClient> m, int first, int lines, int per_block,
                                            bool end, bool commands = true) {
    int n = first;
    for (int block = 0; n < first + lines; ++block) {
        std::vector<model::LogEntry> entries;
        model::OutputLines o{kMirroredSession, block % 7 == 3, "2026-01-01T00:00:00.000Z", ""};
        for (int i = 0; i < per_block && n < first + lines; ++i) o.lines += "line " + std::to_string(n++) + "\n";
        entries.emplace_back(std::move(o));
        if (commands && block % 10 == 9) entries.emplace_back(model::SessionEvent(model::CommandRunning{kMirroredSession, "make", "t"}));
        co_await m->handle_output(entries);
    }
    if (end) {
        model::SessionEvent done = model::Completed{kMirroredSession, 0, "t"};
        co_await m->handle(done);
    }
}

boost::asio::awaitable<void> hand_over(std::shared_ptr<CloudMirrorClient> m, std::vector<model::LogEntry> entries) {
    co_await m->handle_output(entries);
}

class MirrorCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::block_on(rt, mirror_server(config, cloud.url()));
        sign_in("tok-1");
        auto c = cloud::ApiClient::create_with(config, session, shell::ProxyMode::None, std::nullopt);
        ASSERT_TRUE(c) << c.error().full();
        api = *c;
    }
    void sign_in(std::optional<std::string> token) { core::block_on(rt, use_token(session, std::move(token))); }
    std::shared_ptr<CloudMirrorClient> make(core::Duration retry_wait = std::chrono::milliseconds(1)) {
        MirrorTiming t;
        t.retry_waits = {retry_wait, retry_wait};
        return CloudMirrorClient::create(rt.executor(), api, kMirroredSession, t);
    }
    void run(std::shared_ptr<CloudMirrorClient> m, int first, int lines, int per_block, bool end,
             bool commands = true) {
        test_support::start_task(rt, produce_output(std::move(m), first, lines, per_block, end, commands)).get();
    }
    // The events of the posts the cloud answered with success, in order.
    std::vector<json> received(std::vector<size_t>* batch_sizes = nullptr, size_t* largest_body = nullptr) const {
        std::vector<json> out;
        for (const auto& r : cloud.requests()) {
            if (r.path != kMirrorRoute) continue;
            auto body = json::parse(r.body);
            EXPECT_EQ(body["client_session_id"], kMirroredSession);
            if (batch_sizes) batch_sizes->push_back(body["events"].size());
            if (largest_body) *largest_body = std::max(*largest_body, r.body.size());
            for (auto& e : body["events"]) out.push_back(std::move(e));
        }
        return out;
    }

    core::Runtime rt{2};
    test_support::FakeCloud cloud;
    cloud::SharedConfig config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
    shell::SharedAuthSession session = shell::session::new_shared_auth_session();
    std::shared_ptr<cloud::ApiClient> api;
};

// Every line of a million arrives once and in order, numbered one after another, in batches the service takes,
// while what the mirror holds stays within its bound.
TEST_F(MirrorCloudTest, AMillionLinesArriveOnceInOrderWithinTheBound) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kLines = 200'000;  // the bound is the same; the sanitized build is several times slower
#else
    constexpr int kLines = 1'000'000;
#endif
    constexpr int kPerBlock = 1000;
    auto m = make();
    run(m, 0, kLines, kPerBlock, true);

    std::vector<size_t> sizes;
    size_t largest_body = 0;
    auto events = received(&sizes, &largest_body);
    ASSERT_FALSE(events.empty());
    int next_line = 0;
    uint64_t next_id = events[0]["local_id"].get<uint64_t>();
    size_t commands = 0;
    for (const auto& e : events) {
        ASSERT_EQ(e["local_id"].get<uint64_t>(), next_id) << e.dump();
        ++next_id;
        const auto type = e["type"].get<std::string>();
        if (type == "command_running") {
            ++commands;
            continue;
        }
        if (type == "completed") break;
        ASSERT_EQ(e["line"], "line " + std::to_string(next_line)) << e.dump();
        ++next_line;
    }
    EXPECT_EQ(next_line, kLines);
    EXPECT_EQ(commands, static_cast<size_t>(kLines / kPerBlock / 10));
    EXPECT_EQ(events.back()["type"], "completed");
    // Batches are cut by their bytes, not at the fifty events that make the mirror flush at once, and all go over
    // the one connection.
    EXPECT_LT(sizes.size(), kLines / kMirrorFlushEvents / 4);
    EXPECT_LE(largest_body, kMirrorBatchBytes + 256);
    std::set<size_t> connections;
    for (const auto& r : cloud.requests())
        if (r.path == kMirrorRoute) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), 1u);

    // The buffer's bound, one block waiting for room, the block being taken apart and the batch in flight.
    const size_t block_bytes = kPerBlock * std::string("line 999999\n").size() + 256;
    const auto stats = m->stats();
    EXPECT_EQ(stats.held_bytes, 0u);
    EXPECT_GT(stats.peak_held_bytes, 0u);
    EXPECT_LE(stats.peak_held_bytes, kMirrorBufferBytes + kMirrorBatchBytes + 2 * block_bytes);
}

// Lines long enough that fifty of them would be more than a batch may weigh: the batches are cut by size.
TEST_F(MirrorCloudTest, LongLinesGoInBatchesCutBySize) {
    auto m = make();
    const std::string long_line(20000, 'w');
    std::vector<model::LogEntry> entries;
    model::OutputLines o{kMirroredSession, false, "t", ""};
    for (int i = 0; i < 120; ++i) o.lines += std::to_string(i) + long_line + "\n";
    entries.emplace_back(std::move(o));
    entries.emplace_back(model::SessionEvent(model::Completed{kMirroredSession, 0, "t"}));
    test_support::start_task(rt, hand_over(m, std::move(entries))).get();
    std::vector<size_t> sizes;
    size_t largest_body = 0;
    auto events = received(&sizes, &largest_body);
    ASSERT_EQ(events.size(), 121u);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(events[i]["line"], std::to_string(i) + long_line);
    EXPECT_GT(sizes.size(), 120 / (kMirrorBatchBytes / 20000));
    EXPECT_LE(largest_body, kMirrorBatchBytes + 256);
}

// The service drops the connection on one batch three times: that batch, and only it, is lost and logged with
// its count; everything after it arrives.
TEST_F(MirrorCloudTest, ABatchTheServiceDropsThreeTimesIsTheOnlyLoss) {
    test_support::LogCapture log;
    for (int i = 0; i < 3; ++i) cloud.script("POST", kMirrorRoute, test_support::ScriptedReply{.drop = true});
    auto m = make();
    run(m, 0, 20'000, 500, true);
    auto given_up = log.starting_with("cloud_mirror: giving up on batch after retries");
    ASSERT_EQ(given_up.size(), 1u);
    const auto& text = given_up[0].text;
    const size_t lost = std::stoul(text.substr(text.rfind(" count=") + 7));
    ASSERT_GT(lost, 0u);
    ASSERT_LT(lost, 20'000u);
    auto events = received();
    // Three posts of the first batch, then the rest once each.
    std::vector<json> lines;
    for (auto& e : events)
        if (e.contains("line")) lines.push_back(e["line"]);
    ASSERT_GE(lines.size(), 3 * lost);
    for (size_t i = 0; i < lost; ++i) ASSERT_EQ(lines[i], lines[lost + i]);
    ASSERT_EQ(lines.size(), 3 * lost + 20'000 - lost) << text;
    for (size_t i = 0; i < 20'000 - lost; ++i) ASSERT_EQ(lines[3 * lost + i], "line " + std::to_string(lost + i));
}

// A cloud that gives up batch after batch is down: the session's lines are dropped (counted) once the buffer is
// full, rather than each waiting for the attempts of every batch before it; what arrives keeps its order, and
// the session's end arrives.
TEST_F(MirrorCloudTest, WhileTheCloudIsDownAFullBufferDropsLinesAndTheEndStillArrives) {
    test_support::LogCapture log;
    auto m = make();
    // The last attempt stays unanswered until the mirror has dropped lines: however slow the machine, the
    // session fills the buffer while the cloud is down. Lines only, which never wait while it is down (another
    // event meeting the full buffer would wait for the stalled attempt).
    for (int i = 0; i < 4 * 3 - 1; ++i) cloud.script("POST", kMirrorRoute, test_support::ScriptedReply{.drop = true});
    std::weak_ptr<CloudMirrorClient> watched = m;
    cloud.script("POST", kMirrorRoute,
                 test_support::ScriptedReply{.delay = std::chrono::minutes(30),
                                             .until = [watched] {
                                                 auto mirror = watched.lock();
                                                 return !mirror || mirror->stats().dropped > 0;
                                             },
                                             .drop = true});
    run(m, 0, 300'000, static_cast<int>(kMirrorFlushEvents), true, false);
    EXPECT_GT(m->stats().dropped, 0u);
    const auto given_up = log.starting_with("cloud_mirror: giving up on batch after retries");
    EXPECT_EQ(given_up.size(), 4u);
    size_t lost = 0;
    for (const auto& g : given_up) lost += std::stoul(g.text.substr(g.text.rfind(" count=") + 7));
    auto back = log.starting_with("cloud_mirror: posting again; events dropped while the cloud was down");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].text.find(" count=0"), std::string::npos) << back[0].text;
    auto events = received();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "completed");
    // After the four given-up batches (three posts each), each line once and in order, with a gap.
    std::vector<int> numbers;
    for (size_t i = 3 * lost; i < events.size(); ++i)
        if (events[i].contains("line")) numbers.push_back(std::stoi(events[i]["line"].get<std::string>().substr(5)));
    ASSERT_FALSE(numbers.empty());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
    EXPECT_LT(numbers.size(), 300'000u - lost);
}

// Signed out: nothing is taken, nothing is posted. Signed in again, the next output goes.
TEST_F(MirrorCloudTest, SignedOutNothingIsPosted) {
    sign_in(std::nullopt);
    auto m = make();
    run(m, 0, 100'000, 1000, false);
    EXPECT_EQ(m->stats().taken, 0u);
    EXPECT_EQ(m->stats().peak_held_bytes, 0u);
    sign_in("tok-2");
    run(m, 100'000, 10, 10, true);
    auto events = received();
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events[0]["line"], "line 100000");
    EXPECT_EQ(events[10]["type"], "completed");
    for (const auto& r : cloud.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-2");
}

}  // namespace
}  // namespace velmora::tasks
