/*
 * Tests the session log from both ends against real temporary folders: a writer task takes entries
 * from a channel and appends them as JSON lines, and readers turn such a file back into events,
 * page by page. The writer tests share one fixture, which starts the task on a runtime and gives
 * it entries through the sending end; destroying that end is what lets the task finish. Expected
 * text mostly comes from the model's own serialiser, so the comparisons are byte for byte. The
 * meta.json tests cover the record kept beside the log and how leftover records are reconciled on
 * loading. Readers are checked against hand-made damage and a slower reference reader.
 */
#include "automation/session_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "model/session_handle.hpp"
#include "support/start_task.hpp"
#include "support/temp_home.hpp"

namespace velmora::automation::session_log {
namespace {

namespace fs = std::filesystem;
using model::SessionEvent;
using namespace std::chrono_literals;

// Only guards against hangs.
constexpr auto kHang = 30s;

// Both ids are well-formed UUIDs, so they pass the id check; a test that uses the second one and
// sees a failure has got past that check.
constexpr const char* kId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kOther = "0a0b0c0d-0000-4000-8000-000000000001";

// The time is fixed, so two calls with the same text serialise to the same bytes and the expected
// file content can be built separately from the entry sent.
SessionEvent line_event(std::string line) { return model::Stdout{kId, std::move(line), "2026-03-01T10:00:00+00:00"}; }

// A failed read gives a marker instead of an error, so a poll that runs before the file can be
// read just sees a mismatch and tries again, and a failed expectation prints something readable.
std::string file_text(const fs::path& p) {
    auto t = core::read_file(p);
    return t ? *t : std::string("<unreadable>");
}

using test_support::write_text;

// Polls until the file holds exactly `expected`; the writer is never waited for otherwise.
bool wait_for_content(const fs::path& p, const std::string& expected) {
    // The whole content is compared, not a prefix, so surplus or duplicated bytes keep this false
    // until the time limit runs out.
    return test_support::eventually([&] { return file_text(p) == expected; }, kHang);
}

TEST(SessionPaths, ValidIdsBecomePathsOthersAreRefused) {
    const fs::path base = "/home/dev/.velmora";
    // These path functions only join names; nothing has to exist under the base folder for them to
    // succeed.
    EXPECT_EQ(sessions_root(base), base / "runtime_sessions");
    EXPECT_EQ(*session_dir(base, kId), base / "runtime_sessions" / kId);
    EXPECT_EQ(*events_path(base, kId), base / "runtime_sessions" / kId / "events.jsonl");
    EXPECT_EQ(*meta_path(base, kId), base / "runtime_sessions" / kId / "meta.json");

    // The fourth id starts with a valid UUID, so checking only a prefix would let it through, and
    // the fifth is one digit short in its last group. The absolute path matters because joining
    // one onto a base with std::filesystem drops the base altogether.
    for (std::string_view bad : {"", "..", "../../etc", "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f/../x",
                                 "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4", "not-a-uuid", "/tmp/abs"}) {
        // All three functions have to refuse the id themselves, with the same message, since
        // callers may use any one of them alone.
        for (auto path : {session_dir(base, bad), events_path(base, bad), meta_path(base, bad)}) {
            ASSERT_FALSE(path) << bad;
            EXPECT_EQ(path.error().full(), "invalid session_id: must be a UUID") << bad;
        }
    }
}

// Owns the runtime, the folder and the log path for the writer tests. The session folder is not
// created here, because making it is part of the writer's work.
class LogWriter : public ::testing::Test {
protected:
    core::Runtime rt{4};
    test_support::TempDir dir;
    // Has to be declared after the temporary folder, because its initialiser reads that folder's
    // path and members are initialised in declaration order. Tests with several cases assign it
    // anew before calling start.
    fs::path file = dir.path() / "runtime_sessions" / kId / "events.jsonl";

    // Starts the writer on the current value of file and returns a future that becomes ready when
    // the writer ends. A test that wants to watch the token keeps its own copy, which shares its
    // state with the one passed in.
    std::future<void> start(model::LogReceiver rx, core::CancellationToken terminal_written = {}) {
        return test_support::start_task(rt, run_log_writer(file, std::move(rx), std::move(terminal_written)));
    }
    // Blocks the test thread until the channel has taken or refused the entry. True means only
    // that it was queued, not that it is on disk, so tests poll the file or wait for the writer to
    // end; false means the receiving end is gone.
    bool send(const model::LogSender& tx, model::LogEntry e) { return core::block_on(rt, tx.send(std::move(e))); }
};

// The expected text is spelled out by hand here instead of coming from the serialiser, which pins
// the format itself: key order, no spaces, and one line feed after each event.
TEST_F(LogWriter, EachEventIsOneCompactLineOnDiskBeforeTheNextAndBeforeTheEnd) {
    auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
    auto done = start(std::move(rx));

    // Escapes only for the quote, the backslash and control characters; other text as UTF-8.
    const std::string first =
        R"({"type":"stdout","session_id":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","line":"say \"hi\" \\ back\nnext\tcol é\u0001",)"
        R"("at":"2026-03-01T10:00:00+00:00"})"
        "\n";
    ASSERT_TRUE(send(tx, line_event("say \"hi\" \\ back\nnext\tcol \u00e9\x01")));
    EXPECT_TRUE(wait_for_content(file, first)) << file_text(file);

