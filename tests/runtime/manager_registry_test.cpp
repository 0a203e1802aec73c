/*
 * Runs a RuntimeManager on a temporary home and checks what it does per runtime kind: keeping
 * custom runtimes, limiting concurrent sessions and passing thread operations to adapters. A
 * custom runtime shows up in three places, the manager's list, its adapter registry and the config
 * file, and the first tests compare these after successful, refused and failed changes. The thread
 * tests register FakeThreads, which records calls as short text lines, so that both the routing
 * and the arguments can be compared. NotingSandbox leaves a mark on a command that FakeThreads
 * reads back, which shows whether a turn went through the sandbox. Sessions and configs written to
 * disk before make() are what a new manager starts from.
 */
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "adapters/custom_cli.hpp"
#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
namespace custom_config = discovery::custom_config;

// The script lands in args[1], after "-c", which is where the tests and registered_script() look
// for it. The kind may be empty or lack the "custom:" prefix, since save() settles the final kind.
discovery::CustomCliConfig custom(std::string kind, std::string name, std::string script) {
    discovery::CustomCliConfig c;
    c.kind = std::move(kind);
    c.name = std::move(name);
    c.command = "/bin/sh";
    c.args = {"-c", std::move(script)};
    return c;
}

// Keeps the list's order, so comparing the result also checks where an entry stands, not just that
// it exists.
std::vector<std::string> kinds_of(const std::vector<discovery::CustomCliConfig>& list) {
    std::vector<std::string> out;
    for (auto& c : list) out.push_back(c.kind);
    return out;
}

// Adds two views that bypass the manager's list: the config file as it stands on disk, and the
// script held by the registered adapter. Comparing them with list() shows whether a change reached
// each place.
class RegistryTest : public ManagerTest {
protected:
    std::filesystem::path file() const { return custom_config::config_file_path(base); }

    // Loads straight from the file, without asking the manager. A load error fails the test but
    // does not stop it; the caller then gets an empty list.
    std::vector<discovery::CustomCliConfig> on_disk() {
        auto l = custom_config::load_configs_now(base);
        EXPECT_TRUE(l) << l.error().full();
        return l.value_or(std::vector<discovery::CustomCliConfig>{});
    }

    // The script the registered adapter of the kind runs, or "" when none is registered.
    static std::string registered_script(RuntimeManager& m, const std::string& kind) {
        // The cast gives null for a missing adapter and also for a built-in one, so "" covers
        // both. at(1) throws if an adapter was saved with fewer than two arguments.
        auto a = std::dynamic_pointer_cast<const adapters::CustomCliAdapter>(m.adapter(kind));
        return a ? a->launch().args.at(1) : "";
    }
};

