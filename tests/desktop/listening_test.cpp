// Which window is sent which event, what waits for a page, and the queue between the program's threads and the main
// loop; no display needed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/listening.hpp"
#include "desktop/outbox.hpp"

namespace velmora::desktop {
namespace {

TEST(EnvelopeTopic, IsTheTopLevelTopicTextOrNothing) {
    const struct {
        const char* text;
        std::optional<std::string> topic;
    } cases[] = {
        {R"({"version":1,"source":"native","topic":"pty","action":"data","timestamp":1,"payload":{}})", "pty"},
        // A topic inside the payload, or in a text, is not the envelope's.
        {R"({"payload":{"topic":"inner"},"source":"x\"topic\":\"no","topic":"outer"})", "outer"},
        {R"({"payload":[{"topic":"inner"}],"n":-1.5e3,"ok":true})", std::nullopt},
        {R"( { "topic" : "sp\u0061ced" } )", "spaced"},
        {R"({"topic":7})", std::nullopt},
        {R"("{\"topic\":\"pty\"}")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({"topic":"cut)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope_topic(c.text), c.topic) << c.text;
}

TEST(Listening, APageIsSentTheTopicsItHearsOrTheWholeEventAndGetsWhatWasHeldForIt) {
    Listening l;
    const std::string bridge = "velmora://bridge";
    l.hold("terminal", bridge, R"({"topic":"workbench","n":1})");
    l.hold("terminal", bridge, R"({"topic":"pty","n":2})");
    l.hold("terminal", "tray://x", "null");
    EXPECT_FALSE(l.wants("terminal", bridge, "pty"));

    // One topic: only its held envelope comes now; the others keep waiting, in order.
    auto now = l.listen("terminal", bridge, "workbench");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].payload, R"({"topic":"workbench","n":1})");
    EXPECT_TRUE(l.wants("terminal", bridge, "workbench"));
    EXPECT_FALSE(l.wants("terminal", bridge, "pty"));
    // An envelope whose topic could not be read goes to every page that hears any of the event.
    EXPECT_TRUE(l.wants("terminal", bridge, std::nullopt));
    EXPECT_FALSE(l.wants("main", bridge, std::nullopt));

    // The whole event: everything of it, whatever else is listened to or not.
    now = l.listen("terminal", bridge, std::nullopt);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].payload, R"({"topic":"pty","n":2})");
    EXPECT_TRUE(l.wants("terminal", bridge, "anything"));
    l.unlisten("terminal", bridge, std::nullopt);
    EXPECT_FALSE(l.wants("terminal", bridge, "anything"));
    EXPECT_TRUE(l.wants("terminal", bridge, "workbench"));
    l.unlisten("terminal", bridge, "workbench");
    EXPECT_FALSE(l.wants("terminal", bridge, std::nullopt));