    // An exit code that is not there is written as null; the key is not left out.
    const std::string second =
        R"({"type":"completed","session_id":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","exit_code":null,"at":"t"})"
        "\n";
    ASSERT_TRUE(send(tx, model::Completed{kId, std::nullopt, "t"}));
    EXPECT_TRUE(wait_for_content(file, first + second)) << file_text(file);
    // A zero wait only asks for the state of the future. A timeout here shows that even a
    // completed event does not stop the writer; the end of the channel does.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the writer runs while a sender is left";

    { auto last_sender = std::move(tx); }
    // The sender is a structured binding and would live until the end of the test, so the block
    // above moves it into a local that is destroyed at once. Without that the writer would keep
    // waiting for entries and this wait would run into its limit.
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    done.get();
    EXPECT_EQ(file_text(file), first + second);
}

// A reader of the log waits for the writer's word, not for the file: it comes once the terminal event
// is on disk, and also when the writer ends without one (or could not open its file), so nobody
// waits in vain.
TEST_F(LogWriter, SaysWhenTheTerminalEventIsOnDiskOrWhenItEnds) {
    // Both texts are built before any writer runs, so the file can be compared with exact bytes at
    // each stage below.
    const std::string line = model::to_text(line_event("work")) + "\n";
    const std::string terminal = model::to_text(SessionEvent(model::Failed{kId, "boom", "t"})) + "\n";
    {
        auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
        core::CancellationToken written;
        // The token is copied into the writer while the test keeps its own handle, through which
        // the cancellation is seen later.
        auto done = start(std::move(rx), written);
        ASSERT_TRUE(send(tx, line_event("work")));
        ASSERT_TRUE(wait_for_content(file, line));
        // The ordinary line is already known to be in the file at this point, so a token set after
        // just any write is likely to be noticed here.
        EXPECT_FALSE(written.is_cancelled()) << "no terminal event yet";
        ASSERT_TRUE(send(tx, model::Failed{kId, "boom", "t"}));
        ASSERT_TRUE(test_support::eventually([&] { return written.is_cancelled(); }, kHang));
        // Read once and without polling on purpose: as soon as the token is set, the terminal
        // event must already be in the file.
        EXPECT_EQ(file_text(file), line + terminal) << "said before the event was written";
        EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "said by the event, not by the end";
        { auto last_sender = std::move(tx); }
        ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    }
    // The writer ends with no terminal event logged (a writer that cannot open its file: below).
    fs::remove(file);
    auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
    // The first token stays cancelled, so this second run needs a fresh one for the last check to
    // mean anything.
    core::CancellationToken written;
    auto done = start(std::move(rx), written);
    ASSERT_TRUE(send(tx, line_event("work")));
    { auto last_sender = std::move(tx); }
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(file_text(file), line);
    // The log holds only an ordinary line, so here the signal can come only from the writer's
    // ending.
    EXPECT_TRUE(written.is_cancelled());
}

TEST_F(LogWriter, WithoutEventsTheFileIsEmptyAndAnOldLogIsAppendedTo) {
    {
        auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
        auto done = start(std::move(rx));
        { auto last_sender = std::move(tx); }
        ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
        // The file appears when the writer opens it, not with the first event, so a session
        // without output still leaves an empty log behind.
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(file_text(file), "");
    }
    const std::string old = model::to_text(line_event("from an earlier run")) + "\n";
    // Puts a finished line in place before the next writer opens the file; opening it with
    // truncation would lose this line and fail the comparison at the end.
    write_text(file, old);
    {
        auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
        auto done = start(std::move(rx));
        ASSERT_TRUE(send(tx, line_event("new")));
        { auto last_sender = std::move(tx); }
        ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    }
    EXPECT_EQ(file_text(file), old + model::to_text(line_event("new")) + "\n");
}