TEST_F(RegistryTest, CustomRuntimesSaveReplaceAndDelete) {
    auto m = make();
    // A kind like a built-in one becomes a custom kind; the built-in adapter stays.
    auto first = run(m->custom_runtimes().save(custom("claude", "Mine", "echo one")));
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->kind, "custom:claude");
    EXPECT_EQ(first->display_name, "Mine");
    EXPECT_TRUE(first->is_custom);
    EXPECT_TRUE(first->available);
    EXPECT_FALSE(m->adapter("claude")->is_custom());
    // With an empty kind the manager picks one itself. The test assumes nothing about its form and
    // uses the returned value from here on.
    auto second = run(m->custom_runtimes().save(custom("", "Second", "echo two")));
    ASSERT_TRUE(second);
    const std::string k2 = second->kind;

    // The same kind again replaces the entry where it stands.
    ASSERT_TRUE(run(m->custom_runtimes().save(custom("custom:claude", "Mine", "echo changed"))));
    auto list = run(m->custom_runtimes().list()).value();
    // Position matters here: removing the entry and appending it again would give k2 first and
    // "custom:claude" second.
    EXPECT_EQ(kinds_of(list), (std::vector<std::string>{"custom:claude", k2}));
    EXPECT_EQ(list[0].args[1], "echo changed");
    EXPECT_EQ(registered_script(*m, "custom:claude"), "echo changed");
    // Compares whole configs, so a field lost on the way to the file shows up even when the kinds
    // agree.
    EXPECT_EQ(on_disk(), list);

    // A saved runtime starts sessions at once.
    CreateSessionArgs a;
    a.runtime_kind = "custom:claude";
    a.workspace_path = ws();
    a.prompt = "p";
    a.close_stdin_after_prompt = true;
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    // The session may still be running when start_session returns, so the output is read after
    // finished_events() has seen the terminal event. "changed" rather than "one" proves that the
    // replaced script ran.
    EXPECT_EQ(lines_of(finished_events(*m, s->id), "stdout"), (std::vector<std::string>{"changed"}));

    // The empty command has to be refused before anything is stored: afterwards the list is the
    // same as before and no adapter exists for "custom:x".
    auto invalid = custom("x", "Broken", "");
    invalid.command.clear();
    auto bad = run(m->custom_runtimes().save(invalid));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "command must not be empty");
    EXPECT_EQ(run(m->custom_runtimes().list()).value(), list);
    EXPECT_FALSE(m->adapter("custom:x"));

    // An empty error means that the delete succeeds. "custom" lacks the colon and "Custom:claude"
    // differs in case, so neither passes the prefix check. "custom:" and "custom:none" pass it but
    // match no entry, and deleting what is not there counts as success.
    struct Case {
        std::string kind, error;
    } deletes[] = {{"claude", "kind must be a custom:* adapter"},
                   {"custom", "kind must be a custom:* adapter"},
                   {"Custom:claude", "kind must be a custom:* adapter"},
                   {"custom:", ""},
                   {"custom:none", ""}};
    // "custom:claude" is still saved at this point, so a prefix or kind match that ignored case
    // would remove it, and the file's content would differ from this copy.
    const auto before = core::read_file(file());
    for (auto& c : deletes) {
        SCOPED_TRACE(c.kind);
        auto r = run(m->custom_runtimes().remove(c.kind));
        EXPECT_EQ(r ? std::string() : r.error().full(), c.error);
        EXPECT_EQ(core::read_file(file()), before);
    }
    EXPECT_TRUE(m->adapter("claude"));

    ASSERT_TRUE(run(m->custom_runtimes().remove("custom:claude")));
    EXPECT_FALSE(m->adapter("custom:claude"));
    EXPECT_EQ(kinds_of(run(m->custom_runtimes().list()).value()), (std::vector<std::string>{k2}));
    EXPECT_EQ(on_disk(), run(m->custom_runtimes().list()).value());

    // What was saved is what the next start finds.
    auto again = make();
    // The second manager reads the same base while the first is still alive, so its list can come
    // from nowhere but the file.
    EXPECT_EQ(run(again->custom_runtimes().list()).value(), run(m->custom_runtimes().list()).value());
    EXPECT_EQ(registered_script(*again, k2), "echo two");
}

