/*
 * Drives PtyManager with real shells and checks what reaches the app as events, what the snapshot
 * tail keeps and how a session ends. Output arrives asynchronously, so most tests spawn a shell,
 * write commands as if typed, then poll the recorded events or the tail until a marker shows up.
 * The fixture kills the sessions that a test has listed for it. One test runs in a private pid
 * namespace, where it can choose the next process id. The last tests need no shell: they check the
 * text of the data event and the reading of the page's arguments.
 */
#include "workbench/pty.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/process_table.hpp"
#include "shell/bridge.hpp"
#include "support/deaf_terminal.hpp"
#include "support/eventually.hpp"
#include "support/pty_events.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::workbench {
namespace {

using test_support::eventually;
using test_support::events_of;

// Each test gets a fresh instance, and so its own manager and recorder. A test that leaves its
// session running puts the id in spawned_; one that sees the session end itself need not.
class PtyTest : public ::testing::Test {
protected:
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    std::shared_ptr<PtyManager> manager = PtyManager::create();

    // The assertion macros that stop a test cannot be used in a function that returns a value, so
    // a failed spawn is recorded as a failure and the fallback id is handed back. The error text
    // is read only when the spawn failed.
    std::string spawn_sh(std::map<std::string, std::string> env = {}, std::string cwd = "") {
        auto id = manager->spawn(app, std::string("/bin/sh"), cwd, env);
        EXPECT_TRUE(id) << id.error().full();
        return id.value_or("");
    }
    // Searches everything collected for the id so far, not just what is new. A marker must
    // therefore be unique to the step it is to prove, or earlier output will satisfy the wait.
    bool output_has(const std::string& id, const std::string& text) {
        return eventually([&] { return events_of(*app, id).data.find(text) != std::string::npos; });
    }
    // Both conditions must hold in the same poll: exactly one exit event recorded and the session
    // dropped by the manager. The event alone would not show that the id is free of its session.
    bool ended(const std::string& id) {
        return eventually([&] { return events_of(*app, id).exits == 1 && !manager->session(id); });
    }
    void TearDown() override {
        // The result is dropped on purpose: a session that has ended already answers with an
        // error, which is no failure at this point.
        for (const auto& id : spawned_) (void)manager->kill(id);
    }
    std::vector<std::string> spawned_;
};

TEST_F(PtyTest, EchoRoundTripReachesTheBridgeAndTheTail) {
    const std::string id = spawn_sh();
    spawned_.push_back(id);
    EXPECT_TRUE(core::parse_uuid(id));
    EXPECT_EQ(id, core::format_uuid(*core::parse_uuid(id)));  // lowercase, hyphenated

    // The terminal echoes the typed line, so a plain word would be found even if the shell never
    // ran it. The typed text holds $((40+2)) and only the shell turns that into 42, so round-42
    // proves execution. Other tests use the same trick. pty_write takes base64, while
    // manager->write takes the raw bytes.
    ASSERT_TRUE(pty_write(*manager, {id, encode_base64("echo round-$((40+2))\n")}));
    ASSERT_TRUE(output_has(id, "round-42"));
    EXPECT_NE(manager->snapshot_output(id).value().find("round-42"), std::string::npos);

    // A "data" payload lists data, then ptyId.
    for (const auto& e : app->emitted()) {
        if (e.payload["action"] != "data") continue;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // It looks at the serialized text because key order is what matters; the first data event
        // is enough.
        EXPECT_EQ(e.payload["payload"].dump().rfind("{\"data\":", 0), 0u);
        break;
    }
}

TEST_F(PtyTest, ShellSeesTermFolderAndSizeAfterResize) {
    test_support::TempDir dir;
    const std::string id = spawn_sh({}, dir.path().string());
    spawned_.push_back(id);
    // Opening /dev/tty works only for a process with a controlling terminal, and && lets the echo
    // run only if that worked. So ctty-9 proves that the shell owns the terminal, beyond merely
    // having it as its streams.
    ASSERT_TRUE(manager->write(id, "stty size; echo T=$TERM; pwd; : </dev/tty && echo ctty-$((3*3))\n"));
    EXPECT_TRUE(output_has(id, "24 80"));
    EXPECT_TRUE(output_has(id, "ctty-9"));
    EXPECT_TRUE(output_has(id, "T=xterm-256color"));
    EXPECT_TRUE(output_has(id, dir.path().string()));

    // Rows come before columns, here and in what stty prints: 40 and 100 must read back as "40
    // 100", not swapped.
    ASSERT_TRUE(pty_resize(*manager, {id, 40, 100}));
    ASSERT_TRUE(manager->write(id, "stty size\n"));
    EXPECT_TRUE(output_has(id, "40 100"));
}

TEST_F(PtyTest, CallerEnvironmentReplacesTerm) {
    // The same name in the caller's map wins over the xterm-256color that a shell gets by default,
    // and a new name is added beside it.
    const std::string id = spawn_sh({{"TERM", "dumb"}, {"VELMORA_PTY_T", "x1"}});
    spawned_.push_back(id);
    ASSERT_TRUE(manager->write(id, "echo T=$TERM/$VELMORA_PTY_T\n"));
    EXPECT_TRUE(output_has(id, "T=dumb/x1"));
}

TEST_F(PtyTest, KillEndsTheSessionWithOneExitEventAfterItsData) {
    const std::string id = spawn_sh();
    ASSERT_TRUE(manager->write(id, "echo before-kill\n"));
    // Some data must be recorded before the kill, or the order check below would have nothing to
    // compare. The echo of the typed line is enough for that.
    ASSERT_TRUE(output_has(id, "before-kill"));
    ASSERT_TRUE(pty_kill(*manager, {id}));
    ASSERT_TRUE(ended(id));
    EXPECT_TRUE(events_of(*app, id).exit_last);

    // Once the session has ended, its id is as unknown as one that was never given out, and write,
    // resize and kill all answer with the same text.
    for (auto r : {manager->write(id, "x"), manager->resize(id, 1, 1), manager->kill(id)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "unknown pty id: " + id);
    }
    EXPECT_FALSE(manager->snapshot_output(id));
}

TEST_F(PtyTest, ShellThatExitsOnItsOwnEndsTheSession) {
    const std::string id = spawn_sh();
    // No kill is involved: the manager has to notice the shell's own exit, report it once and drop
    // the session. The status 3 itself is not checked.
    ASSERT_TRUE(manager->write(id, "exit 3\n"));
    EXPECT_TRUE(ended(id));
}

// Signal 0 delivers nothing and only asks whether the id exists. A finished process that its
// parent has not reaped still answers, so the process table decides: state Z counts as gone, and
// so does an entry that vanished between the two calls.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto e = core::process_entry(pid);
    return !e || e->state == 'Z';
}