TEST_F(LogWriter, EventsQueuedWhenTheLastSenderGoesAreStillWritten) {
    auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
    std::string expected;
    // Nobody receives yet, so all 300 entries have to fit into the channel at once. try_send does
    // not wait for room, which is why its result is checked each time; a channel capacity below
    // 300 would fail here.
    for (int n = 0; n < 300; ++n) {
        ASSERT_EQ(tx.try_send(line_event(std::to_string(n))), core::TrySend::ok);
        expected += model::to_text(line_event(std::to_string(n))) + "\n";
    }
    { auto last_sender = std::move(tx); }
    // The writer starts only after the sender is gone. It must therefore empty the queue before it
    // treats the closed channel as the end.
    auto done = start(std::move(rx));
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(file_text(file), expected);
}

// One entry can carry many output lines in a single string. The file must come out exactly as if
// each line had been sent as its own stdout or stderr event.
TEST_F(LogWriter, OutputLinesAreWrittenAsTheEventsTheyStandForInOrderWithOtherEvents) {
    // Lines a read can hold: escapes, non-ASCII text, empty lines, and so many that the writer's
    // buffer is handed over in pieces within one entry.
    struct Case {
        const char* name;
        bool is_stderr;
        std::vector<std::string> lines;
    };
    std::vector<std::string> many;
    for (int n = 0; n < 20000; ++n) many.push_back(n % 3 ? "" : "line " + std::to_string(n));
    const Case cases[] = {
        {"escapes", false, {"say \"hi\" \\ back", "tab\there \u00e9 \x01\x1f end", "\r inside"}},
        {"stderr and empty lines", true, {"", "", "x", ""}},
        // A line end wherever it falls in a word of the escaping's, and an escape just before it.
        {"line ends in a word", false, {"12345678", "1234567\"", "\\", "abcdefghijklmnop", "a\tb", "1234567"}},
        {"many short lines", false, many},
    };
    for (const auto& c : cases) {
        test_support::TempDir here;
        // Each case gets its own folder and points the fixture's path at it; since the writer
        // appends, a shared file would still hold the previous case's lines.
        file = here.path() / "runtime_sessions" / kId / "events.jsonl";
        auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
        auto done = start(std::move(rx));
        model::OutputLines o{kId, c.is_stderr, "2026-03-01T10:00:00.5+00:00", ""};
        std::string expected;
        for (const auto& line : c.lines) {
            // Each line is closed by a line feed, and an empty line is just that line feed. The
            // stderr case, with lines "", "", "x" and "", becomes two line feeds, then x, then two
            // more.
            o.lines += line + "\n";
            // The batch has one time for all its lines, so every expected event repeats it.
            const SessionEvent e = c.is_stderr ? SessionEvent(model::Stderr{kId, line, o.at})
                                               : SessionEvent(model::Stdout{kId, line, o.at});
            expected += model::to_text(e) + "\n";
        }
        // Sent after the batch to show that the last of the batch's text is written before the
        // next entry, even when there are 20000 lines.
        const SessionEvent after = model::Completed{kId, 0, "t"};
        expected += model::to_text(after) + "\n";
        ASSERT_TRUE(send(tx, std::move(o))) << c.name;
        ASSERT_TRUE(send(tx, after)) << c.name;
        { auto last_sender = std::move(tx); }
        ASSERT_EQ(done.wait_for(kHang), std::future_status::ready) << c.name;
        EXPECT_EQ(file_text(file), expected) << c.name;
    }
}

