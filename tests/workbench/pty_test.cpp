#include "workbench/pty.hpp"

#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::workbench {
namespace {

using test_support::eventually;

// The bridge events of one pty, in order.
struct PtyEvents {
    std::string data;  // every "data" payload decoded and joined
    int exits = 0;
    bool exit_last = true;  // no "data" came after an "exit"
};

PtyEvents events_of(const test_support::RecordingApp& app, const std::string& id) {
    PtyEvents ev;
    for (const auto& e : app.emitted()) {
        const auto& env = e.payload;
        if (env.value("topic", "") != "pty" || env["payload"].value("ptyId", "") != id) continue;
        if (env["action"] == "data") {
            if (ev.exits) ev.exit_last = false;
            ev.data += decode_base64_strict(env["payload"]["data"].get<std::string>()).value();
        } else if (env["action"] == "exit") {
            ++ev.exits;
        }
    }
    return ev;
}

class PtyTest : public ::testing::Test {
protected:
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    std::shared_ptr<PtyManager> manager = PtyManager::create();

    std::string spawn_sh(std::map<std::string, std::string> env = {}, std::string cwd = "") {
        auto id = manager->spawn(app, std::string("/bin/sh"), cwd, env);
        EXPECT_TRUE(id) << id.error().full();
        return id.value_or("");
    }
    bool output_has(const std::string& id, const std::string& text) {
        return eventually([&] { return events_of(*app, id).data.find(text) != std::string::npos; });
    }
    bool ended(const std::string& id) {
        return eventually([&] { return events_of(*app, id).exits == 1 && !manager->session(id); });
    }
    void TearDown() override {
        for (const auto& id : spawned_) (void)manager->kill(id);
    }
    std::vector<std::string> spawned_;
};

TEST_F(PtyTest, EchoRoundTripReachesTheBridgeAndTheTail) {
    const std::string id = spawn_sh();
    spawned_.push_back(id);
    EXPECT_TRUE(core::parse_uuid(id));
    EXPECT_EQ(id, core::format_uuid(*core::parse_uuid(id)));  // lowercase, hyphenated

    ASSERT_TRUE(pty_write(*manager, {id, encode_base64("echo round-$((40+2))\n")}));
    ASSERT_TRUE(output_has(id, "round-42"));
    EXPECT_NE(manager->snapshot_output(id).value().find("round-42"), std::string::npos);

    // A "data" payload lists data, then ptyId.
    for (const auto& e : app->emitted()) {
        if (e.payload["action"] != "data") continue;
        EXPECT_EQ(e.payload["payload"].dump().rfind("{\"data\":", 0), 0u);
        break;
    }
}

TEST_F(PtyTest, ShellSeesTermFolderAndSizeAfterResize) {
    test_support::TempDir dir;
    const std::string id = spawn_sh({}, dir.path().string());
    spawned_.push_back(id);
    ASSERT_TRUE(manager->write(id, "stty size; echo T=$TERM; pwd\n"));
    EXPECT_TRUE(output_has(id, "24 80"));
    EXPECT_TRUE(output_has(id, "T=xterm-256color"));
    EXPECT_TRUE(output_has(id, dir.path().string()));

    ASSERT_TRUE(pty_resize(*manager, {id, 40, 100}));
    ASSERT_TRUE(manager->write(id, "stty size\n"));
    EXPECT_TRUE(output_has(id, "40 100"));
}

TEST_F(PtyTest, CallerEnvironmentReplacesTerm) {
    const std::string id = spawn_sh({{"TERM", "dumb"}, {"VELMORA_PTY_T", "x1"}});
    spawned_.push_back(id);
    ASSERT_TRUE(manager->write(id, "echo T=$TERM/$VELMORA_PTY_T\n"));
    EXPECT_TRUE(output_has(id, "T=dumb/x1"));
}

TEST_F(PtyTest, KillEndsTheSessionWithOneExitEventAfterItsData) {
    const std::string id = spawn_sh();
    ASSERT_TRUE(manager->write(id, "echo before-kill\n"));
    ASSERT_TRUE(output_has(id, "before-kill"));
    ASSERT_TRUE(pty_kill(*manager, {id}));
    ASSERT_TRUE(ended(id));
    EXPECT_TRUE(events_of(*app, id).exit_last);

    for (auto r : {manager->write(id, "x"), manager->resize(id, 1, 1), manager->kill(id)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "unknown pty id: " + id);
    }
    EXPECT_FALSE(manager->snapshot_output(id));
}

TEST_F(PtyTest, ShellThatExitsOnItsOwnEndsTheSession) {
    const std::string id = spawn_sh();
    ASSERT_TRUE(manager->write(id, "exit 3\n"));
    EXPECT_TRUE(ended(id));
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

TEST_F(PtyTest, BackgroundJobThatIgnoresHangUpDoesNotKeepTheTerminalAlive) {
    const std::string id = spawn_sh();
    // With job control the job has a group of its own, and it ignores SIGHUP.
    ASSERT_TRUE(manager->write(id, "set -m; (trap '' HUP; exec sleep 1000) & echo bg:$!:\n"));
    // The typed line is echoed too; only the shell's answer has digits there.
    const std::regex printed("bg:([0-9]+):");
    std::smatch m;
    std::string out;
    ASSERT_TRUE(eventually([&] {
        out = events_of(*app, id).data;
        return std::regex_search(out, m, printed);
    }));
    const pid_t job = std::stoi(m[1].str());
    ASSERT_FALSE(process_gone(job));

    ASSERT_TRUE(manager->kill(id));
    EXPECT_TRUE(ended(id));
    EXPECT_TRUE(eventually([&] { return process_gone(job); }));
}

TEST_F(PtyTest, TailKeepsTheLast64KiB) {
    const std::string id = spawn_sh();
    spawned_.push_back(id);
    ASSERT_TRUE(manager->write(id, "head -c 70000 /dev/zero | tr '\\0' a; echo; echo tail-$((7*6))-end\n"));
    ASSERT_TRUE(output_has(id, "tail-42-end"));
    ASSERT_TRUE(eventually([&] {
        auto tail = manager->snapshot_output(id).value();
        return tail.find("tail-42-end") != std::string::npos;
    }));
    const std::string tail = manager->snapshot_output(id).value();
    EXPECT_EQ(tail.size(), kPtyTailLimit);
    EXPECT_GT(events_of(*app, id).data.size(), kPtyTailLimit);
}

TEST_F(PtyTest, WithoutAppTheTailIsStillKept) {
    auto id = manager->spawn(nullptr, std::string("/bin/sh"), "", {});
    ASSERT_TRUE(id);
    spawned_.push_back(*id);
    ASSERT_TRUE(manager->write(*id, "echo quiet-$((1+1))\n"));
    EXPECT_TRUE(eventually([&] { return manager->snapshot_output(*id).value().find("quiet-2") != std::string::npos; }));
    EXPECT_TRUE(app->emitted().empty());
}

TEST_F(PtyTest, SpawnFailuresNameTheShell) {
    struct Case {
        std::string shell, message;
    };
    for (const auto& c : std::vector<Case>{
             {"", "failed to spawn pty shell '': program not found: "},
             {"/nonexistent/shell", "failed to spawn pty shell '/nonexistent/shell': No such file or directory"},
             {"/bin/sh -l", "failed to spawn pty shell '/bin/sh -l': No such file or directory"},
         }) {
        auto r = manager->spawn(app, c.shell, "", {});
        ASSERT_FALSE(r) << c.shell;
        EXPECT_EQ(r.error().full(), c.message);
    }
    EXPECT_EQ(manager->size(), 0u);
}

TEST_F(PtyTest, DefaultShellComesFromShellVariable) {
    {
        test_support::ScopedEnv shell("SHELL", "/bin/sh");
        EXPECT_EQ(default_shell(), "/bin/sh");
        auto id = manager->spawn(app, std::nullopt, "", {});
        ASSERT_TRUE(id);
        spawned_.push_back(*id);
        ASSERT_TRUE(manager->write(*id, "echo dflt-$((2+3))\n"));
        EXPECT_TRUE(output_has(*id, "dflt-5"));
    }
    test_support::ScopedEnv empty("SHELL", "");
    EXPECT_FALSE(default_shell().empty());
}

TEST_F(PtyTest, WriteRefusesNonCanonicalBase64BeforeTheLookup) {
    struct Case {
        std::string data, fault;
    };
    for (const auto& c : std::vector<Case>{
             {"aGk", "Invalid padding"},
             {"aGk =", "Invalid symbol 32, offset 3."},
             {"aGk=\n", "Invalid symbol 10, offset 4."},
             {"aGl=", "Invalid last symbol 108, offset 2."},
             {"aGVsbG8", "Invalid padding"},
             {"a===", "Invalid input length: 1"},
             {"aG=k", "Invalid symbol 107, offset 3."},
         }) {
        auto r = pty_write(*manager, {"no-such-id", c.data});
        ASSERT_FALSE(r) << c.data;
        EXPECT_EQ(r.error().full(), "invalid base64 pty payload: " + c.fault);
    }
    auto r = pty_write(*manager, {"no-such-id", "aGk="});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "unknown pty id: no-such-id");
    EXPECT_EQ(decode_base64_strict("aGVsbG8=").value(), "hello");
    EXPECT_EQ(decode_base64_strict("").value(), "");
}

TEST_F(PtyTest, IdsAreCaseSensitive) {
    const std::string id = spawn_sh();
    spawned_.push_back(id);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = manager->write(upper, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "unknown pty id: " + upper);
}

TEST(PtyArgs, ReaderRefusesWhatThePageMustNotSend) {
    struct Case {
        std::string text;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"pty_id":"a","rows":0,"cols":65535})", true},
             {R"({"pty_id":"a","rows":70000,"cols":1})", false},
             {R"({"pty_id":"a","rows":-1,"cols":1})", false},
             {R"({"pty_id":"a","rows":1.5,"cols":1})", false},
             {R"({"pty_id":"a","cols":1})", false},
         }) {
        EXPECT_EQ(core::json::read_text<PtyResizeArgs>(c.text).has_value(), c.ok) << c.text;
    }
    auto spawn = core::json::read_text<PtySpawnArgs>(R"({"shell":null})").value();
    EXPECT_EQ(spawn.cwd, "");
    EXPECT_FALSE(spawn.shell);
    EXPECT_FALSE(core::json::read_text<PtySpawnArgs>(R"({"cwd":null})"));
    EXPECT_FALSE(core::json::read_text<PtySpawnArgs>(R"({"env":null})"));
    EXPECT_FALSE(core::json::read_text<PtySpawnArgs>(R"({"env":{"A":1}})"));
    auto wrong = core::json::read_text<PtyKillArgs>("5");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().full().find("struct PtyKillArgs"), std::string::npos);
    EXPECT_EQ(to_json(PtySpawnResult{"x"}).dump(), R"({"pty_id":"x"})");
}

}  // namespace
}  // namespace velmora::workbench