TEST_F(PtyTest, BackgroundJobThatIgnoresHangUpDoesNotKeepTheTerminalAlive) {
    const std::string id = spawn_sh();
    // With job control the job has a group of its own, and it ignores SIGHUP.
    ASSERT_TRUE(manager->write(id, "set -m; (trap '' HUP; exec sleep 1000) & echo bg:$!:\n"));
    // The typed line is echoed too; only the shell's answer has digits there.
    const std::regex printed("bg:([0-9]+):");
    std::smatch m;
    // The match keeps iterators into this string, so it lives outside the lambda and must not
    // change after the match. Polling stops at the first success, which leaves it untouched while
    // m[1] is read.
    std::string out;
    ASSERT_TRUE(eventually([&] {
        out = events_of(*app, id).data;
        return std::regex_search(out, m, printed);
    }));
    const pid_t job = std::stoi(m[1].str());
    // Without this check, a job that died early would make the final wait succeed for the wrong
    // reason.
    ASSERT_FALSE(process_gone(job));

    ASSERT_TRUE(manager->kill(id));
    // Both waits matter: the session must end although the job sits in another process group and
    // ignores the hang-up, and the job itself must not live on.
    EXPECT_TRUE(ended(id));
    EXPECT_TRUE(eventually([&] { return process_gone(job); }));
}