TEST_F(RegistryTest, FailedWriteLeavesListRegistryAndFileInAgreement) {
    auto m = make();
    ASSERT_TRUE(run(m->custom_runtimes().save(custom("keep", "Keep", "echo keep"))));
    const auto saved = run(m->custom_runtimes().list()).value();
    // A folder where the file should be: every write of the file fails.
    std::filesystem::remove(file());
    // The folder stays empty, which lets the plain, non-recursive remove() further down take it
    // away again.
    std::filesystem::create_directory(file());

    // Takes just the outermost line, which names the operation and the path, so the test does not
    // depend on how the underlying cause is worded.
    auto error = [](const auto& r) { return r ? std::string() : r.error().outermost(); };
    struct Case {
        std::string name;
        // The operations run in turn on one manager, so each starts from whatever the failed one
        // before it left behind.
        std::function<std::string()> op;  // the error's outermost line
    } cases[] = {
        {"new", [&] { return error(run(m->custom_runtimes().save(custom("new", "New", "echo new")))); }},
        {"replace", [&] { return error(run(m->custom_runtimes().save(custom("keep", "Keep", "echo other")))); }},
        {"delete", [&] { return error(run(m->custom_runtimes().remove("custom:keep"))); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(), "writing " + file().string());
        // Each check catches a different early change: a list updated before the write, an adapter
        // replaced or dropped although the write failed, and an adapter registered for a runtime
        // that was not saved.
        EXPECT_EQ(run(m->custom_runtimes().list()).value(), saved);
        EXPECT_EQ(registered_script(*m, "custom:keep"), "echo keep");
        EXPECT_FALSE(m->adapter("custom:new"));
    }

    // Once the file can be written again, the next save holds no trace of the failed ones.
    std::filesystem::remove(file());
    ASSERT_TRUE(run(m->custom_runtimes().save(custom("later", "Later", "echo later"))));
    // A failed change still held in memory would be written out by this save: "custom:new" would
    // appear, "custom:keep" would be gone, or its script would be "echo other".
    EXPECT_EQ(kinds_of(on_disk()), (std::vector<std::string>{"custom:keep", "custom:later"}));
    EXPECT_EQ(on_disk()[0].args[1], "echo keep");
    EXPECT_EQ(on_disk(), run(m->custom_runtimes().list()).value());
}

// A file that does not read (a hand edit with a stray comma) leaves the list empty, but the next change does
// not write over what the user had: the file is kept aside first, and until then the start-up warning and the
// list say which file and why. A file repaired by hand meanwhile is the list the change applies to.
TEST_F(RegistryTest, AnUnreadableFileIsKeptAsideBeforeAChangeWritesOverIt) {
    // The two texts differ in one character, the comma after "/bin/sh", so the repaired file
    // describes the very runtime that the broken one was meant to hold.
    const std::string broken = R"({"adapters": [{"kind": "custom:mine", "name": "Mine", "command": "/bin/sh",}]})";
    const std::string repaired = R"({"adapters": [{"kind": "custom:mine", "name": "Mine", "command": "/bin/sh"}]})";
    struct Case {
        std::string name;
        // Empty means that the file is still broken when the change is made.
        std::optional<std::string> repair;  // written while the manager runs
        bool save;                          // else a delete of "custom:mine"
        std::vector<std::string> kinds;     // in the file after the change
        bool kept_aside;
    } cases[] = {
        {"save", std::nullopt, true, {"custom:new"}, true},
        {"delete", std::nullopt, false, {}, true},
        {"save after a repair", repaired, true, {"custom:mine", "custom:new"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, including any copy kept aside, which would otherwise
        // be counted again below.
        std::filesystem::remove_all(base);
        test_support::write_text(file(), broken);
        // Must exist before make(), because the warning is logged while the manager is being
        // created.
        test_support::LogCapture logs;
        auto m = make();
        const auto warned = logs.starting_with("runtime: failed to load custom configs");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].text.find(file().string()), std::string::npos) << warned[0].text;
        EXPECT_NE(warned[0].text.find("trailing comma"), std::string::npos) << warned[0].text;
        auto listed = run(m->custom_runtimes().list());
        // The list reports the parse error instead of passing for an empty one, so a caller can
        // tell "no custom runtimes" from "could not read them".
        ASSERT_FALSE(listed);
        EXPECT_NE(listed.error().outermost().find("parsing " + file().string()), std::string::npos)
            << listed.error().outermost();
        EXPECT_NE(listed.error().outermost().find("trailing comma"), std::string::npos) << listed.error().outermost();
        // Starting up and listing leave the broken text untouched; it is the next change that
        // moves it.
        EXPECT_EQ(core::read_file(file()).value(), broken);

        // Written behind the running manager's back. The change passes only if the manager reads
        // the file again rather than relying on what it found at start.
        if (c.repair) test_support::write_text(file(), *c.repair);
        if (c.save) {
            auto saved = run(m->custom_runtimes().save(custom("new", "New", "echo new")));
            ASSERT_TRUE(saved) << saved.error().full();
        } else {
            auto deleted = run(m->custom_runtimes().remove("custom:new"));
            ASSERT_TRUE(deleted) << deleted.error().full();
        }
        // In the repaired case the save builds on the file's own entry, giving "custom:mine" and
        // then "custom:new". In the broken cases nothing could be read, so the file holds just the
        // new entry, or none after the delete.
        EXPECT_EQ(kinds_of(on_disk()), c.kinds);
        EXPECT_EQ(kinds_of(run(m->custom_runtimes().list()).value()), c.kinds);
        // The manager started without an adapter for "custom:mine". After a repair, the change
        // must also register what it found in the file, not just the runtime being saved.
        EXPECT_EQ(static_cast<bool>(m->adapter("custom:mine")), c.repair.has_value());
        auto aside = test_support::kept_aside(file());
        // A repaired file parses, so nothing would be lost by writing over it and no copy is made.
        ASSERT_EQ(aside.size(), c.kept_aside ? 1u : 0u);
        if (c.kept_aside) {
            EXPECT_EQ(core::read_file(aside[0]).value(), broken);
            EXPECT_EQ(logs.starting_with("runtime: unreadable custom runtimes file kept aside").size(), 1u);
        }
    }
}

TEST_F(RegistryTest, ConcurrencyLimitsByKind) {
    auto m = make();
    // "custom" without the colon is treated as an unknown kind, while "custom:nobody" is accepted
    // although no such runtime is registered. A limit can therefore be set before its custom
    // runtime exists.
    struct Case {
        std::string kind;
        std::string error;
    } cases[] = {{"shell", ""},
                 {"nope", "unknown runtime kind: nope"},
                 {"custom", "unknown runtime kind: custom"},
                 {"custom:", ""},
                 {"custom:nobody", ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Sets 1 for the accepted kinds; the value stored for "shell" is the one the sessions
        // below run into.
        auto r = run(m->limits().set(c.kind, 1));
        EXPECT_EQ(r ? std::string() : r.error().full(), c.error);
    }
    // 1 holds; 0 is stored too and lifts the limit.
    auto first = run(m->start_session(shell("sleep 30", ws()), nullptr));
    ASSERT_TRUE(first);
    auto refused = run(m->start_session(shell("sleep 30", ws()), nullptr));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "concurrency_limit_reached: kind=shell limit=1");
    // The refusal carries a typed reason besides its text, so callers can recognise it without
    // parsing the message.
    EXPECT_TRUE(refused.error().is(Refusal::concurrency_limit_reached));
    ASSERT_TRUE(run(m->limits().set("shell", 0)));
    // The first session is still running, so this start succeeds because the limit is lifted and
    // not because a slot came free.
    auto second = run(m->start_session(shell("sleep 30", ws()), nullptr));
    ASSERT_TRUE(second);
    run(m->shutdown_all());
    // The returned events are not needed; the call itself fails the test if the session has not
    // ended and left the live table in time.
    finished_events(*m, first->id);
    finished_events(*m, second->id);
}

// Ten message items "m0".."m9"; records what reached it.
class FakeThreads : public adapters::RuntimeAdapter, public adapters::ThreadStore, public adapters::TurnSender {
public:
    explicit FakeThreads(bool app_server) : app_server_(app_server) {}
    // The two variants have different kinds, so both can be registered with one manager and told
    // apart.
    std::string_view kind() const override { return app_server_ ? "threads" : "threads-ro"; }
    std::string_view display_name() const override { return "Threads"; }
    std::vector<std::string> capabilities() const override { return {}; }
    // Detection says unavailable and build_command fails, yet the thread tests succeed, so thread
    // operations depend on neither.
    asio::awaitable<adapters::AdapterDetection> detect() const override {
        co_return adapters::AdapterDetection::unavailable("fake");
    }
    core::Result<adapters::CommandSpec> build_command(const adapters::SessionContext&) const override {
        return core::fail("fake");
    }
    bool feeds_prompt_via_stdin() const override { return true; }
    // Hands out the adapter itself, so the pointer is good for as long as the adapter lives.
    const adapters::ThreadStore* thread_store() const override { return this; }
    // Only the app-server kind takes turns.
    const adapters::TurnSender* turn_sender() const override { return app_server_ ? this : nullptr; }

    asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const override {
        // In the notes "-" stands for a missing folder, as in "list -" against "list /w".
        note("list " + cwd.value_or("-"));
        model::ThreadInfo t;
        t.id = "t1";
        t.runtime_kind = std::string(kind());
        co_return std::vector<model::ThreadInfo>{t};
    }
    asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string id, std::optional<std::string> cwd) const override {
        note("read " + id + " " + cwd.value_or("-"));
        // Comes after the note, so a read that fails is still recorded as a call.
        if (id == "missing") co_return core::fail("thread missing not found");
        std::vector<model::ThreadItem> items;
        // Returns the full thread whatever was asked for; cutting out the window is left to the
        // manager.
        for (int i = 0; i < 10; ++i)
            items.push_back({model::ThreadItem::Message{
                "assistant", {{model::ContentPart::Type::OutputText, "m" + std::to_string(i)}}, std::nullopt}});
        co_return items;
    }
    asio::awaitable<core::Result<model::ThreadDelta>> read_thread_delta(std::string id, std::optional<std::string> cwd,
                                                                        std::optional<model::ThreadIdentity> identity,
                                                                        uint64_t from) const override {
        note("delta " + id + " " + cwd.value_or("-") + " " + (identity ? identity->fingerprint : "-") + " " +
             std::to_string(from));
        model::ThreadDelta d;
        d.thread_id = id;
        d.from_offset = from;
        d.new_offset = from + 1;
        co_return d;
    }
    // A confined turn notes the sandbox its command got.
    asio::awaitable<core::Result<void>> send_turn(std::string id, std::optional<std::string> cwd,
                                                  std::vector<model::TurnInputItem> input,
                                                  adapters::Confine confine) const override {
        // Stays empty for an unconfined turn, so its note ends right after the text.
        std::string boxed;
        if (confine) {
            core::Command cmd("tool");
            // Leaves before the note is taken, so a turn whose confinement fails does not appear
            // in calls(). The command is never run; it exists for confine to change and for its
            // environment to be read.
            if (auto r = confine(cmd); !r) co_return std::unexpected(std::move(r).error());
            for (const auto& e : cmd.environment())
                if (e.starts_with("BOX=")) boxed = " in " + e.substr(4);
        }
        note("turn " + id + " " + cwd.value_or("-") + " " + (input.empty() ? "" : input[0].text) + boxed);
        co_return core::Result<void>{};
    }

    // Returns a copy made under the lock, so a test can compare it while later calls add to the
    // original.
    std::vector<std::string> calls() const {
        std::lock_guard l(mu_);
        return calls_;
    }

private:
    void note(std::string c) const {
        std::lock_guard l(mu_);
        calls_.push_back(std::move(c));
    }
    bool app_server_;
    // Mutable because the adapter interface is const while the fake still has to record its calls.
    mutable std::mutex mu_;
    mutable std::vector<std::string> calls_;
};