    // Another page hears nothing yet but still gets what was held; a closed window loses it.
    l.listen("terminal", bridge, "pty");
    l.page_changed("terminal");
    EXPECT_FALSE(l.wants("terminal", bridge, "pty"));
    EXPECT_EQ(l.listen("terminal", "tray://x", std::nullopt).size(), 1u);
    l.hold("terminal", "tray://x", "null");
    l.closed("terminal");
    EXPECT_TRUE(l.listen("terminal", "tray://x", std::nullopt).empty());
}

TEST(Listening, RunsOfEnvelopesAndOfLinesAreOneJsonArgumentThatKeepsTheirText) {
    Listening l;
    auto& out = l.outgoing("main");
    out.append("velmora://bridge", R"({"topic":"a","text":"it's \\ here"})");
    out.append("velmora://bridge", R"({"topic":"a","n":2})");
    out.append("tray://x", "null");
    // A run of lines is one string of them, each after a "\n", an empty line and a quote kept as they are.
    shell::BridgeBatch batch;
    batch.add_lines("s", R"({"payload":{"line":")", R"("}})", "a\n\nb\"c\n");
    out.append_lines("velmora://bridge", batch.part(0));
    out.append("velmora://bridge", R"({"topic":"b"})");
    const std::string text = out.take_text();
    EXPECT_EQ(text, R"([["velmora://bridge",[{"topic":"a","text":"it's \\ here"},{"topic":"a","n":2}]],)"
                    R"(["tray://x",[null]],["velmora://bridge",{"payload":{"line":""}},["a\n\nb\"c"]],)"
                    R"(["velmora://bridge",[{"topic":"b"}]]])");
    const auto runs = nlohmann::json::parse(text);
    EXPECT_EQ(runs[2][2][0], "a\n\nb\"c");
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_EQ(out.bytes, 0u);
}

TEST(Listening, ALongRunOfLinesGoesInChunksOfWholeLines) {
    Listening l;
    auto& out = l.outgoing("main");
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\n";
    shell::BridgeBatch batch;
    batch.add_lines("s", R"({"payload":{"line":")", R"("}})", lines);
    out.append_lines("velmora://bridge", batch.part(0));
    ASSERT_GT(out.chunks.size(), 1u);
    std::string back;
    while (!out.chunks.empty()) {
        const auto runs = nlohmann::json::parse(out.take_text());
        ASSERT_EQ(runs.size(), 1u);
        back += runs[0][2][0].get<std::string>() + "\n";
    }
    EXPECT_EQ(back, lines);
}

TEST(Outbox, OneTurnTakesTheWholeQueueInOrderAndPastTheBoundCountsWhatItDrops) {
    Outbox box(100);
    EXPECT_TRUE(box.push("e", std::nullopt, "", "1"));
    shell::BridgeBatch batch;
    batch.add("pty", "2");
    batch.add("workbench", "3");
    EXPECT_FALSE(box.push("velmora://bridge", batch)) << "a turn is asked for already";
    EXPECT_FALSE(box.push("e", "t", "terminal", std::string(98, 'x'))) << "past the bound";
    auto taken = box.take();
    ASSERT_EQ(taken.entries.size(), 3u);
    EXPECT_EQ(taken.dropped, 1u);
    EXPECT_EQ(taken.payload(taken.entries[0]), "1");
    EXPECT_EQ(taken.topic(taken.entries[0]), std::nullopt);
    EXPECT_EQ(taken.name(int32_t(taken.entries[1].event)), "velmora://bridge");
    EXPECT_EQ(taken.topic(taken.entries[1]), "pty");
    EXPECT_EQ(taken.topic(taken.entries[2]), "workbench");
    EXPECT_EQ(taken.payload(taken.entries[2]), "3");
    EXPECT_EQ(taken.entries[2].held_for, -1);
    // Taken whole: the next push asks for a turn again.
    EXPECT_TRUE(box.push("e", std::nullopt, "terminal", "4"));
    taken = box.take();
    ASSERT_EQ(taken.entries.size(), 1u);
    EXPECT_EQ(taken.name(taken.entries[0].held_for), "terminal");
    EXPECT_EQ(taken.dropped, 0u);

    // A run of lines is kept as its lines and the envelope around them; past the bound it goes whole, each of its
    // lines counted.
    shell::BridgeBatch lines;
    lines.add_lines("runtime_session", R"({"payload":{"line":")", R"("}})", "a\nb\nc\n");
    EXPECT_TRUE(box.push("velmora://bridge", lines));
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(box.push("velmora://bridge", lines));
    taken = box.take();
    ASSERT_EQ(taken.entries.size(), 3u);
    EXPECT_EQ(taken.dropped, 3u);
    const auto run = taken.run(taken.entries[1]);
    EXPECT_EQ(run.topic, "runtime_session");
    EXPECT_EQ(run.head, R"({"payload":{"line":")");
    EXPECT_EQ(run.tail, R"("}})");
    EXPECT_EQ(run.text, "a\nb\nc\n");
    EXPECT_EQ(run.lines, 3u);
}

TEST(DropCount, TheFirstDropIsSaidAtOnceThenOncePerIntervalAndWhatIsLeftWhenTheBacklogEnds) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::now();
    DropCount d;
    EXPECT_EQ(d.take(false, t0), 0u) << "nothing dropped, nothing said";
    d.count = 3;
    EXPECT_EQ(d.take(false, t0), 3u);
    d.count = 7;
    EXPECT_EQ(d.take(false, t0 + 1s), 0u) << "within the interval the count grows";
    d.count += 2;
    EXPECT_EQ(d.take(false, t0 + DropCount::kInterval), 9u);
    d.count = 1;
    EXPECT_EQ(d.take(true, t0 + DropCount::kInterval + 1s), 1u) << "the backlog's end says the rest";
    EXPECT_EQ(d.count, 0u);
}

}  // namespace
}  // namespace velmora::desktop