// What a process inherited beyond its standard streams that is a terminal.
std::vector<std::string> inherited_terminals(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a process directory that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // The standard streams may rightly be a terminal when the tests are run from one, so they
        // say nothing about a leak.
        if (std::stoi(e.path().filename().string()) <= 2) continue;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // /dev/ptmx is the controlling side of a pseudo-terminal, /dev/pts/N the side a shell runs
        // on. Either one in an unrelated program is a leak.
        if (target == "/dev/ptmx" || target.starts_with("/dev/pts/")) out.push_back(target);
    }
    return out;
}

TEST_F(PtyTest, TerminalDescriptorsAreCloseOnExecFromTheStart) {
    // Another thread starts programs the plain way (no descriptor closed for them) while terminals open.
    std::atomic<bool> done{false};
    // Only the other thread writes this list, and the test reads it after join(), so it needs no
    // lock. The flag and the counter are used by both threads at once and are therefore atomic.
    std::vector<std::string> leaked;
    std::atomic<int> started{0};
    std::thread other([&] {
        char sleep_name[] = "sleep", seconds[] = "30";
        char* argv[] = {sleep_name, seconds, nullptr};
        while (!done) {
            pid_t pid = -1;
            // With no file actions and no attributes, the child inherits each descriptor that is
            // not marked close-on-exec. A descriptor marked only some time after it was opened
            // could be caught here in between.
            if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) continue;
            ++started;
            for (auto& t : inherited_terminals(pid)) leaked.push_back(t);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(spawn_sh());
    // At least one program must have been started and looked at, or an empty list would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return started > 0; }));
    done = true;
    other.join();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " inherited, first " << leaked.front();

    // And every terminal descriptor this process keeps is still marked.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (fd <= 2 || (target != "/dev/ptmx" && !target.starts_with("/dev/pts/"))) continue;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd << " " << target;
    }
    for (const auto& id : ids) {
        ASSERT_TRUE(manager->kill(id));
        EXPECT_TRUE(ended(id));
    }
}

// Runs `body` as the second process of a private pid namespace with its own /proc (its first process
// reaps what is orphaned), so that the body can choose which id the next process gets. Answers the
// body's exit code, 77 where this machine cannot make such a namespace.
int in_private_pid_namespace(const std::function<int()>& body) {
    // The ids have to be read before unshare: inside the new user namespace they show as the
    // overflow id until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t outer = ::fork();
    if (outer == 0) {
        // The new user namespace gives the rights needed for the other two and for the mounts. The
        // new pid namespace does not take in the caller, only the children it forks afterwards,
        // hence the second fork below.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
        auto put = [](const char* path, const std::string& text) {
            std::ofstream f(path);
            f << text;
            // The text is buffered, so a refusal by the kernel shows up only once close() has
            // flushed it; the stream state is read after that.
            f.close();
            return !f.fail();
        };
        // An unprivileged process may write gid_map only after setgroups has been denied, so this
        // comes first. Its result is not needed: if the map cannot be written, the check below
        // answers 77.
        put("/proc/self/setgroups", "deny");
        // The map reads "inside outside count": for uid 1000 the line is "0 1000 1", which makes
        // that one user root inside the namespace.
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            ::_exit(77);
        const pid_t init = ::fork();
        if (init == 0) {
            // Mounts are made private first, so that the new /proc does not spread to the rest of
            // the machine. The new /proc is needed because the old one shows the ids of the outer
            // namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
                ::_exit(77);
            const pid_t test = ::fork();
            // _exit ends the forked copy at once, without running the test program's exit handlers
            // or flushing its buffers a second time.
            if (test == 0) ::_exit(body());
            // As process 1 of the namespace, this one inherits orphans and must reap them, or
            // their ids would stay taken. It leaves only when the body ends, and the kernel then
            // kills whatever is left in the namespace.
            for (;;) {
                int status = 0;
                const pid_t p = ::wait(&status);
                if (p == test) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
                if (p < 0 && errno != EINTR) ::_exit(101);
            }
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 102);
    }
    int status = 0;
    ::waitpid(outer, &status, 0);
    // Codes from 100 up mean that a stage broke rather than that the body answered: 100 the body
    // died by a signal, 101 waiting failed, 102 the first process died, 103 the outer one did.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
}

TEST(PtyKill, KillAfterTheShellWasReapedReachesNoOtherProcess) {
    // The body runs in a forked process whose assertions the test runner would not see, so it
    // reports by exit code alone.
    const int code = in_private_pid_namespace([] {
        auto manager = PtyManager::create();
        auto id = manager->spawn(nullptr, std::string("/bin/sh"), "", {});
        if (!id) return 2;
        // Taken now, because the session can no longer be asked once it has ended.
        const pid_t shell = manager->session(*id).value()->child_pid();
        // A job that ignores the hang-up and ends on its own a little later, so the kill is still waiting
        // when the session goes.
        if (!manager->write(*id, "set -m; (trap '' HUP; exec sleep 1) & echo armed-$((2+2))\n")) return 3;
        if (!eventually([&] { return manager->snapshot_output(*id).value_or("").find("armed-4") != std::string::npos; }))
            return 3;
        if (!manager->kill(*id)) return 3;
        // The stranger comes as soon as the id is free.
        const auto gone = [](pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
        // A zombie keeps its /proc entry, so the entry disappears only when the shell has been
        // reaped and its id is free. Polling each millisecond, for about a minute at most, leaves
        // little of the grace period unused.
        for (int i = 0; i < 60000 && !gone(shell); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!gone(shell)) return 4;

        // A stranger with the shell's old ids: the next process gets its pid and leads a session.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << shell - 1;
        // The kernel hands out the id after ns_last_pid: if the shell was 7, writing 6 makes the
        // next process 7. POSIX_SPAWN_SETSID also makes the stranger leader of a session and group
        // with that number, so a late signal to the old group would hit it as surely as one to the
        // old pid.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        char sleep_name[] = "sleep", seconds[] = "1000";
        char* argv[] = {sleep_name, seconds, nullptr};
        pid_t stranger = -1;
        const int rc = ::posix_spawn(&stranger, "/bin/sleep", nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return 5;
        // If anything else took the id first, the test could not tell a spared stranger from one
        // that was never in danger, so this counts as a failed set-up.
        if (stranger != shell) {
            std::fprintf(stderr, "the stranger got %d, not %d\n", stranger, shell);
            return 6;
        }
        // Past the kill's grace the stranger must still live.
        std::this_thread::sleep_for(kPtyKillGrace + std::chrono::seconds(1));
        int status = 0;
        // With WNOHANG, waitpid answers 0 while the child still runs and its pid once it has
        // ended.
        const bool alive = ::waitpid(stranger, &status, WNOHANG) == 0;
        ::kill(stranger, SIGKILL);
        return alive ? 0 : 1;
    });
    if (code == 77) GTEST_SKIP() << "no private user and pid namespaces here";
    EXPECT_EQ(code, 0) << "1: the stranger was killed; 2-6: the set-up failed (see above)";
}

// A paste into a program that reads nothing fills the terminal's queue; the write must not wait for the
// program, and an interrupt typed next must not wait behind the paste.
TEST_F(PtyTest, InputQueuesForAProgramThatDoesNotReadAndAnInterruptGoesFirst) {
    test_support::DeafTerminal deaf;
    auto spawned = manager->spawn(app, deaf.program(), "", deaf.env());
    ASSERT_TRUE(spawned) << spawned.error().full();
    const std::string id = *spawned;
    spawned_.push_back(id);
    ASSERT_TRUE(output_has(id, test_support::DeafTerminal::kReady));

    // Each write answers; on a hang the kill frees the writer and the test fails.
    auto answered = [&](std::string bytes) {
        // The write runs on a thread of its own so that a hang can be noticed. Capturing the rest
        // by reference holds because f.get() is reached on both paths before the lambda returns.
        auto f = std::async(std::launch::async, [&, bytes] { return manager->write(id, bytes); });
        if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return f.get();
        (void)manager->kill(id);
        (void)f.get();
        return core::Result<void>(core::fail("the write waited for the program"));
    };
    const std::string paste = test_support::DeafTerminal::paste(256 * 1024);
    for (int i = 0; i < 2; ++i) {
        auto r = answered(paste);
        ASSERT_TRUE(r) << r.error().full();
    }
    // A resize has to go through even while input is waiting.
    ASSERT_TRUE(manager->resize(id, 30, 90));
    // Past the limit a write is refused, and says why.
    auto full = answered(std::string(kPtyInputLimit, 'x'));
    // That write alone is as large as the whole limit and comes on top of pastes still waiting, so
    // it cannot fit.
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().full().starts_with("pty " + id + " input is full: ")) << full.error().full();

    // Byte 3 is Ctrl-C. It must be accepted although an ordinary write has just been refused for
    // lack of room.
    auto interrupt = answered("\x03");
    ASSERT_TRUE(interrupt) << interrupt.error().full();
    // The marker must be absent before reading starts, or finding it afterwards would prove
    // nothing.
    EXPECT_EQ(events_of(*app, id).data.find(test_support::DeafTerminal::kInterrupted), std::string::npos);
    deaf.start_reading();
    EXPECT_TRUE(output_has(id, test_support::DeafTerminal::kInterrupted));
    EXPECT_TRUE(ended(id));
}

// A program that reads its keys itself (the terminal makes no signals of them) gets a Ctrl-C as input like any
// other, in its place after the paste.
TEST_F(PtyTest, WithoutSignalKeysAnInterruptByteKeepsItsPlace) {
    const size_t size = 64 * 1024;  // whole lines: the paste ends with its line end
    // The reader takes 65537 bytes, the 65536 of the paste and one more, and prints the last two
    // in hex. The paste ends with a line feed (0a) and the interrupt is 03, so the right order
    // gives 0a03. An interrupt that had jumped ahead would leave other bytes at the end.
    test_support::DeafTerminal deaf("stty -isig -icanon -echo min 1 time 0",
                                    "head -c " + std::to_string(size + 1) + " | tail -c 2 | od -An -tx1 | tr -d ' \\n'; "
                                    "echo :end");
    auto spawned = manager->spawn(app, deaf.program(), "", deaf.env());
    ASSERT_TRUE(spawned) << spawned.error().full();
    const std::string id = *spawned;
    spawned_.push_back(id);
    ASSERT_TRUE(output_has(id, test_support::DeafTerminal::kReady));
    ASSERT_TRUE(manager->write(id, test_support::DeafTerminal::paste(size)));
    ASSERT_TRUE(manager->write(id, "\x03"));
    deaf.start_reading();
    EXPECT_TRUE(output_has(id, "0a03:end"));
}

TEST_F(PtyTest, TailKeepsTheLast64KiB) {
    const std::string id = spawn_sh();
    spawned_.push_back(id);
    // 70000 bytes are more than 64 KiB (65536), so at least 4464 must fall off the front, while
    // the marker printed last has to survive.
    ASSERT_TRUE(manager->write(id, "head -c 70000 /dev/zero | tr '\\0' a; echo; echo tail-$((7*6))-end\n"));
    ASSERT_TRUE(output_has(id, "tail-42-end"));
    ASSERT_TRUE(eventually([&] {
        auto tail = manager->snapshot_output(id).value();
        return tail.find("tail-42-end") != std::string::npos;
    }));
    const std::string tail = manager->snapshot_output(id).value();
    EXPECT_EQ(tail.size(), kPtyTailLimit);
    // The limit applies to the tail alone; the app is sent the output in full.
    EXPECT_GT(events_of(*app, id).data.size(), kPtyTailLimit);
}

TEST_F(PtyTest, WithoutAppTheTailIsStillKept) {
    // With no app to receive events, the tail is the only place where the output can be seen. The
    // fixture's recorder was not passed in, so it must stay empty.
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
    // The shell is taken as one program path and not split into words: "/bin/sh -l" is looked up
    // as a file of that name and not found.
    for (const auto& c : std::vector<Case>{
             {"", "failed to spawn pty shell '': program not found: "},
             {"/nonexistent/shell", "failed to spawn pty shell '/nonexistent/shell': No such file or directory"},
             {"/bin/sh -l", "failed to spawn pty shell '/bin/sh -l': No such file or directory"},
         }) {
        auto r = manager->spawn(app, c.shell, "", {});
        ASSERT_FALSE(r) << c.shell;
        EXPECT_EQ(r.error().full(), c.message);
    }
    // A failed spawn must leave no half-made session behind.
    EXPECT_EQ(manager->size(), 0u);
}

TEST_F(PtyTest, DefaultShellComesFromShellVariable) {
    {
        // The override lasts for this block only, so the second part of the test starts from a
        // restored variable.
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
    // The "aGl=" case is about leftover bits: three symbols carry 18 bits for two bytes, so the
    // last two must be zero. 'k' is 36 (100100) and passes, 'l' is 37 (100101) and does not. The
    // symbol numbers in the messages are character codes, so 'l' appears as 108.
    for (const auto& c : std::vector<Case>{
             {"aGk", "Invalid padding"},
             {"aGk =", "Invalid symbol 32, offset 3."},
             {"aGk=\n", "Invalid symbol 10, offset 4."},
             {"aGl=", "Invalid last symbol 108, offset 2."},
             {"aGVsbG8", "Invalid padding"},
             {"a===", "Invalid input length: 1"},
             {"aG=k", "Invalid symbol 107, offset 3."},
         }) {
        // The id does not exist either, so getting the base64 message proves that the payload is
        // checked before the session is looked up. The valid payload after the loop gets as far as
        // the lookup.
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
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = manager->write(upper, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "unknown pty id: " + upper);
}

// The data event is written by hand: its text is the one the envelope writer makes, whatever the bytes, and the page
// reads the bytes back from it.
TEST(PtyDataEnvelope, IsTheEnvelopeWritersTextForAnyBytes) {
    // The explicit length 6 is needed because the third string starts with a zero byte, where a
    // constructor without a length would stop. Its last two bytes are not valid UTF-8.
    const std::string bytes[] = {"", "hi\r\n", std::string("\0\x01\"\\\xff\xfe", 6), std::string(8192, '\x1b')};
    for (const auto& b : bytes) {
        shell::BridgeBatch batch;
        add_data_envelope(batch, "3f0c-id", b, 1765000000123);
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch.part(0).topic, "pty");
        auto expected = shell::BridgeEnvelope::native("pty", "data", {{"data", encode_base64(b)}, {"ptyId", "3f0c-id"}});
        // The timestamp is part of the compared text, so both sides must carry the same fixed
        // number.
        expected.timestamp = 1765000000123;
        EXPECT_EQ(batch.envelopes().at(0), core::json::compact(expected.to_json())) << b.size() << " bytes";
        auto parsed = nlohmann::json::parse(batch.envelopes().at(0));
        EXPECT_EQ(decode_base64_strict(parsed["payload"]["data"].get<std::string>()).value_or("?"), b);
    }
}

TEST(PtyArgs, ReaderRefusesWhatThePageMustNotSend) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Rows and columns must be whole numbers from 0 to 65535. 70000 has to be refused, since cut
    // to 16 bits it would quietly become 4464.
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
    // Leaving out cwd or env is allowed, as the text above shows, but null is not; only shell
    // accepts null, as "no choice". Values in env must be strings, so the number 1 is refused.
    EXPECT_FALSE(core::json::read_text<PtySpawnArgs>(R"({"cwd":null})"));
    EXPECT_FALSE(core::json::read_text<PtySpawnArgs>(R"({"env":null})"));
    EXPECT_FALSE(core::json::read_text<PtySpawnArgs>(R"({"env":{"A":1}})"));
    auto wrong = core::json::read_text<PtyKillArgs>("5");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().full().find("struct PtyKillArgs"), std::string::npos);
    // The spawn answer spells its key pty_id, while the data events use ptyId.
    EXPECT_EQ(to_json(PtySpawnResult{"x"}).dump(), R"({"pty_id":"x"})");
}

}  // namespace
}  // namespace velmora::workbench