// Expects messages with at least one content part; an item of another type or an empty message
// throws and fails the test.
std::vector<std::string> texts(const std::vector<model::ThreadItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(std::get<model::ThreadItem::Message>(i.value).content.at(0).text);
    return out;
}

TEST_F(RegistryTest, ReadThreadSelectsAWindowOfTheAdaptersItems) {
    auto m = make();
    m->register_adapter(std::make_shared<FakeThreads>(true));
    // "before" is an exclusive end, capped at the ten items, and "tail" counts back from it
    // without passing 0. With tail 3 and before 5 the end is 5 and the start 2, giving m2 to m4;
    // with tail 20 the start is 0. An empty window starts at its end: 10 for tail 0 alone, 4 for
    // tail 0 before 4.
    struct Case {
        std::optional<uint64_t> tail, before;
        std::vector<std::string> items;
        uint64_t start;
    } cases[] = {
        {3, std::nullopt, {"m7", "m8", "m9"}, 7},
        {3, 5, {"m2", "m3", "m4"}, 2},
        {std::nullopt, 50, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}, 0},
        {3, 50, {"m7", "m8", "m9"}, 7},
        {0, std::nullopt, {}, 10},
        {0, 4, {}, 4},
        {20, 5, {"m0", "m1", "m2", "m3", "m4"}, 0},
        {std::nullopt, 0, {}, 0},
        {std::nullopt, std::nullopt, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}, 0},
    };
    for (auto& c : cases) {
        // 999 marks an absent value in the failure message and is not passed to the manager.
        SCOPED_TRACE(::testing::Message() << "tail " << c.tail.value_or(999) << " before " << c.before.value_or(999));
        auto page = run(m->threads().read("threads", "t1", std::nullopt, c.tail, c.before));
        ASSERT_TRUE(page) << page.error().full();
        EXPECT_EQ(texts(page->items), c.items);
        // The total counts the whole thread, even when the window is empty.
        EXPECT_EQ(page->total, 10u);
        EXPECT_EQ(page->start_index, c.start);
    }
}