// A write the file system refuses halfway (a full disk; here the process's file size limit) loses
// nothing: what it could not hand over is written first once writes go through again, and none of it
// reaches the file of another session that the same writer thread serves meanwhile.
TEST_F(LogWriter, WhatAFailedWriteLeftIsWrittenFirstOnceWritesGoThroughAgain) {
    // Changes the file size limit and the signal handling of the whole process, so the destructor
    // puts both back, also when a failed assertion leaves the test early.
    struct Limit {
        rlimit before{};
        void (*sigxfsz)(int) = nullptr;
        Limit() {
            ::getrlimit(RLIMIT_FSIZE, &before);
            // The default action of this signal is to end the process, which would take the whole
            // test program down.
            sigxfsz = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        }
        // Only the soft limit is changed. The hard limit keeps its old value, so an ordinary
        // process may raise the soft one again later.
        void set(rlim_t bytes) const {
            rlimit l = before;
            l.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &l);
        }
        ~Limit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, sigxfsz);
        }
    } limit;
    test_support::LogCapture log;
    auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
    auto done = start(std::move(rx));
    // With 400 letters plus the keys around them the serialised event is well over 300 bytes, so
    // the limit set below cuts through the middle of it.
    const SessionEvent first = line_event(std::string(400, 'a'));
    const SessionEvent second = line_event("after");
    const std::string first_text = model::to_text(first) + "\n";

    limit.set(300);
    ASSERT_TRUE(send(tx, first));
    // The logged failure is the sign that the writer has met the limit; checking the file earlier
    // could catch it before the write.
    ASSERT_TRUE(test_support::eventually([&] { return !log.starting_with("log: write failed").empty(); }, kHang));
    // The part that fitted stays in the file: bytes 0 to 299 are there, and the writer has to hold
    // the rest.
    EXPECT_EQ(file_text(file), first_text.substr(0, 300));

    // Other sessions, their writers on the same threads, write whole files of their own.
    for (int n = 0; n < 8; ++n) {
        // The lowered limit is still in force, but these logs are a single line of about 120 bytes
        // each, so they fit. Any bytes left over from the blocked session would show up in the
        // exact comparison.
        test_support::TempDir here;
        const fs::path other = here.path() / "events.jsonl";
        auto [otx, orx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
        auto other_done = test_support::start_task(rt, run_log_writer(other, std::move(orx)));
        ASSERT_TRUE(send(otx, line_event("other")));
        { auto last_sender = std::move(otx); }
        ASSERT_EQ(other_done.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(file_text(other), model::to_text(line_event("other")) + "\n") << n;
    }

    // Raising the limit alone sends nothing through the channel; the next event gives the writer
    // something new to write, and the held rest has to go out ahead of it.
    limit.set(limit.before.rlim_cur);
    ASSERT_TRUE(send(tx, second));
    { auto last_sender = std::move(tx); }
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    // The first event has to be whole again: a rest that was dropped would leave a gap after byte
    // 300, and a retry from its start would repeat the first 300 bytes.
    EXPECT_EQ(file_text(file), first_text + model::to_text(second) + "\n");
}

TEST_F(LogWriter, AFolderOrFileThatCannotBeMadeEndsTheWriterAndClosesTheChannel) {
    // Each case blocks a different step, so the expected message and the path named in it differ
    // too.
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> arrange;
        const char* message;
        std::function<fs::path(const fs::path& file)> logged_path;
    };
    // In the first case a plain file takes the place of runtime_sessions, so the session folder
    // cannot be created beneath it. In the second the session folder exists but events.jsonl is
    // itself a folder, so only the opening fails.
    const Case cases[] = {
        {"folder blocked by a file", [](const fs::path& f) { write_text(f.parent_path().parent_path(), "x"); },
         "log: mkdir failed", [](const fs::path& f) { return f.parent_path(); }},
        {"file is a folder", [](const fs::path& f) { fs::create_directories(f); }, "log: open failed",
         [](const fs::path& f) { return f; }},
    };
    for (const auto& c : cases) {
        test_support::TempDir here;
        file = here.path() / "runtime_sessions" / kId / "events.jsonl";
        // The obstacle has to be there before the writer starts, as it makes the folder and opens
        // the file without waiting for an entry.
        c.arrange(file);
        test_support::LogCapture log;
        auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
        core::CancellationToken written;
        auto done = start(std::move(rx), written);
        // The sender is still alive here, so the writer ended by itself and not because the
        // channel was closed from the other side.
        ASSERT_EQ(done.wait_for(kHang), std::future_status::ready) << c.name;
        // A refused send returns at once, so a session whose log cannot be written does not block
        // on a channel that nobody empties.
        EXPECT_FALSE(send(tx, line_event("lost"))) << c.name << ": every later send fails";
        EXPECT_TRUE(written.is_cancelled()) << c.name << ": nobody waits for its terminal event in vain";

        auto logged = log.starting_with(c.message);
        // Exactly one message is expected, even though another entry was offered after the
        // failure.
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_EQ(logged[0].level, spdlog::level::err) << c.name;
        EXPECT_THAT(logged[0].text, ::testing::HasSubstr("path=" + c.logged_path(file).string())) << c.name;
        EXPECT_THAT(logged[0].text, ::testing::HasSubstr("error=")) << c.name;
    }
}

// ---- meta.json ----

model::Session small_session(std::string id) {
    // A running session with neither an end time nor a task id, which is just what loading treats
    // as an orphan. Tests change single fields from here to get the other kinds.
    model::Session s;
    s.id = std::move(id);
    s.runtime_kind = "shell";
    s.state = model::SessionState::Running;
    s.workspace_path = "/w";
    s.prompt = "p";
    s.log_path = "/l";
    s.started_at = "2026-03-01T10:00:00+00:00";
    return s;
}

