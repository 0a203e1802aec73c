// The cloud mirror: redaction, the size cap and its cuts, numbering, batching and the last flush.
#include "tasks/cloud_mirror.hpp"

#include <future>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/start_task.hpp"
#include "tasks/fakes.hpp"

namespace velmora::tasks {
namespace {

using nlohmann::json;
using test::FakeMirrorSink;

const std::string kSession = "5b3d9a4e-1111-4222-8333-444455556666";

// A stdout event whose compact JSON is exactly `total` bytes, its line built from `fill`.
json event_of_size(size_t total, const std::string& prefix = "") {
    json v = model::to_value(model::Stdout{kSession, prefix, "2026-01-01T00:00:00Z"});
    const size_t base = v.dump().size();
    v["line"] = prefix + std::string(total - base, 'a');
    EXPECT_EQ(v.dump().size(), total);
    return v;
}

TEST(MirrorCap, BoundaryAndCutOnACharacterBoundary) {
    auto at_cap = event_of_size(kMirrorSizeCap);
    EXPECT_EQ(mirror_detail::cap_event_size(at_cap, kSession), at_cap);

    auto over = mirror_detail::cap_event_size(event_of_size(kMirrorSizeCap + 1), kSession);
    const auto& line = over["line"].get_ref<const std::string&>();
    EXPECT_EQ(line.size(), kMirrorStringCut + kCutMarker.size());
    EXPECT_TRUE(line.ends_with(kCutMarker));
    EXPECT_EQ(over["type"], "stdout");

    // Byte 8192 falls inside a two-byte character: the cut moves back to its start.
    auto split = event_of_size(kMirrorSizeCap + 1, std::string(kMirrorStringCut - 1, 'b') + "\xC3\xA9");
    auto cut = mirror_detail::cap_event_size(split, kSession)["line"].get<std::string>();
    EXPECT_EQ(cut, std::string(kMirrorStringCut - 1, 'b') + std::string(kCutMarker));
}

TEST(MirrorCap, LongestFirstThenElisionMarker) {
    // Two strings over the cut: the longer is cut first, and that is enough.
    json two = {{"type", "tool_call"}, {"a", std::string(70000, 'x')}, {"b", std::string(65000, 'y')}};
    auto r = mirror_detail::cap_event_size(two, kSession);
    EXPECT_EQ(r["a"].get<std::string>().size(), kMirrorStringCut + kCutMarker.size());
    EXPECT_EQ(r["b"].get<std::string>().size(), 65000u);

    // Many strings each under the cut, over the cap in total: the marker, with nothing cut.
    test_support::LogCapture log;
    json many = {{"type", "stdout"}, {"session_id", kSession}, {"at", "t"}, {"parts", json::array()}};
    for (int i = 0; i < 20; ++i) many["parts"].push_back(std::string(8000, 'z'));
    const size_t size = many.dump().size();
    auto m = mirror_detail::cap_event_size(many, kSession);
    EXPECT_EQ(m, (json{{"type", "stdout"}, {"session_id", kSession}, {"at", "t"}, {"elided", true},
                       {"elided_reason", "event exceeded mirror size cap"}, {"elided_bytes", size}}));
    EXPECT_EQ(log.starting_with("cloud_mirror: event over cap after truncation; mirrored as elision marker").size(), 1u);
}

TEST(MirrorRedaction, EveryStringKeysKept) {
    json v = {{"line", "Authorization: Bearer abcdefghijklmnop"},
              {"args", {{"AWS_KEY", "AKIAABCDEFGHIJKLMNOP"}, {"n", 3}, {"list", {"postgres://u:hunter2@db/x"}}}}};
    auto r = mirror_detail::redact_value(v);
    EXPECT_EQ(r["line"].get<std::string>().find("abcdefghijklmnop"), std::string::npos);
    EXPECT_EQ(r["args"]["AWS_KEY"], "AKIA***");
    EXPECT_EQ(r["args"]["n"], 3);
    EXPECT_EQ(r["args"]["list"][0].get<std::string>().find("hunter2"), std::string::npos);
    EXPECT_TRUE(r["args"].contains("AWS_KEY"));
}

class MirrorTest : public ::testing::Test {
protected:
    std::shared_ptr<CloudMirrorClient> make(core::Duration period) {
        MirrorTiming t;
        t.period = period;
        t.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
        return CloudMirrorClient::create(rt.executor(), sink, kSession, t);
    }
    void feed(CloudMirrorClient& m, model::SessionEvent e) { core::block_on(rt, m.handle(e)); }
    void feed_output(std::shared_ptr<CloudMirrorClient> m, std::vector<model::LogEntry> entries) {
        test_support::start_task(rt, output_task(std::move(m), std::move(entries))).get();
    }
    static boost::asio::awaitable<void> output_task(model::SessionEventSinkPtr m, std::vector<model::LogEntry> entries) {
        co_await m->handle_output(entries);
    }
    // Every event posted, in order, without its number.
    std::vector<json> posted_events() const {
        std::vector<json> out;
        for (const auto& batch : sink->posts())
            for (auto e : batch) {
                e.erase("local_id");
                out.push_back(std::move(e));
            }
        return out;
    }
    static model::SessionEvent line(int i) { return model::Stdout{kSession, "l" + std::to_string(i), "t"}; }