// Notes the profile, the session and the workspace it was asked for on the command.
class NotingSandbox : public SandboxWrapper {
public:
    core::Result<std::string> wrap(adapters::CommandSpec& cmd, const std::string& profile,
                                   const std::filesystem::path& workspace, const std::string& session_id,
                                   const std::filesystem::path&, const std::string&) override {
        // The variable travels with the command into FakeThreads::send_turn, which puts it in its
        // note. A note with this text therefore shows which profile, session and workspace the
        // turn was wrapped for.
        cmd.env("BOX", profile + " of " + session_id + " at " + workspace.string());
        return profile;
    }
};

// A turn into a thread of a folder that a session worked in under a confining profile (there or in a folder
// holding it, links resolved) goes into the newest such session's sandbox; nowhere else.
TEST_F(RegistryTest, TurnsWhereASessionRanConfinedGoIntoItsSandbox) {
    namespace fs = std::filesystem;
    const auto ws = home.path() / "ws";
    fs::create_directories(ws / "sub");
    fs::create_directories(home.path() / "ws2");
    fs::create_symlink(ws, home.path() / "link");
    // The first two sessions are confined in the same folder and differ in start time, so the
    // second must win. The two in "ws2" cover both ways of being unconfined: no profile at all and
    // the profile "none".
    const struct {
        const char* id;
        const char* folder;
        std::optional<std::string> profile;
        const char* started;
    } ran[] = {
        {"00000000-0000-4000-8000-000000000001", "ws", "linux-bwrap", "2026-01-01T00:00:00Z"},
        {"00000000-0000-4000-8000-000000000002", "ws", "linux-bwrap", "2026-02-01T00:00:00Z"},
        {"00000000-0000-4000-8000-000000000003", "ws2", std::nullopt, "2026-03-01T00:00:00Z"},
        {"00000000-0000-4000-8000-000000000004", "ws2", "none", "2026-03-01T00:00:00Z"},
    };
    for (const auto& r : ran) {
        model::Session s;
        s.id = r.id;
        s.runtime_kind = "shell";
        // The sessions are finished and known just from their stored metadata, so a folder's
        // confinement outlives the session that ran there.
        s.state = model::SessionState::Completed;
        s.workspace_path = (home.path() / r.folder).string();
        s.sandbox_profile = r.profile;
        s.started_at = r.started;
        ASSERT_TRUE(fs::create_directories(automation::session_log::sessions_root(base) / r.id));
        ASSERT_TRUE(automation::session_log::write_meta_now(base, s));
    }
    const std::vector<model::TurnInputItem> turn{{model::TurnInputItem::Type::InputText, "go"}};
    // Names the session's own workspace, also for turns sent from "sub" or through the link.
    const std::string boxed = " in linux-bwrap of 00000000-0000-4000-8000-000000000002 at " + ws.string();
    // The link is resolved for the match, but the adapter still gets the folder as the caller
    // wrote it. The home folder contains "ws" rather than lying inside it, so a turn there stays
    // unconfined, as does one with no folder.
    const struct {
        std::optional<std::string> cwd;
        std::string note;
    } cases[] = {
        {ws.string(), "turn t1 " + ws.string() + " go" + boxed},
        {(ws / "sub").string(), "turn t1 " + (ws / "sub").string() + " go" + boxed},
        {(home.path() / "link" / "sub").string(), "turn t1 " + (home.path() / "link" / "sub").string() + " go" + boxed},
        {(home.path() / "ws2").string(), "turn t1 " + (home.path() / "ws2").string() + " go"},
        {home.path().string(), "turn t1 " + home.path().string() + " go"},
        {std::nullopt, "turn t1 - go"},
    };
    {
        auto m = make({.sandbox = std::make_shared<NotingSandbox>()});
        auto threads = std::make_shared<FakeThreads>(true);
        m->register_adapter(threads);
        std::vector<std::string> want;
        for (const auto& c : cases) {
            auto sent = run(m->threads().send_turn("threads", "t1", c.cwd, turn));
            EXPECT_TRUE(sent) << sent.error().full();
            want.push_back(c.note);
        }
        // Comparing the full list also shows that each turn reached the adapter exactly once and
        // in order.
        EXPECT_EQ(threads->calls(), want);
    }
    // Without a sandbox to put it in, the confined turn is not sent at all.
    auto m = make();
    auto threads = std::make_shared<FakeThreads>(true);
    m->register_adapter(threads);
    auto refused = run(m->threads().send_turn("threads", "t1", ws.string(), turn));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "the sandbox of session 00000000-0000-4000-8000-000000000002 (profile linux-bwrap) is not available");
    // The fake records a turn after confinement has succeeded, so an empty list means that it was
    // not sent unconfined as a fallback.
    EXPECT_TRUE(threads->calls().empty());
}