TEST(WriteMeta, WritesThePrettyRecordIntoTheSessionFolder) {
    core::Runtime rt{2};
    test_support::TempDir dir;
    // The folder is made by the test because write_meta does not create it, as the last part of
    // this test shows.
    fs::create_directories(dir.path() / "runtime_sessions" / kId);
    model::Session s = small_session(kId);
    auto pending = write_meta(dir.path(), s);
    s.prompt = "changed after the call";  // the record was taken when write_meta was called
    auto written = core::block_on(rt, std::move(pending));
    ASSERT_TRUE(written) << written.error().full();
    // The expected record is built afresh with the prompt "p", so reading the caller's object only
    // when the task runs would show the changed prompt.
    EXPECT_EQ(file_text(dir.path() / "runtime_sessions" / kId / "meta.json"), model::to_pretty(small_session(kId)));

    // The id of the record becomes a folder name, so it goes through the same UUID check as the
    // path functions before anything is written.
    auto bad = core::block_on(rt, write_meta(dir.path(), small_session("../../escape")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "invalid session_id: must be a UUID");

    // A deleted folder is not recreated.
    auto gone = core::block_on(rt, write_meta(dir.path(), small_session(kOther)));
    // This id is valid, so the failure comes from the missing folder. Creating the folder on
    // demand would bring a deleted session back.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().outermost(), "writing " + (dir.path() / "runtime_sessions" / kOther / "meta.json").string());
    EXPECT_FALSE(fs::exists(dir.path() / "runtime_sessions" / kOther));
}

TEST(LoadPersistedSessions, OrphansAreFailedAndRewrittenCloudTasksAndDamagedFilesLeftAlone) {
    core::Runtime rt{2};
    test_support::TempDir dir;
    const fs::path root = dir.path() / "runtime_sessions";
    const std::string orphan_id = kId;
    const std::string task_id = kOther;
    const std::string done_id = "11111111-2222-4333-8444-555555555555";

    write_text(root / orphan_id / "meta.json", model::to_pretty(small_session(orphan_id)));
    // Differs from the orphan only by its task id, and that alone keeps it running after loading.
    model::Session task = small_session(task_id);
    task.task_id = task_id;
    const std::string task_text = model::to_pretty(task);
    write_text(root / task_id / "meta.json", task_text);
    model::Session finished = small_session(done_id);
    finished.state = model::SessionState::Completed;
    finished.ended_at = "2026-03-01T11:00:00+00:00";
    const std::string finished_text = model::to_pretty(finished);
    write_text(root / done_id / "meta.json", finished_text);
    // This is well-formed JSON that lacks most of the record's fields, so it is the conversion to
    // a session that fails and not the JSON syntax.
    const std::string corrupt = R"({"id":")" + std::string(kId) + R"(","state":"running"})";
    write_text(root / "corrupt" / "meta.json", corrupt);

    test_support::LogCapture log;
    auto sessions = core::block_on(rt, load_persisted_sessions(dir.path()));
    // Four folders were written and three sessions come back: the damaged one is left out with a
    // warning and does not make the whole load fail.
    ASSERT_EQ(sessions.size(), 3u);

    auto find = [&](const std::string& id) {
        return *std::find_if(sessions.begin(), sessions.end(), [&](auto& s) { return s.id == id; });
    };
    const model::Session orphan = find(orphan_id);
    EXPECT_EQ(orphan.state, model::SessionState::Failed);
    ASSERT_TRUE(orphan.ended_at);
    // The file must match the returned record, end time included, so a second load would find a
    // failed session and not another orphan.
    EXPECT_EQ(file_text(root / orphan_id / "meta.json"), model::to_pretty(orphan)) << "rewritten at once";
    EXPECT_EQ(find(task_id).state, model::SessionState::Running);
    // Compared with the text as first written, so even a rewrite that changed only the formatting
    // would be noticed.
    EXPECT_EQ(file_text(root / task_id / "meta.json"), task_text);
    EXPECT_EQ(find(done_id), finished);
    EXPECT_EQ(file_text(root / done_id / "meta.json"), finished_text);
    EXPECT_EQ(file_text(root / "corrupt" / "meta.json"), corrupt);

    EXPECT_EQ(log.starting_with("session meta parse failed").size(), 1u);
    auto marked = log.starting_with("reconcile: marked orphaned standalone session failed (app restarted)");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_THAT(marked[0].text, ::testing::HasSubstr("session_id=" + orphan_id));
}

// ---- Reading the log back ----

std::string line_of(const std::string& text) { return model::to_text(line_event(text)) + "\n"; }

// One page request and its result. An empty offset means from the first line, and an empty limit
// means no upper bound, which differs from a limit of 0.
struct PageCase {
    std::optional<size_t> offset;
    std::optional<size_t> limit;
    std::vector<std::string> lines;  // the `line` of each event returned
};

TEST(ReadEvents, OffsetCountsFileLinesLimitCountsEvents) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "events.jsonl";
    write_text(file, line_of("A") + line_of("B") + line_of("C") + line_of("D"));

    // With lines A to D, offset 2 and limit 1 give C, and offset 3 with limit 5 gives just D. An
    // offset of 4 or 10 is at or past the end and gives an empty page, not an error.
    const PageCase cases[] = {
        {{}, {}, {"A", "B", "C", "D"}}, {2, 1, {"C"}},          {10, {}, {}},        {{}, 0, {}},
        {1, {}, {"B", "C", "D"}},       {{}, 2, {"A", "B"}},    {3, 5, {"D"}},       {4, {}, {}},
    };
    for (const auto& c : cases) {
        auto got = read_events_file(file, c.offset, c.limit);
        ASSERT_TRUE(got) << got.error().full();
        std::vector<std::string> lines;
        for (const auto& e : *got) lines.push_back(std::get<model::Stdout>(e).line);
        EXPECT_EQ(lines, c.lines) << "offset " << c.offset.value_or(0) << " limit "
                                  << (c.limit ? std::to_string(*c.limit) : "none");
    }
}

