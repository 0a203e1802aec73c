// The real program as a user's session ends it: a SIGTERM (a logout, a kill) or a SIGINT (Ctrl-C) takes the
// same exit as the tray's Quit, so neither a session's agent nor a judge the hook gate is waiting on outlives it,
// and the session it stopped ends stopped; and without any display the program says so and fails instead of
// crashing. Each run gets its own D-Bus session and HOME, so it is the first instance whatever else runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "pages.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_pages::free_port;
using test_pages::serve_page;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

// Alive and not a zombie waiting for a parent that never reaps it.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

std::optional<pid_t> pid_in(const fs::path& p) {
    std::string text = read_text(p);
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return pid_t(std::stol(text));
}

// A child of this test, spawned with an environment of its own and reaped by polling.
struct Spawned {
    pid_t pid = -1;
    std::optional<int> status;

    bool ended() {
        if (status || pid <= 0) return true;
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
        return status.has_value();
    }
};

// posix_spawn, not fork: this process has GTK's and WebKit's threads.
Spawned spawn(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::optional<std::string>>>& changes, const fs::path& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& [n, v] : changes) changed = changed || n == name;
        if (!changed) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Spawned s;
    if (::posix_spawnp(&s.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

// One page on 127.0.0.1, an allowed origin: it starts a shell session in the window that shows it.
struct RealProgram : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/velmora-exit-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir = pattern;
        for (const char* d : {"home", "bin", "ws"}) fs::create_directories(dir / d);
    }
    void TearDown() override {
        for (auto* s : {&program, &hook}) {
            if (s->pid > 0 && !s->ended()) {
                ::kill(s->pid, SIGKILL);
                ::waitpid(s->pid, nullptr, 0);
            }
        }
        for (const char* f : {"shell.pid", "judge.pid"}) {
            if (auto p = pid_in(dir / f)) ::kill(*p, SIGKILL);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Starts the program with a session and a judge the gate waits on, then sends it `sig`.
    void ends_cleanly_on(int sig);

    fs::path dir;
    Spawned program, hook;
};

// A logout or a kill (SIGTERM) and a terminal's Ctrl-C (SIGINT) take the same exit.
TEST_F(RealProgram, ASignalEndsTheSessionsAndARunningJudgeAndExitsCleanly) {
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (size_t round = 0; round < std::size(signals); ++round) {
        const auto [sig, sig_name] = signals[round];
        SCOPED_TRACE(sig_name);
        if (round > 0) {
            // A fresh HOME, bus and folders for each signal.
            TearDown();
            program = {};
            hook = {};
            SetUp();
        }
        ends_cleanly_on(sig);
        if (HasFatalFailure()) return;
    }
}

void RealProgram::ends_cleanly_on(int sig) {
    const fs::path ws = dir / "ws";
    // The judge the gate runs is `claude -p`; this one notes its process and waits to be ended. Any other
    // call (the runtime scan's version probe) answers at once, so that the noted process is the judge's.
    write_script(dir / "bin" / "claude",
                 fmt::format("#!/bin/sh\n[ \"$1\" = -p ] || {{ echo 2.0.0; exit 0; }}\n"
                             "echo $$ > '{0}.tmp' && mv '{0}.tmp' '{0}'\nexec sleep 600\n",
                             (dir / "judge.pid").string()));
    const std::string prompt = fmt::format("echo $$ > '{0}.tmp' && mv '{0}.tmp' '{0}'; exec sleep 600",
                                           (ws / "shell.pid").string());
    const nlohmann::json args = {{"args", {{"runtime_kind", "shell"}, {"workspace_path", ws.string()}, {"prompt", prompt}}}};
    const std::string page = fmt::format(
        "<!doctype html><title>waiting</title><script>"
        "window.__VELMORA__.invoke('runtime_create_session', {}).then("
        "s => {{ document.title = 'started ' + s.id; }}, e => {{ document.title = 'failed ' + e.message; }});"
        "</script>",
        args.dump());
    test_support::LoopbackServer server([page](boost::asio::ip::tcp::socket socket, size_t) {
        return serve_page(std::move(socket), page);
    });
    const std::string hook_port = std::to_string(free_port());
    const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

    // The terminal link opens the terminal window, here on the test's page.
    const std::string launch = fmt::format("'{}' 'velmora://terminal?window=w-1' & echo $! > '{}'; wait $!; echo $? > '{}'",
                                           VELMORA_EXE, (dir / "velmora.pid").string(), (dir / "status").string());
    program = spawn({"dbus-run-session", "--", "/bin/sh", "-c", launch},
                    {{"HOME", (dir / "home").string()},
                     {"PATH", path},
                     {"VELMORA_HOOK_PORT", hook_port},
                     {"VELMORA_TERMINAL_URL", fmt::format("http://127.0.0.1:{}/", server.port())},
                     {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                    dir / "program.log");
    ASSERT_GT(program.pid, 0);
    const auto limit = std::chrono::seconds(180);
    ASSERT_TRUE(eventually([&] { return pid_in(ws / "shell.pid").has_value() || program.ended(); }, limit))
        << "the page's session never started:\n" << read_text(dir / "program.log");
    ASSERT_FALSE(program.ended()) << read_text(dir / "program.log");
    const pid_t shell = *pid_in(ws / "shell.pid");

    // A tool call through the installed hook script reaches the gate, which asks the judge.
    const fs::path script = dir / "home" / ".velmora" / "agent-hooks" / "claude-hook.sh";
    ASSERT_TRUE(fs::exists(script)) << read_text(dir / "program.log");
    const nlohmann::json call = {{"hook_event_name", "PreToolUse"}, {"session_id", "s-1"}, {"cwd", ws.string()},
                                 {"transcript_path", ""}, {"permission_mode", "default"}, {"tool_name", "Bash"},
                                 {"tool_input", {{"command", "make deploy"}}}};
    hook = spawn({"/bin/sh", "-c", "printf '%s' \"$CALL\" | \"$SCRIPT\""},
                 {{"CALL", call.dump()}, {"SCRIPT", script.string()}, {"VELMORA_HOOK_PORT", hook_port}},
                 dir / "hook.log");
    ASSERT_TRUE(eventually([&] { return pid_in(dir / "judge.pid").has_value() || hook.ended(); }, limit))
        << "the gate never ran the judge:\n" << read_text(dir / "program.log") << read_text(dir / "hook.log");
    const pid_t judge = *pid_in(dir / "judge.pid");
    ASSERT_TRUE(alive(shell));
    ASSERT_TRUE(alive(judge));

    const auto velmora = pid_in(dir / "velmora.pid");
    ASSERT_TRUE(velmora);
    ASSERT_EQ(::kill(*velmora, sig), 0);
    ASSERT_TRUE(eventually([&] { return program.ended(); }, limit)) << "the program did not end";
    EXPECT_EQ(read_text(dir / "status"), "0\n") << "the program died by the signal:\n"
                                                << read_text(dir / "program.log");
    // The normal path ended it, not the last resort of a stuck exit.
    EXPECT_EQ(read_text(dir / "program.log").find("the exit did not finish in time"), std::string::npos)
        << read_text(dir / "program.log");
    EXPECT_TRUE(eventually([&] { return !alive(shell); }, std::chrono::seconds(60))) << "the session outlived it";
    EXPECT_TRUE(eventually([&] { return !alive(judge); }, std::chrono::seconds(60))) << "the judge outlived it";
    // The program stopped the session: it ends stopped, not failed.
    std::vector<fs::path> metas;
    for (const auto& e : fs::directory_iterator(dir / "home" / ".velmora" / "runtime_sessions"))
        if (fs::exists(e.path() / "meta.json")) metas.push_back(e.path() / "meta.json");
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(read_text(metas[0])).value("state", ""), "stopped") << read_text(metas[0]);
}

TEST_F(RealProgram, WithoutADisplayItSaysSoAndFails) {
    program = spawn({VELMORA_EXE}, {{"HOME", (dir / "home").string()}, {"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt}},
                    dir / "program.log");
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(eventually([&] { return program.ended(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(WIFEXITED(*program.status)) << "ended by signal " << WTERMSIG(*program.status);
    EXPECT_NE(WEXITSTATUS(*program.status), 0);
    EXPECT_NE(read_text(dir / "program.log").find("no display could be opened"), std::string::npos)
        << read_text(dir / "program.log");
}

}  // namespace
}  // namespace velmora::desktop