TEST_F(RegistryTest, ThreadOperationsGoToTheKindsAdapter) {
    auto m = make();
    auto rw = std::make_shared<FakeThreads>(true);
    auto ro = std::make_shared<FakeThreads>(false);
    m->register_adapter(rw);
    m->register_adapter(ro);
    auto text = [](const auto& r) { return r ? std::string() : r.error().full(); };
    const std::vector<model::TurnInputItem> turn{{model::TurnInputItem::Type::InputText, "hello"}};
    // The fingerprint and the offset 7 must reach the adapter as given, which the note "delta t1
    // /w fp 7" confirms.
    const model::ThreadIdentity prev{"fp", 42};

    auto listed = run(m->threads().list("threads", std::string("/w")));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at(0).id, "t1");
    auto delta = run(m->threads().read_delta("threads", "t1", std::string("/w"), prev, 7));
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->from_offset, 7u);
    EXPECT_EQ(text(run(m->threads().send_turn("threads", "t1", std::string("/w"), turn))), "");
    // The adapter's own error comes back unchanged.
    EXPECT_EQ(text(run(m->threads().read("threads", "missing", std::nullopt, std::nullopt, std::nullopt))),
              "thread missing not found");
    EXPECT_EQ(rw->calls(), (std::vector<std::string>{"list /w", "delta t1 /w fp 7", "turn t1 /w hello",
                                                     "read missing -"}));

    // Without app-server support the adapter is not asked.
    EXPECT_EQ(text(run(m->threads().send_turn("threads-ro", "t1", std::nullopt, turn))),
              "adapter threads-ro does not support app-server send");
    // A registered adapter that takes no turns gives a different error from a kind that is not
    // registered, which the loop below checks.
    EXPECT_EQ(text(run(m->threads().send_turn("gemini", "t1", std::nullopt, turn))),
              "adapter gemini does not support app-server send");
    EXPECT_TRUE(ro->calls().empty());

    // The four operations share one error for a missing adapter. An unregistered custom kind gets
    // no leniency here, unlike when a limit is set for it.
    for (auto kind : {"nope", "custom:nobody"}) {
        SCOPED_TRACE(kind);
        const std::string err = std::string("adapter ") + kind + " not registered";
        EXPECT_EQ(text(run(m->threads().list(kind, std::nullopt))), err);
        EXPECT_EQ(text(run(m->threads().read(kind, "t", std::nullopt, std::nullopt, std::nullopt))), err);
        EXPECT_EQ(text(run(m->threads().read_delta(kind, "t", std::nullopt, std::nullopt, 0))), err);
        EXPECT_EQ(text(run(m->threads().send_turn(kind, "t", std::nullopt, turn))), err);
    }

    EXPECT_TRUE(m->threads().supports_app_server("threads"));
    EXPECT_TRUE(m->threads().supports_app_server("claude"));
    EXPECT_FALSE(m->threads().supports_app_server("gemini"));
    // An unknown kind simply answers false here, where the operations above return an error.
    EXPECT_FALSE(m->threads().supports_app_server("nope"));
}

}  // namespace
}  // namespace velmora::runtime