TEST(ReadEvents, BadLinesAreSkippedWithAWarningAndStillCountedByTheOffset) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "events.jsonl";
    // A blank line, an unknown kind, a torn line, CRLF line ends and no final line feed.
    write_text(file, line_of("A") + "\n" + R"({"type":"nope","session_id":"x","at":"t"})" + "\n" +
                         R"({"type":"stdout","session_id":")" + "\n" + model::to_text(line_event("B")) + "\r\n" +
                         model::to_text(line_event("C")));

    test_support::LogCapture log;
    auto all = read_events_file(file, std::nullopt, std::nullopt);
    ASSERT_TRUE(all) << all.error().full();
    // The file has six lines, of which A, B and C are events; C counts although no line feed
    // follows it.
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ(std::get<model::Stdout>((*all)[1]).line, "B") << "the carriage return is not part of the line";
    EXPECT_EQ(std::get<model::Stdout>((*all)[2]).line, "C");
    const auto warned = log.starting_with("log: skipping malformed event line");
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
    // Warnings come in file order, so index 0 belongs to the blank line and index 1 to the unknown
    // kind.
    EXPECT_THAT(warned[1].text, ::testing::HasSubstr("unknown variant `nope`"));

    auto page = read_events_file(file, 4, 1);  // lines 0..3 are A and the three bad ones
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(std::get<model::Stdout>((*page)[0]).line, "B");
}

TEST(ReadEvents, NoFileIsAnEmptyLogAndALineThatIsNotUtf8IsSkipped) {
    core::Runtime rt{2};
    test_support::TempDir dir;
    // Not even the session folder exists yet, and this still counts as a session without events.
    auto none = core::block_on(rt, read_events(dir.path(), kId));
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_TRUE(none->empty());

    // A crash can tear the last line inside a character; the events before and after stay readable.
    const fs::path file = *events_path(dir.path(), kId);
    // The lines are A, B, one with two bytes that cannot occur in UTF-8, C, and a last one cut
    // after two bytes of a three-byte character.
    write_text(file, line_of("A") + line_of("B") + "{\"type\":\"stdout\",\"line\":\"\xff\xfe\"}\n" + line_of("C") +
                         "{\"type\":\"stdout\",\"line\":\"\xe2\x82");
    auto whole = core::block_on(rt, read_events(dir.path(), kId));
    ASSERT_TRUE(whole) << whole.error().full();
    ASSERT_EQ(whole->size(), 3u);
    EXPECT_EQ(std::get<model::Stdout>((*whole)[2]).line, "C");
    // The offset lands on the bad line, which is passed over without using up the limit, so the
    // one event returned is C from the line after it.
    auto page = core::block_on(rt, read_events(dir.path(), kId, 2, 1));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(std::get<model::Stdout>((*page)[0]).line, "C") << "the bad line still counts for the offset";

    auto bad_id = core::block_on(rt, read_events(dir.path(), "../x"));
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().full(), "invalid session_id: must be a UUID");
}

// ---- Output lines read directly, every other line as before ----

// How every line was read before the writer's output lines were read directly.
core::Result<SessionEvent> general_read(std::string_view line) {
    // The encoding is checked before the JSON is looked at, so a line with invalid bytes gives
    // this message whatever else is wrong with it. The direct reader has to report the same text.
    if (!core::is_valid_utf8(line)) return core::fail("line is not valid UTF-8");
    return model::read_event(line);
}

struct LineCase {
    std::string what;
    std::string line;  // without its line end
};