    core::Runtime rt{2};
    std::shared_ptr<FakeMirrorSink> sink = std::make_shared<FakeMirrorSink>();
};

TEST_F(MirrorTest, FiftiethEventFlushesAtOnce) {
    auto m = make(std::chrono::hours(1));
    for (int i = 0; i < 49; ++i) feed(*m, line(i));
    feed(*m, line(49));
    ASSERT_TRUE(test_support::eventually([&] { return !sink->posts().empty(); }, std::chrono::seconds(30)));
    // Had the 49th flushed, the first batch would be shorter.
    auto first = sink->posts()[0];
    ASSERT_EQ(first.size(), 50u);
    const uint64_t start = first[0]["local_id"].get<uint64_t>();
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]["local_id"].get<uint64_t>(), start + i);
        EXPECT_EQ(first[i]["line"], "l" + std::to_string(i));
    }
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(start, static_cast<uint64_t>(now_ms));
}

TEST_F(MirrorTest, PeriodFlushesWithoutTerminalEvent) {
    auto m = make(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) feed(*m, line(i));
    ASSERT_TRUE(test_support::eventually([&] {
        size_t n = 0;
        for (auto& p : sink->posts()) n += p.size();
        return n == 3;
    }, std::chrono::seconds(30)));
}

TEST_F(MirrorTest, TerminalEventFlushesLastAndLaterEventsStay) {
    for (auto terminal : {model::SessionEvent(model::Completed{kSession, 0, "t"}),
                          model::SessionEvent(model::Failed{kSession, "x", "t"}),
                          model::SessionEvent(model::Stopped{kSession, "y", "t"})}) {
        sink = std::make_shared<FakeMirrorSink>();
        auto m = make(std::chrono::hours(1));
        feed(*m, line(1));
        feed(*m, terminal);
        // Posted before handle returned.
        auto posts = sink->posts();
        ASSERT_EQ(posts.size(), 1u);
        ASSERT_EQ(posts[0].size(), 2u);
        EXPECT_EQ(posts[0][1]["type"], terminal.type_name());
        feed(*m, line(2));
        EXPECT_EQ(sink->posts().size(), 1u);
    }
}

TEST_F(MirrorTest, ABatchIsGivenUpAfterThreePosts) {
    test_support::LogCapture log;
    auto m = make(std::chrono::hours(1));
    sink->failures = 3;
    feed(*m, line(1));
    feed(*m, model::Completed{kSession, 0, "t"});
    EXPECT_EQ(sink->posts().size(), 3u);
    EXPECT_EQ(log.starting_with("cloud_mirror: POST failed, retrying").size(), 2u);
    EXPECT_EQ(log.starting_with("cloud_mirror: giving up on batch after retries").size(), 1u);
}