// The writer's output lines, the same with every kind of fault or foreign change, and other kinds.
std::vector<LineCase> line_cases() {
    const std::string at = "2026-03-01T10:00:00+00:00";
    // Head and tail keep the writer's exact key order and spacing, so a case built from them
    // differs from a real output line only in the text between them.
    const std::string head = std::string(R"({"type":"stdout","session_id":")") + kId + R"(","line":")";
    const std::string tail = R"(","at":")" + at + R"("})";
    // The text is inserted as it stands, without escaping, so cases can contain escapes the writer
    // would not produce or bytes it would have escaped.
    const auto out = [&](std::string_view escaped) { return head + std::string(escaped) + tail; };
    // What the writer makes of the lines of one read, each in turn.
    const auto written = [&](bool is_stderr, std::string lines) {
        const auto text = model::line_event_text({kId, is_stderr, at, {}});
        std::string all;
        // Each call appends one finished event and returns how much of the input it used, which is
        // then cut off the front. The input must not be empty, since the line below removes one
        // character from the result.
        for (std::string_view rest = lines; !rest.empty();) rest.remove_prefix(model::append_line_text(all, text, rest));
        return all.substr(0, all.size() - 1);  // one line, its "\n" off
    };
    std::string every_byte;
    // Takes 0x01 to 0x7f without the line feed, 126 characters in all; a line feed would split the
    // text into two events.
    for (int c = 1; c < 0x80; ++c)
        if (c != '\n') every_byte += static_cast<char>(c);
    // Adds one character each of two, three and four UTF-8 bytes.
    every_byte += "h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80";
    const std::string full = out("cargo build");
    // The list mixes lines in the writer's exact form, valid JSON in another shape, and lines that
    // are torn or invalid. It does not say which should be accepted, because the tests take that
    // from the general reader. Cutting 20 characters off the full line, for instance, leaves it
    // ending inside the time, after "2026-03".
    return {
        {"a plain line", out("   Compiling core v0.1.5 (/home/dev/src) \"ok\"")},
        {"an empty line", out("")},
        {"every ASCII byte and some wider characters, as written", written(false, every_byte + "\n")},
        {"stderr, as written", written(true, "error[E0308]: mismatched types\tat \"src\\main.rs\"\n")},
        {"the replacement of invalid UTF-8, as written",
         model::to_text(model::Stdout{kId, "bad \xff\xfe end", at})},
        {"a very long line with escapes", out(std::string(1 << 20, 'x') + R"(\"\\\t)" + std::string(100, 'y'))},
        {"quotes and backslashes", out(R"(say \"hi\" to C:\\dir\\)")},
        {"every short escape", out(R"(\/\"\\\b\f\n\r\t)")},
        {"control characters escaped", out(R"(\u0000\u0001\u001f\u007f)")},
        {"\\u escapes in either case", out(R"(\u00e9\u20AC\uFFFD\u0041)")},
        {"a surrogate pair", out(R"(\ud83d\ude00)")},
        {"a lone leading surrogate", out(R"(\ud83dx)")},
        {"a lone trailing surrogate", out(R"(\ude00)")},
        {"an unknown escape", out(R"(\x41)")},
        {"a short \\u escape", out(R"(\u12)")},
        {"a bad hex digit", out(R"(\u12g4)")},
        {"a raw tab", out("a\tb")},
        {"a raw control character", out("a\x01")},
        {"raw invalid UTF-8", out("bad \xff")},
        {"a character torn at the end", head + "\xe2\x82"},
        {"a backslash at the end", head + "\\"},
        {"torn after the line", full.substr(0, full.size() - 20)},
        {"torn before the last brace", full.substr(0, full.size() - 1)},
        {"only the head", head},
        {"a carriage return left over", full + "\r"},
        {"white space after", full + " "},
        {"something after", full + "x"},
        {"white space inside", R"({"type": "stdout", "session_id": "a", "line": "x", "at": "t"})"},
        {"foreign key order", R"({"session_id":"a","type":"stdout","line":"x","at":"t"})"},
        {"the time before the line", R"({"type":"stdout","session_id":"a","at":"t","line":"x"})"},
        {"an extra key", R"({"type":"stdout","session_id":"a","line":"x","at":"t","extra":1})"},
        {"an extra key inside", R"({"type":"stdout","session_id":"a","extra":1,"line":"x","at":"t"})"},
        {"a repeated key", R"({"type":"stdout","session_id":"a","line":"x","at":"t","at":"u"})"},
        {"a missing key", R"({"type":"stdout","session_id":"a","line":"x"})"},
        {"a number for the line", R"({"type":"stdout","session_id":"a","line":5,"at":"t"})"},
        {"null for the session", R"({"type":"stderr","session_id":null,"line":"x","at":"t"})"},
        {"an unknown kind that starts the same", R"({"type":"stdoutx","session_id":"a","line":"x","at":"t"})"},
        {"the array form", R"(["stdout","a","x","t"])"},
        {"another kind", model::to_text(model::Completed{kId, 0, at})},
        {"a tool call", model::to_text(model::ToolCall{kId, "edit", nlohmann::json{{"line", "x"}}, at})},
        {"an empty line of the file", ""},
        {"not JSON", "stdout: x"},
    };
}