TEST_F(MirrorTest, DroppedWithoutTerminalEventStopsItsFlusher) {
    auto m = make(std::chrono::milliseconds(10));
    feed(*m, line(1));
    ASSERT_TRUE(test_support::eventually([&] { return !sink->posts().empty(); }, std::chrono::seconds(30)));
    ASSERT_GT(sink.use_count(), 1);
    m.reset();
    // The flusher holds the mirror's state and with it the sink: once it has ended, nothing of the mirror is
    // left on the runtime, and only the test holds the sink.
    EXPECT_TRUE(test_support::eventually([&] { return sink.use_count() == 1; }, std::chrono::seconds(30)))
        << "the flusher of a dropped mirror still runs";
}

// One session's batches reach the cloud one at a time and in order: a post the cloud answers late, or fails
// once and gets again, is done before the next batch goes, and the terminal event's last flush waits for it.
TEST_F(MirrorTest, BatchesLeaveOneAtATimeInOrderWithTheTerminalEventLast) {
    for (bool fail_held : {false, true}) {
        SCOPED_TRACE(fail_held ? "the held post fails once" : "the held post is answered late");
        sink = std::make_shared<FakeMirrorSink>();
        sink->hold_first = true;
        sink->fail_held = fail_held;
        auto m = make(std::chrono::milliseconds(10));
        for (int i = 0; i < 3; ++i) feed(*m, line(i));
        ASSERT_TRUE(test_support::eventually([&] { return sink->posts().size() == 1; }, std::chrono::seconds(30)));
        // More output while the first post is with the cloud, then the session's end.
        for (int i = 3; i < 6; ++i) feed(*m, line(i));
        auto ended = std::async(std::launch::async, [&] { feed(*m, model::Completed{kSession, 0, "t"}); });
        // Nothing else may leave while the first post waits; a second post would show up here.
        test_support::eventually([&] { return sink->posts().size() > 1; }, std::chrono::seconds(1));
        sink->release.cancel();
        ended.get();

        std::vector<std::string> seen;
        uint64_t last_id = 0;
        for (const auto& batch : sink->accepted())
            for (const auto& e : batch) {
                EXPECT_GT(e["local_id"].get<uint64_t>(), last_id) << e.dump();
                last_id = e["local_id"].get<uint64_t>();
                seen.push_back(e.value("line", e["type"].get<std::string>()));
            }
        EXPECT_EQ(seen, (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4", "l5", "completed"}));
    }
}

// The text the cloud was sent for these events, numbered from the first post's first number, in the batches the
// posts had: the old writer's, the batch as one value written compact.
std::vector<std::string> value_bodies(const std::vector<json>& events, const FakeMirrorSink& sink) {
    std::vector<std::string> out;
    size_t next = 0;
    const auto posts = sink.posts();
    for (const auto& post : posts) {
        json batch = {{"client_session_id", kSession}, {"events", json::array()}};
        for (size_t i = 0; i < post.size() && next < events.size(); ++i, ++next) {
            json e = events[next];
            e["local_id"] = posts[0][0]["local_id"].get<uint64_t>() + next;
            batch["events"].push_back(std::move(e));
        }
        out.push_back(core::json::compact(batch));
    }
    return out;
}

// A block of output reaches the cloud as the same events, in the same order, as its lines given one by one, and
// as the same bytes the cloud got when each event was a value written out: the block's one redaction scan never
// lets a secret's match run from one line into the next, nor joins lines; escapes, cuts and numbers are the
// value writer's. A line that is not UTF-8 (only ever given as its own event) is written as the value writer does.
TEST_F(MirrorTest, ABlockIsMirroredAsItsLinesOneByOne) {
    const std::string key_body(64, 'Q');
    const size_t at_cap = kMirrorSizeCap - model::to_value(model::Stdout{kSession, "", "t1"}).dump().size();
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        bool as_block = true;
    };
    const std::vector<Case> cases = {
        {"plain lines", {"one", "two", "", "  three  "}},
        {"a secret on one line", {"a", "export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789", "b"}},
        {"a key and its value on two lines", {"API_KEY:", "hunter2hunter2", "after"}},
        {"a private key over several lines",
         {"-----BEGIN RSA PRIVATE KEY-----", key_body, key_body, "-----END RSA PRIVATE KEY-----", "done"}},
        {"an authorization header then its credential", {"Authorization: Bearer", "abcdefghijklmnop"}},
        {"quotes, backslashes and control bytes",
         {"say \"hi\" \\ there", std::string("bell\x07tab\tend\r"), std::string("\x01\x1f\x7f\b\f"),
          "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \"line\":\""}},
        {"a line over the event cap", {"short", std::string(kMirrorSizeCap + 10, 'x'), "after"}},
        {"a line at the event cap and one over it", {std::string(at_cap, 'y'), std::string(at_cap + 1, 'z')}},
        {"lines over the cap with a secret and quotes",
         {std::string(kMirrorSizeCap, '"') + " token=ghp_abcdefghijklmnopqrstuvwxyz0123456789"}},
        {"not UTF-8", {"bad \xC3 byte", "\xFF\xFE", "cut \xE2\x82"}, false},
    };
    for (const auto& [name, lines, as_block] : cases) {
        SCOPED_TRACE(name);
        for (bool is_stderr : {false, true}) {
            // What the cloud has always been sent for each of these events.
            std::vector<json> wire;
            for (const auto& l : lines) {
                auto e = is_stderr ? model::SessionEvent(model::Stderr{kSession, l, "t1"})
                                   : model::SessionEvent(model::Stdout{kSession, l, "t1"});
                wire.push_back(mirror_detail::cap_event_size(mirror_detail::redact_value(model::to_value(e)), kSession));
            }
            wire.push_back(model::to_value(model::Completed{kSession, 0, "t2"}));
            std::vector<json> one_by_one;
            sink = std::make_shared<FakeMirrorSink>();
            {
                auto m = make(std::chrono::hours(1));
                for (const auto& l : lines)
                    feed(*m, is_stderr ? model::SessionEvent(model::Stderr{kSession, l, "t1"})
                                       : model::SessionEvent(model::Stdout{kSession, l, "t1"}));
                feed(*m, model::Completed{kSession, 0, "t2"});
                one_by_one = posted_events();
                EXPECT_EQ(sink->bodies(), value_bodies(wire, *sink));
            }
            if (!as_block) {
                EXPECT_EQ(core::json::compact(json(one_by_one)), core::json::compact(json(wire)));
                continue;
            }
            sink = std::make_shared<FakeMirrorSink>();
            auto m = make(std::chrono::hours(1));
            model::OutputLines block{kSession, is_stderr, "t1", ""};
            for (const auto& l : lines) block.lines += l + "\n";
            std::vector<model::LogEntry> entries{block, model::SessionEvent(model::Completed{kSession, 0, "t2"})};
            feed_output(m, std::move(entries));
            EXPECT_EQ(one_by_one, wire);
            EXPECT_EQ(posted_events(), wire);
            EXPECT_EQ(sink->bodies(), value_bodies(wire, *sink));
            // One number per line, in order.
            uint64_t next = 0;
            for (const auto& batch : sink->posts())
                for (const auto& e : batch) {
                    if (next) {
                        EXPECT_EQ(e["local_id"].get<uint64_t>(), next);
                    }
                    next = e["local_id"].get<uint64_t>() + 1;
                }
        }
    }
}

// Blocks, events among them and lines given one by one keep their order and their numbers follow it; every
// batch's text stays within its bound.
TEST_F(MirrorTest, BlocksEventsAndSingleLinesKeepOneOrder) {
    auto m = make(std::chrono::milliseconds(5));
    std::vector<std::string> expected;
    int n = 0;
    auto block = [&](int count) {
        model::OutputLines o{kSession, false, "t", ""};
        for (int i = 0; i < count; ++i) {
            o.lines += "l" + std::to_string(n) + "\n";
            expected.push_back("l" + std::to_string(n++));
        }
        return o;
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<model::LogEntry> entries{block(37)};
        entries.emplace_back(model::SessionEvent(model::CommandRunning{kSession, "ls", "t"}));
        expected.push_back("command_running");
        entries.emplace_back(block(120));
        feed_output(m, std::move(entries));
        for (int i = 0; i < 3; ++i) {
            feed(*m, model::Stdout{kSession, "l" + std::to_string(n), "t"});
            expected.push_back("l" + std::to_string(n++));
        }
    }
    feed(*m, model::Completed{kSession, 0, "t"});
    expected.push_back("completed");
    std::vector<std::string> seen;
    uint64_t next = 0;
    for (const auto& body : sink->bodies()) EXPECT_LE(body.size(), kMirrorBatchBytes + 256);
    for (const auto& batch : sink->posts()) {
        for (const auto& e : batch) {
            if (next) {
                EXPECT_EQ(e["local_id"].get<uint64_t>(), next) << e.dump();
            }
            next = e["local_id"].get<uint64_t>() + 1;
            seen.push_back(e.value("line", e["type"].get<std::string>()));
        }
    }
    EXPECT_EQ(seen, expected);
}

// Signed out, the mirror takes nothing; what it holds when the user signs out is not posted; once signed in
// again it mirrors what comes next.
TEST_F(MirrorTest, SignedOutNothingIsTakenOrPosted) {
    test_support::LogCapture log;
    auto m = make(std::chrono::hours(1));
    feed(*m, line(0));
    sink->signed_in_now = false;
    feed(*m, line(1));
    model::OutputLines o{kSession, false, "t", ""};
    for (int i = 0; i < 10000; ++i) o.lines += "signed out " + std::to_string(i) + "\n";
    feed_output(m, {o, model::SessionEvent(model::CommandRunning{kSession, "ls", "t"})});
    EXPECT_EQ(m->stats().taken, 1u);
    // The period's flush finds the user signed out: the one line taken before goes nowhere.
    core::block_on(rt, m->handle(model::Completed{kSession, 0, "t"}));
    EXPECT_TRUE(sink->posts().empty());
    EXPECT_EQ(log.starting_with("cloud_mirror: signed out; buffered events not mirrored").size(), 1u);
    EXPECT_EQ(m->stats().held_bytes, 0u);

    sink->signed_in_now = true;
    auto again = make(std::chrono::hours(1));
    feed(*again, line(2));
    feed(*again, model::Completed{kSession, 0, "t"});
    EXPECT_EQ(posted_events().size(), 2u);
}

// A batch the cloud refuses three times is the only one lost, and it is one bounded batch, logged with its count;
// the rest arrive.
TEST_F(MirrorTest, AGivenUpBatchIsOneBoundedBatch) {
    test_support::LogCapture log;
    auto m = make(std::chrono::hours(1));
    sink->failures = 3;
    model::OutputLines o{kSession, false, "t", ""};
    for (int i = 0; i < 500; ++i) o.lines += "l" + std::to_string(i) + std::string(1000, '-') + "\n";
    feed_output(m, {o, model::SessionEvent(model::Completed{kSession, 0, "t"})});
    auto given_up = log.starting_with("cloud_mirror: giving up on batch after retries");
    ASSERT_EQ(given_up.size(), 1u);
    const auto& text = given_up[0].text;
    const size_t lost = std::stoul(text.substr(text.rfind(" count=") + 7));
    EXPECT_EQ(sink->posts()[0].size(), lost) << text;
    EXPECT_LT(lost, 500u);
    EXPECT_LE(sink->bodies()[0].size(), kMirrorBatchBytes + 256);
    size_t arrived = 0;
    for (const auto& b : sink->accepted()) arrived += b.size();
    EXPECT_EQ(arrived, 501 - lost);
    EXPECT_EQ(m->stats().held_bytes, 0u);
}

}  // namespace
}  // namespace velmora::tasks