TEST(ReadEvents, EveryLineReadsAsTheGeneralReaderReadsIt) {
    for (const auto& c : line_cases()) {
        // The direct reader is free to take a shortcut, but the outcome must not show it: the same
        // lines accepted, equal events, and the same error text for the rest.
        const auto fast = read_event_line(c.line);
        const auto general = general_read(c.line);
        // When the two disagree, the message takes the error from the one that failed, as the
        // other holds an event and no error.
        ASSERT_EQ(fast.has_value(), general.has_value())
            << c.what << ": " << (fast ? general.error().full() : fast.error().full());
        if (fast) EXPECT_TRUE(*fast == *general) << c.what;
        else EXPECT_EQ(fast.error().full(), general.error().full()) << c.what;
    }
}

TEST(ReadEvents, ALogOfEveryKindOfLineReadsAsTheGeneralReaderReadsItPageByPage) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "events.jsonl";
    const auto cases = line_cases();
    std::string text;
    // Some lines end in CRLF; one that ends in a carriage return of its own must, to stay as it is.
    for (size_t k = 0; k < cases.size(); ++k)
        text += cases[k].line + (k % 3 == 0 || cases[k].line.ends_with('\r') ? "\r\n" : "\n");
    // A crash can leave the last line without its end, and torn.
    const std::string last = model::to_text(line_event("the last"));
    // The last three characters are the final digit of the time, the quote and the brace, so this
    // line is broken JSON and has no line end either.
    text += last.substr(0, last.size() - 3);
    write_text(file, text);
    // Mirrors the lines of the file one to one, bad and empty ones included, so an index here is
    // the same number the offset counts. This holds because no case contains a raw line feed.
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    lines.push_back(last.substr(0, last.size() - 3));

    // The last offsets sit on the edges: the torn final line, just past the end, and well beyond
    // it. With the limits below this makes 35 pages.
    const std::optional<size_t> offsets[] = {{}, 0, 1, 7, lines.size() - 1, lines.size(), lines.size() + 3};
    const std::optional<size_t> limits[] = {{}, 0, 1, 5, 1000};
    for (const auto offset : offsets) {
        for (const auto limit : limits) {
            std::vector<SessionEvent> expected;
            // A plain model of paging: it starts at the offset, skips lines that do not parse
            // without counting them, and stops once enough events are found. A limit of 0 stops it
            // before the first line.
            for (size_t k = offset.value_or(0); k < lines.size() && (!limit || expected.size() < *limit); ++k)
                if (auto e = general_read(lines[k])) expected.push_back(std::move(*e));
            auto got = read_events_file(file, offset, limit);
            ASSERT_TRUE(got) << got.error().full();
            const std::string page =
                "offset " + std::to_string(offset.value_or(0)) + " limit " + (limit ? std::to_string(*limit) : "none");
            ASSERT_EQ(got->size(), expected.size()) << page;
            for (size_t k = 0; k < expected.size(); ++k)
                EXPECT_TRUE((*got)[k] == expected[k]) << page << ", event " << k;
        }
    }
}

TEST(ReadEvents, WhatTheWriterWritesReadsBack) {
    core::Runtime rt{4};
    test_support::TempDir dir;
    // These are kinds other than output lines, with a quote and a line feed in the prompt and
    // nested JSON in the tool call. The keys z and a may come back in another order, which does
    // not affect equality.
    const std::vector<SessionEvent> events = {
        model::SessionStarted{kId, "", "claude", "/w", "do \"it\"\n", "t1"},
        model::ToolCall{kId, "edit", nlohmann::json{{"z", 1}, {"a", {true, nullptr}}}, "t2"},
        model::PrCreated{kId, "https://example.test/pull/7", 7, "t3"},
        model::Failed{kId, "exited with code Some(2)", "t4"},
    };
    auto [tx, rx] = core::make_channel<model::LogEntry>(model::kLogCapacity);
    auto done = test_support::start_task(rt, run_log_writer(*events_path(dir.path(), kId), std::move(rx)));
    for (const auto& e : events) ASSERT_TRUE(core::block_on(rt, tx.send(e)));
    { auto last_sender = std::move(tx); }
    // The events are read only after the writer has ended, so all of them are on disk and no
    // polling is needed.
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);

    auto back = core::block_on(rt, read_events(dir.path(), kId));
    ASSERT_TRUE(back) << back.error().full();
    // Compares the order as well as the content of the events.
    EXPECT_EQ(*back, events);
}

}  // namespace
}  // namespace velmora::automation::session_log
