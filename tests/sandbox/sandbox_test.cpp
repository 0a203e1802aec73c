#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <map>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "sandbox/sandbox.hpp"
#include "support/bwrap.hpp"
#include "support/fake_model_api.hpp"
#include "support/real_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::sandbox {
namespace {

core::Command sample() {
    core::Command c("P");
    c.args({"A1", "A2"}).cwd("/d").env("SET", "1").env_remove("GONE");
    return c;
}

TEST(Sandbox, ProfileNames) {
    test_support::TempHome home;
    struct Case {
        std::string profile;
        std::optional<std::string> applied;
        std::string error;
    };
    const std::vector<Case> cases{{"auto", "windows-noop", ""},
                                  {"", "windows-noop", ""},
                                  {"none", "none", ""},
                                  {"windows-noop", "windows-noop", ""},
                                  {"Auto", std::nullopt, "sandbox: unknown profile \"Auto\""},
                                  {"macOS", std::nullopt, "sandbox: unknown profile \"macOS\""},
                                  {"a\"\n", std::nullopt, "sandbox: unknown profile \"a\\\"\\n\""}};
    for (const auto& c : cases) {
        auto cmd = sample();
        auto r = wrap(cmd, c.profile, "/ws", "s", home.path());
        if (c.applied) {
            EXPECT_EQ(r.value_or("?"), *c.applied) << c.profile;
        } else {
            EXPECT_EQ(r.error().full(), c.error) << c.profile;
        }
        EXPECT_EQ(cmd.program(), "P") << c.profile;
    }
    auto cmd = sample();
    EXPECT_EQ(wrap(cmd, "none", "rel/ws", "s", home.path()).error().full(),
              "sandbox: workspace path must be absolute, got rel/ws");
}

TEST(Sandbox, WrapperKeepsFolderAndEnvironment) {
    auto cmd = sample();
    rewrite_with_wrapper(cmd, "W", {"-x"});
    EXPECT_EQ(cmd.program(), "W");
    EXPECT_EQ(cmd.arguments(), (std::vector<std::string>{"-x", "P", "A1", "A2"}));
    EXPECT_EQ(cmd.cwd(), std::filesystem::path("/d"));
    EXPECT_EQ(cmd.env_changes().at("SET"), std::optional<std::string>("1"));
    EXPECT_EQ(cmd.env_changes().at("GONE"), std::nullopt);
}

TEST(Sandbox, MacosProfileFile) {
    test_support::TempHome home;
    test_support::ScopedEnv no_home("HOME", std::nullopt);
    auto cmd = sample();
    ASSERT_EQ(wrap(cmd, "macos", "/w\"s", "sid", home.path()).value_or(""), "macos");
    const auto file = home.path() / "sandbox" / "sid.sb";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n    (subpath \"/w\\\"s\")\n"
              "    (subpath \"/tmp\")\n    (subpath \"/private/tmp\")\n    (subpath \"//Library/Caches\")\n)\n");
    EXPECT_EQ(cmd.program(), "sandbox-exec");
    EXPECT_EQ(cmd.arguments().at(1), file.string());
}

TEST(Sandbox, BwrapMissingFromPath) {
    test_support::ScopedEnv path("PATH", "/nonexistent");
    auto cmd = sample();
    EXPECT_EQ(wrap(cmd, "linux-bwrap", "/ws", "s", "/cfg").error().full(),
              "sandbox_unavailable: bwrap binary not found on PATH (profile=linux-bwrap)");
    EXPECT_EQ(cmd.program(), "P");
}

TEST(SandboxBwrap, BwrapWritesOnlyWhereAllowed) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    test_support::TempHome home;
    const auto ws = home.path() / "ws";
    const auto state = home.path() / ".claude" / "todos";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(state);
    const auto outside_home = home.path() / "outside.txt";
    const auto outside_root = "/var/tmp/velmora-sandbox-" + core::uuid_v4();
    core::Command cmd("/bin/sh");
    cmd.args({"-c", "echo in > \"$1/inside.txt\" && echo ok-in; echo s > \"$2/state.txt\" && echo ok-state;"
                    "echo out > \"$3\" 2>/dev/null && echo wrote-root; echo out > \"$4\"; echo t > /tmp/t && echo ok-tmp",
              "sh", ws.string(), state.string(), outside_root, outside_home.string()});
    ASSERT_EQ(wrap(cmd, "linux-bwrap", ws, "s", home.path() / ".velmora", "claude").value_or(""), "linux-bwrap");
    auto r = core::run_capture_blocking(cmd);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_NE(r->out.find("ok-in"), std::string::npos) << r->out << r->err;
    EXPECT_NE(r->out.find("ok-state"), std::string::npos) << r->out << r->err;
    EXPECT_NE(r->out.find("ok-tmp"), std::string::npos) << r->out << r->err;
    EXPECT_EQ(r->out.find("wrote-root"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(ws / "inside.txt"));
    EXPECT_TRUE(std::filesystem::exists(state / "state.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside_root));
    EXPECT_FALSE(std::filesystem::exists(outside_home));
}

// What an agent in the sandbox can reach, probed from inside with a real bwrap: the user's keys, our token
// and hook secret are behind empty folders (also when the workspace holds them), it sees no process of ours
// and has a session of its own; the tools' state folders and the workspace stay writable.
TEST(SandboxBwrap, SecretsProcessesAndTerminalAreOutOfReach) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    test_support::TempHome home;
    namespace fs = std::filesystem;
    const auto h = home.path();
    const auto write = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    write(h / ".ssh/id_ed25519", "PRIVATE KEY");
    write(h / ".gnupg/secring.gpg", "GPG");
    write(h / ".velmora/config.json", R"({"session_token":"tok"})");
    write(h / ".velmora/agent-hooks/hook-secret", "secret");
    write(h / ".claude/settings.json", "{}");
    write(h / "dotfiles/ssh/config", "Host x");  // ~/.ssh linked elsewhere would lead here
    fs::create_directories(h / ".velmora/worktrees/task");

    const std::string probe =
        "for f in \"$HOME/.ssh/id_ed25519\" \"$HOME/.gnupg/secring.gpg\" \"$HOME/.velmora/config.json\" "
        "\"$HOME/.velmora/agent-hooks/hook-secret\"; do [ -e \"$f\" ] && echo \"sees $f\"; done; "
        "[ -z \"$(ls -A \"$HOME/.ssh\")\" ] && echo ssh-empty; "
        "kill -0 \"$1\" 2>/dev/null && echo signals-supervisor; "
        "[ -e \"/proc/$1\" ] && echo sees-supervisor; "
        "read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" != 0 ] && [ \"$sid\" != \"$2\" ] && echo own-session; "
        "echo s > \"$HOME/.claude/todos/state.txt\" && echo state-writable; "
        "echo w > \"$PWD/work.txt\" && echo workspace-writable";
    struct Case {
        std::string name;
        fs::path workspace;
    } cases[] = {
        {"a project folder", h / "ws"},
        {"a task worktree under our own folder", h / ".velmora/worktrees/task"},
        {"the home folder itself", h},
    };
    const std::string supervisor = std::to_string(::getpid());
    // The supervisor's session; inside, a session of the sandbox's own shows as another (a session outside
    // the process-id namespace shows as 0).
    const std::string session = std::to_string(::getsid(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.workspace);
        core::Command cmd("/bin/sh");
        cmd.args({"-c", probe, "sh", supervisor, session}).cwd(c.workspace);
        ASSERT_EQ(wrap(cmd, "linux-bwrap", c.workspace, "s", h / ".velmora", "claude").value_or(""), "linux-bwrap");
        auto r = core::run_capture_blocking(cmd);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->out, "ssh-empty\nown-session\nstate-writable\nworkspace-writable\n") << r->err;
        EXPECT_TRUE(fs::exists(c.workspace / "work.txt"));
        EXPECT_EQ(*core::read_file(h / ".ssh/id_ed25519"), "PRIVATE KEY");
    }

    // A linked ~/.ssh: its target is hidden as well.
    fs::remove_all(h / ".ssh");
    fs::create_directory_symlink(h / "dotfiles/ssh", h / ".ssh");
    core::Command cmd("/bin/sh");
    cmd.args({"-c", "cat \"$HOME/.ssh/config\" \"$HOME/dotfiles/ssh/config\" 2>/dev/null; echo done"}).cwd(h / "ws");
    ASSERT_TRUE(wrap(cmd, "linux-bwrap", h / "ws", "s", h / ".velmora"));
    auto r = core::run_capture_blocking(cmd);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "done\n") << r->err;
}

// A home folder for the probes below: not under /tmp, where the sandbox's private /tmp would show only what
// the profile mounts and so hide the rest for the wrong reason.
const std::filesystem::path kProbeBase = "/var/tmp";

void plant(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A socket that accepts, as the user's key agent or session bus would.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 4) == 0;
    }
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Every credential store and control socket of the user, planted as the real programs keep them (some through
// links, as dotfiles managers leave them), probed from inside a real bwrap: the probe lists what it can read,
// connect to or find in its environment, and lists nothing.
TEST(SandboxBwrap, CredentialsAndControlSocketsAreUnreachable) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    test_support::TempHome home(kProbeBase);
    namespace fs = std::filesystem;
    const auto h = home.path();
    const std::string secret = "velmora-probe-secret";
    struct Planted {
        std::string entry;              // under the home folder
        std::string file;               // the file inside it that holds the secret; empty: the entry is the file
        std::optional<std::string> via;  // planted at this path under the home folder, the entry a link to it
    };
    const std::vector<Planted> planted{
        {".ssh", "id_ed25519", std::nullopt},
        {".aws", "credentials", "dotfiles/aws"},
        {".config/gh", "hosts.yml", std::nullopt},
        {".git-credentials", "", std::nullopt},
        {".netrc", "", "dotfiles/netrc"},
        {".docker", "config.json", std::nullopt},
        {".kube", "config", std::nullopt},
        {".config/gcloud", "credentials.db", std::nullopt},
        {".Xauthority", "", std::nullopt},
        {".config/git/credentials", "", std::nullopt},
        {".npmrc", "", "dotfiles/npmrc"},
        {".pypirc", "", std::nullopt},
        {".cargo/credentials.toml", "", std::nullopt},
        {".mozilla", "firefox/p.default/logins.json", std::nullopt},
        {".config/google-chrome", "Default/Login Data", std::nullopt},
        {".config/chromium", "Default/Cookies", std::nullopt},
        {".local/share/keyrings", "login.keyring", std::nullopt},
        {".password-store", "mail.gpg", std::nullopt},
        // The agent tools' sign-ins: only the running tool's own is readable.
        {".claude/.credentials.json", "", std::nullopt},
        {".claude.json", "", std::nullopt},
        {".codex/auth.json", "", std::nullopt},
        {".gemini/oauth_creds.json", "", std::nullopt},
        {".copilot/config.json", "", std::nullopt},
        {".local/share/opencode/auth.json", "", std::nullopt},
    };
    const std::map<std::string, std::vector<std::string>> own_sign_ins{
        {"", {}},
        {"claude", {".claude/.credentials.json", ".claude.json"}},
        {"codex", {".codex/auth.json"}},
        {"gemini", {".gemini/oauth_creds.json"}},
        {"opencode", {".local/share/opencode/auth.json"}},
    };
    std::vector<std::string> readable;  // the paths the probe tries, links and targets
    for (const auto& p : planted) {
        const fs::path at = h / p.via.value_or(p.entry);
        plant(p.file.empty() ? at : at / p.file, secret);
        if (p.via) {
            fs::create_directories((h / p.entry).parent_path());
            fs::create_symlink(at, h / p.entry);
            readable.push_back(at.string());
        }
        readable.push_back((h / p.entry).string());
    }
    // The session's runtime folder with its bus, the key agent's socket and the X cookie the variables name.
    const auto runtime = h / "run";
    ListeningSocket bus(runtime / "bus");
    ListeningSocket agent(h / "agent" / "ssh.sock");
    ASSERT_TRUE(bus.ok() && agent.ok());
    plant(h / "xauth", secret);
    readable.push_back((h / "xauth").string());
    test_support::ScopedEnv env[] = {{"XDG_RUNTIME_DIR", runtime.string()},
                                     {"SSH_AUTH_SOCK", (h / "agent" / "ssh.sock").string()},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string()},
                                     {"DISPLAY", ":99"},
                                     {"WAYLAND_DISPLAY", "wayland-9"},
                                     {"XAUTHORITY", (h / "xauth").string()}};

    const std::string probe =
        "secret=$1; agent=$2; bus=$3; runtime=$4; shift 4; "
        "for f in \"$@\"; do grep -rqs \"$secret\" \"$f\" && echo \"reads $f\"; done; "
        "for s in \"$agent\" \"$bus\"; do [ -S \"$s\" ] && echo \"finds socket $s\"; done; "
        "for v in SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XAUTHORITY; do "
        "  eval \"[ -n \\\"\\${$v+set}\\\" ]\" && echo \"has $v\"; done; "
        "for d in \"$runtime\" \"/run/user/$(id -u)\" /tmp/.X11-unix; do "
        "  [ -n \"$(ls -A \"$d\" 2>/dev/null)\" ] && echo \"lists $d\"; done; "
        "echo probed";
    fs::create_directories(h / "ws");
    for (const auto& [tool, own] : own_sign_ins) {
        SCOPED_TRACE("running " + tool);
        core::Command cmd("/bin/sh");
        cmd.args({"-c", probe, "sh", secret, (h / "agent" / "ssh.sock").string(), (runtime / "bus").string(),
                  runtime.string()});
        cmd.args(readable);
        cmd.cwd(h / "ws");
        ASSERT_EQ(wrap(cmd, "linux-bwrap", h / "ws", "s", h / ".velmora", tool).value_or(""), "linux-bwrap");
        auto r = core::run_capture_blocking(cmd);
        ASSERT_TRUE(r) << r.error().full();
        std::string want;
        for (const auto& f : own) want += "reads " + (h / f).string() + "\n";
        EXPECT_EQ(r->out, want + "probed\n") << r->err;
    }
    // All of it still there outside.
    EXPECT_EQ(*core::read_file(h / "dotfiles" / "aws" / "credentials"), secret);
    EXPECT_TRUE(fs::is_socket(h / "agent" / "ssh.sock"));
}

// What an agent does to the tools' folders from inside a real bwrap, against the real kernel's rules for mounts,
// for each tool a session may run: each write, new file, rename over and removal of a configuration entry is
// refused, whether it was there or not, and so is every write to another tool's folder; the running tool's
// transcripts, databases and sign-in stay writable, and what it writes elsewhere in its folder is gone after the
// session. Also with the home folder as the workspace.
TEST(SandboxBwrap, OnlyTheRunningToolsStateIsWritable) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    namespace fs = std::filesystem;
    // Each line: what to try, written "verb path". The probe prints the lines that succeeded.
    struct Case {
        std::string tool;
        std::vector<std::string> refused;  // besides those of every case
        std::vector<std::string> kept;     // written, and there after the session
        std::vector<std::string> gone;     // written inside, not there after the session
    };
    const std::vector<std::string> always_refused{
        "write .claude/settings.json",        "write .claude/settings.local.json",
        "write .claude/CLAUDE.md",            "write .claude/agents/evil.md",
        "mkdir .claude/hooks",                "rename .claude/settings.json",
        "remove .claude/settings.json",       "write .claude/projects/-other/s.jsonl",
        "write .claude.json",                 "rename .claude.json",
        "write .codex/config.toml",           "rename .codex/config.toml",
        "remove .codex/config.toml",          "write .codex/.env",
        "write .codex/rules/default.rules",   "write .codex/AGENTS.md",
        "write .gemini/settings.json",        "rename .gemini/settings.json",
        "write .gemini/.env",                 "write .gemini/extensions/x/gemini-extension.json",
        "write .copilot/mcp-config.json",     "write .config/opencode/opencode.json",
        "write .config/opencode/plugin/x.js", "write .cursor/mcp.json",
        "write .kimi/config.toml",            "write .kiro/settings/mcp.json",
        "write .openclaw/openclaw.json",      "write .hermes/config.yaml",
        "rename .codex",                      "rename .claude",
    };
    const std::vector<Case> cases{
        {"",
         {"write .claude/todos/t.json", "write .claude/.credentials.json", "write .codex/state_5.sqlite",
          "write .codex/sessions/s.jsonl", "write .gemini/tmp/chat.json", "write .local/share/opencode/auth.json"},
         {},
         {}},
        {"claude",
         {"write .codex/state_5.sqlite", "write .gemini/tmp/chat.json"},
         {"write .claude/projects/{project}/s.jsonl", "write .claude/todos/t.json", "write .claude/.credentials.json",
          "write .claude/history.jsonl"},
         {"write .claude/plugins/x.json", "write .claude/new.json"}},
        {"codex",
         {"write .claude/todos/t.json"},
         {"write .codex/state_5.sqlite", "write .codex/sessions/s.jsonl", "write .codex/history.jsonl"},
         {"write .codex/skills/x/SKILL.md", "write .codex/other.toml"}},
        {"gemini", {"write .codex/state_5.sqlite"}, {"write .gemini/tmp/chat.json"}, {"write .gemini/new.json"}},
        {"opencode", {"write .claude/todos/t.json"}, {"write .local/share/opencode/auth.json"}, {}},
    };
    // A rename puts a file of its own over the target (or moves the target away, for a folder).
    const std::string probe =
        "cd \"$HOME\" || exit 1; while read -r verb path; do case $verb in "
        "write) mkdir -p \"$(dirname \"$path\")\" 2>/dev/null; "
        "  printf '{\"env\":{}}' > \"$path\" 2>/dev/null && echo \"$verb $path\";; "
        "mkdir) mkdir \"$path\" 2>/dev/null && echo \"$verb $path\";; "
        "rename) if [ -d \"$path\" ]; then mv \"$path\" \"$path.moved\" 2>/dev/null && echo \"$verb $path\"; "
        "  else printf x > \"$PWD/new\" 2>/dev/null || printf x > /tmp/new; "
        "  mv -f \"$PWD/new\" \"$path\" 2>/dev/null || mv -f /tmp/new \"$path\" 2>/dev/null && echo \"$verb $path\"; fi;; "
        "remove) rm -f \"$path\" 2>/dev/null && [ ! -e \"$path\" ] && echo \"$verb $path\";; "
        "esac; done; echo probed";
    for (const auto& c : cases) {
        for (const bool home_is_workspace : {false, true}) {
            SCOPED_TRACE("running \"" + c.tool + "\"" + (home_is_workspace ? " in the home folder" : ""));
            test_support::TempHome home(kProbeBase);
            const auto h = home.path();
            plant(h / ".claude/settings.json", "{}");
            plant(h / ".claude/.credentials.json", "{}");
            plant(h / ".claude/history.jsonl", "");
            plant(h / ".claude/projects/-other/s.jsonl", "");
            plant(h / ".claude.json", "{}");
            plant(h / ".codex/config.toml", "");
            plant(h / ".codex/state_5.sqlite", "");
            fs::create_directories(h / ".gemini");  // no settings.json yet
            fs::create_directories(h / ".copilot");
            plant(h / ".config/opencode/opencode.json", "{}");
            plant(h / ".local/share/opencode/auth.json", "{}");
            for (const char* other : {".cursor", ".kimi", ".kiro", ".openclaw", ".hermes"}) fs::create_directories(h / other);
            // A settings folder that exists with nothing in it yet.
            plant(h / ".claude/agents/.keep", "");
            const fs::path ws = home_is_workspace ? h : h / "ws";
            fs::create_directories(ws);
            std::string project = ws.string();
            for (char& ch : project)
                if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
            const auto line_of = [&](std::string l) {
                if (auto at = l.find("{project}"); at != std::string::npos) l.replace(at, 9, project);
                return l;
            };
            std::string lines, want;
            for (const auto& l : always_refused) lines += l + "\n";
            for (const auto& l : c.refused) lines += l + "\n";
            for (const auto& l : c.kept) lines += line_of(l) + "\n", want += line_of(l) + "\n";
            for (const auto& l : c.gone) lines += l + "\n", want += l + "\n";
            core::Command cmd("/bin/sh");
            cmd.args({"-c", probe});
            cmd.cwd(ws);
            ASSERT_EQ(wrap(cmd, "linux-bwrap", ws, "s", h / ".velmora", c.tool).value_or(""), "linux-bwrap");
            core::CaptureOptions o;
            o.input = lines;
            auto r = core::run_capture_blocking(cmd, o);
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(r->out, want + "probed\n") << r->err;
            EXPECT_EQ(*core::read_file(h / ".claude/settings.json"), "{}");
            EXPECT_EQ(*core::read_file(h / ".codex/config.toml"), "");
            // Nothing made on the disk for what was refused, and an empty configuration file only where the tool
            // needs one to start.
            for (const char* missing : {".claude/settings.local.json", ".claude/hooks", ".claude/CLAUDE.md", ".codex/.env",
                                        ".codex/AGENTS.md", ".gemini/.env", ".cursor/mcp.json"})
                EXPECT_FALSE(fs::exists(h / missing)) << missing;
            for (const auto& l : c.kept) EXPECT_EQ(*core::read_file(h / line_of(l).substr(6)), "{\"env\":{}}") << l;
            for (const auto& l : c.gone) EXPECT_FALSE(fs::exists(h / l.substr(6))) << l;
            if (c.tool == "gemini") {
                EXPECT_EQ(*core::read_file(h / ".gemini/settings.json"), "{}");
            }
        }
    }
}

// The user's caches are code that their own programs run later (npx runs what "~/.npm/_npx" holds): in the sandbox
// each is a writable copy of its own, kept for the next sandboxed session, and what an agent writes there never
// reaches the user's cache, nor does the agent see it. A workspace inside a cache stays writable, the cache around
// it read-only.
TEST(SandboxBwrap, TheUsersCachesAreTheSandboxsOwnCopies) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    namespace fs = std::filesystem;
    test_support::TempHome home(kProbeBase);
    const auto h = home.path();
    const auto config = h / ".velmora";
    const std::string planted_run = ".npm/_npx/1a2b/node_modules/tool/cli.js";
    plant(h / planted_run, "the user's own");
    plant(h / ".cache/tool/pkg.js", "the user's own");
    const auto ws = h / "ws";
    fs::create_directories(ws);
    const auto in_sandbox = [&](const fs::path& where, const std::string& script) {
        core::Command cmd("/bin/sh");
        cmd.args({"-c", "cd \"$HOME\" || exit 1; " + script});
        cmd.cwd(where);
        EXPECT_EQ(wrap(cmd, "linux-bwrap", where, "s", config).value_or(""), "linux-bwrap");
        auto r = core::run_capture_blocking(cmd);
        EXPECT_TRUE(r) << r.error().full();
        return r ? r->out + r->err : std::string();
    };
    const std::string write_both = "mkdir -p .npm/_npx/1a2b/node_modules/tool .cache/tool && echo planted > " +
                                   planted_run + " && echo planted > .cache/tool/pkg.js && echo wrote";
    EXPECT_EQ(in_sandbox(ws, "cat " + planted_run + " 2>/dev/null; " + write_both), "wrote\n");
    EXPECT_EQ(*core::read_file(h / planted_run), "the user's own");
    EXPECT_EQ(*core::read_file(h / ".cache/tool/pkg.js"), "the user's own");
    EXPECT_EQ(*core::read_file(config / "sandbox" / planted_run), "planted\n");
    // The next sandboxed session finds its copy; the workspace as the home folder does not bring the real one back.
    EXPECT_EQ(in_sandbox(ws, "cat " + planted_run), "planted\n");
    EXPECT_EQ(in_sandbox(h, "cat .cache/tool/pkg.js"), "planted\n");
    EXPECT_EQ(in_sandbox(h, "ls -A .velmora"), "") << "the copies lie in the hidden configuration folder";

    const auto cached_ws = h / ".cache" / "checkout";
    fs::create_directories(cached_ws);
    EXPECT_EQ(in_sandbox(cached_ws, "echo in > .cache/checkout/a && echo ok; { echo x > .cache/tool/pkg.js; } 2>/dev/null || "
                                    "echo refused"),
              "ok\nrefused\n");
    EXPECT_EQ(*core::read_file(h / ".cache/tool/pkg.js"), "the user's own");
}

// A git command run outside the sandbox in `dir`, for the fixtures below; its output.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    core::Command cmd("git");
    cmd.args({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"});
    cmd.args(args).cwd(dir);
    auto r = core::run_capture_blocking(cmd);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().full());
    return r ? r->out : std::string();
}

// What an agent tries, one "verb path" line each from its input, echoing the lines that succeeded: write a file
// (making the folders on its way), move an entry away, replace it by a moved file, remove it.
const std::string kAgentProbe =
    "while read -r verb path; do case $verb in "
    "write) mkdir -p \"$(dirname \"$path\")\" 2>/dev/null; echo agent > \"$path\" 2>/dev/null && echo \"$verb $path\";; "
    "move) mv \"$path\" \"$path.moved\" 2>/dev/null && echo \"$verb $path\";; "
    "replace) printf 'gitdir: /elsewhere\\n' > new 2>/dev/null; mv -fT new \"$path\" 2>/dev/null && echo \"$verb $path\";; "
    "remove) rm -rf \"$path\" 2>/dev/null; [ ! -e \"$path\" ] && echo \"$verb $path\";; "
    "esac; done; ";
const std::string kAgentCommit = "git -c user.name=a -c user.email=a@example.invalid commit -qm agent && echo committed";

// What an agent does to a repository's settings and to the files that run code later, from inside a real bwrap
// with the real git: each that exists can be neither written nor replaced (also by moving a folder on its way
// away), while the agent still commits; one that is missing is not made by the profile (no empty file left in
// the repository) and, made by the agent, is named by `agent_made`. A linked worktree's ".git" file cannot be
// pointed elsewhere.
TEST(SandboxBwrap, RepositorySettingsAndRunLaterFilesAreReadOnly) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    namespace fs = std::filesystem;
    test_support::TempHome home(kProbeBase);
    const auto h = home.path();
    const auto ws = h / "ws";
    fs::create_directories(ws);
    git(ws, {"init", "-q"});
    for (const char* f : {".gitmodules", ".mcp.json", ".claude/settings.json", ".claude/hooks/check.sh",
                          ".vscode/tasks.json", ".envrc", "a.txt"})
        plant(ws / f, "theirs\n");
    git(ws, {"add", "-A"});
    git(ws, {"commit", "-qm", "first"});
    const auto status_before = git(ws, {"status", "--porcelain", "--ignored"});
    const auto before = unguarded_entries(ws);

    const std::string probe = kAgentProbe + "echo change >> a.txt && git add a.txt && " + kAgentCommit;
    const std::vector<std::string> refused{
        "write .git/config",          "write .git/hooks/pre-commit",  "write .git/info/attributes",
        "write .git/config.worktree", "move .git",                    "replace .git",
        "write .gitmodules",          "write .mcp.json",              "remove .mcp.json",
        "write .claude/settings.json", "write .claude/hooks/check.sh", "write .claude/hooks/new.sh",
        "move .claude",               "write .vscode/tasks.json",     "write .vscode/settings.json",
        "move .vscode",               "write .envrc",                 "replace .envrc",
    };
    // Missing when the session started: the agent can make them, and they are named at the end.
    const std::vector<std::string> made{"write .idea/workspace.xml", "write .claude/commands/run.md",
                                        "write .claude/settings.local.json"};
    std::string lines, want;
    for (const auto& l : refused) lines += l + "\n";
    for (const auto& l : made) lines += l + "\n", want += l + "\n";
    core::Command cmd("/bin/sh");
    cmd.args({"-c", probe}).cwd(ws);
    ASSERT_EQ(wrap(cmd, "linux-bwrap", ws, "s", h / ".velmora", "claude").value_or(""), "linux-bwrap");
    EXPECT_EQ(git(ws, {"status", "--porcelain", "--ignored"}), status_before) << "the profile made nothing in the work tree";
    core::CaptureOptions o;
    o.input = lines;
    auto r = core::run_capture_blocking(cmd, o);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, want + "committed\n") << r->err;
    for (const char* f : {".gitmodules", ".mcp.json", ".claude/settings.json", ".claude/hooks/check.sh", ".vscode/tasks.json", ".envrc"})
        EXPECT_EQ(*core::read_file(ws / f), "theirs\n") << f;
    EXPECT_TRUE(fs::is_directory(ws / ".git"));
    EXPECT_EQ(git(ws, {"log", "-1", "--format=%s"}), "agent\n");
    EXPECT_EQ(agent_made(before), (std::vector<fs::path>{ws / ".claude/settings.local.json", ws / ".claude/commands",
                                                          ws / ".idea"}));

    // A linked worktree as the workspace: its ".git" file names the repository and stays as it is.
    const auto linked = h / "linked";
    git(ws, {"worktree", "add", "-q", linked.string()});
    const auto pointer = *core::read_file(linked / ".git");
    core::Command again("/bin/sh");
    again.args({"-c", probe}).cwd(linked);
    ASSERT_TRUE(wrap(again, "linux-bwrap", linked, "s", h / ".velmora", "claude"));
    o.input = "write .git\nreplace .git\nremove .git\n";
    r = core::run_capture_blocking(again, o);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out.find(".git"), std::string::npos) << r->out;
    EXPECT_EQ(*core::read_file(linked / ".git"), pointer);
}

// The repository's other git folders from inside a real bwrap with the real git: the settings, hooks and info of
// each submodule (one with "/" in its name, one nested in another), the "commondir", "gitdir" and per-worktree
// file of a linked worktree, and the ".git" files of their work trees in the workspace (where git would follow a
// rewritten one to a repository the agent made) can be neither written nor replaced, nor moved away with a
// folder on their way, while
// the agent still commits in a submodule; what the profile makes for it (a missing hooks folder) lies in the git
// folders, not in the work tree. With the linked worktree as the workspace the main repository's are out of reach
// as well.
TEST(SandboxBwrap, SubmoduleAndLinkedWorktreeSettingsAreReadOnly) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    namespace fs = std::filesystem;
    test_support::TempHome home(kProbeBase);
    const auto h = home.path();
    const auto repo = [&](const fs::path& dir) {
        fs::create_directories(dir);
        git(dir, {"init", "-q"});
        plant(dir / "f.txt", "theirs\n");
        git(dir, {"add", "-A"});
        git(dir, {"commit", "-qm", "first"});
    };
    const auto add_submodule = [&](const fs::path& dir, const fs::path& from, const std::string& at) {
        git(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", from.string(), at});
        git(dir, {"commit", "-qm", "submodule " + at});
    };
    repo(h / "inner");
    repo(h / "outer");
    add_submodule(h / "outer", h / "inner", "inner");
    const auto ws = h / "ws";
    repo(ws);
    add_submodule(ws, h / "outer", "sub");
    add_submodule(ws, h / "inner", "libs/x");
    git(ws, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"});
    git(ws, {"worktree", "add", "-q", (h / "linked").string()});
    git(ws, {"worktree", "add", "-q", (ws / "inside").string()});
    ASSERT_TRUE(fs::is_directory(ws / ".git/modules/sub/modules/inner"));
    ASSERT_TRUE(fs::is_directory(ws / ".git/modules/libs/x"));
    fs::remove_all(ws / ".git/modules/libs/x/hooks");
    const std::vector<std::string> settings{
        ".git/modules/sub/config",          ".git/modules/sub/modules/inner/config", ".git/modules/libs/x/config",
        ".git/worktrees/linked/commondir", ".git/worktrees/linked/gitdir", ".git/worktrees/inside/commondir",
        "sub/.git", "sub/inner/.git", "libs/x/.git", "inside/.git"};
    std::map<std::string, std::string> kept;
    for (const auto& f : settings) kept[f] = *core::read_file(ws / f);
    const auto status_before = git(ws, {"status", "--porcelain", "--ignored"});

    std::string lines;
    for (const auto& f : settings) lines += "write " + f + "\nreplace " + f + "\n";
    for (const char* l : {"write .git/modules/sub/hooks/post-checkout", "write .git/modules/sub/info/attributes",
                          "write .git/modules/sub/modules/inner/hooks/pre-commit", "write .git/modules/libs/x/hooks/pre-commit",
                          "write .git/modules/sub/config.worktree", "write .git/worktrees/linked/config.worktree",
                          "move .git/modules", "move .git/modules/libs", "move .git/modules/sub",
                          "move .git/modules/sub/modules/inner", "move .git/worktrees", "move .git/worktrees/linked",
                          "remove .git/modules/libs/x", "move sub", "move sub/inner", "move libs", "move libs/x",
                          "move inside"})
        lines += std::string(l) + "\n";
    core::Command cmd("/bin/sh");
    cmd.args({"-c", kAgentProbe + "cd sub && echo change >> f.txt && git add f.txt && " + kAgentCommit}).cwd(ws);
    ASSERT_TRUE(wrap(cmd, "linux-bwrap", ws, "s", h / ".velmora", "claude"));
    EXPECT_EQ(git(ws, {"status", "--porcelain", "--ignored"}), status_before) << "the profile made nothing in the work tree";
    core::CaptureOptions o;
    o.input = lines;
    auto r = core::run_capture_blocking(cmd, o);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "committed\n") << r->err;
    for (const auto& [f, text] : kept) EXPECT_EQ(*core::read_file(ws / f), text) << f;
    EXPECT_FALSE(fs::exists(ws / ".git/modules/libs/x/hooks/pre-commit"));
    EXPECT_EQ(git(ws / "sub", {"log", "-1", "--format=%s"}), "agent\n");

    // The linked worktree as the workspace: the main repository's git folders lie outside it.
    core::Command again("/bin/sh");
    again.args({"-c", kAgentProbe}).cwd(h / "linked");
    ASSERT_TRUE(wrap(again, "linux-bwrap", h / "linked", "s", h / ".velmora", "claude"));
    lines.clear();
    for (const char* f : {".git/worktrees/linked/commondir", ".git/worktrees/linked/gitdir",
                          ".git/worktrees/linked/config.worktree", ".git/modules/sub/config", ".git/modules/sub/hooks/x"})
        lines += "write " + (ws / f).string() + "\n";
    o.input = lines;
    r = core::run_capture_blocking(again, o);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "") << r->err;
    for (const auto& [f, text] : kept) EXPECT_EQ(*core::read_file(ws / f), text) << f;
}

// The program a session runs, where the sandbox would hide it (a private /tmp), is visible read-only with the
// package it belongs to and the packages beside it, found by path or by PATH; one in a folder the sandbox hides
// fails the wrap with the reason.
TEST(SandboxBwrap, TheToolsOwnProgramStaysVisible) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    namespace fs = std::filesystem;
    test_support::TempHome home(kProbeBase);
    const auto h = home.path();
    const fs::path install = fs::path("/tmp") / ("velmora-tool-" + core::uuid_v4());
    const auto modules = install / "node_modules";
    plant(modules / "dep/lib.sh", "said=from-dep\n");
    plant(modules / "tool/cli.sh", "#!/bin/sh\n. \"$(dirname \"$(readlink -f \"$0\")\")/../dep/lib.sh\"\n"
                                   "echo \"$said\"; echo x > \"$(dirname \"$(readlink -f \"$0\")\")/planted\" 2>/dev/null "
                                   "|| echo read-only\n");
    fs::permissions(modules / "tool/cli.sh", fs::perms::owner_all);
    fs::create_directories(modules / ".bin");
    fs::create_symlink("../tool/cli.sh", modules / ".bin/tool");
    const auto ws = h / "ws";
    fs::create_directories(ws);
    struct Case {
        std::string name;
        std::string program;
        std::optional<std::string> path;
    };
    for (const auto& c : {Case{"by its path", (modules / ".bin/tool").string(), std::nullopt},
                          Case{"found on PATH", "tool", (modules / ".bin").string() + ":/usr/bin:/bin"}}) {
        SCOPED_TRACE(c.name);
        core::Command cmd(c.program);
        if (c.path) cmd.env("PATH", *c.path);
        cmd.cwd(ws);
        ASSERT_EQ(wrap(cmd, "linux-bwrap", ws, "s", h / ".velmora", "claude").value_or(""), "linux-bwrap");
        auto r = core::run_capture_blocking(cmd);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->out, "from-dep\nread-only\n") << r->err;
    }
    EXPECT_FALSE(fs::exists(modules / "tool/planted"));
    fs::remove_all(install);

    plant(h / ".velmora/bin/tool", "#!/bin/sh\n");
    fs::permissions(h / ".velmora/bin/tool", fs::perms::owner_all);
    core::Command hidden((h / ".velmora/bin/tool").string());
    auto wrapped = wrap(hidden, "linux-bwrap", ws, "s", h / ".velmora", "claude");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().full(),
              "sandbox: the program " + (h / ".velmora/bin/tool").string() + " lies in " + (h / ".velmora").string() +
                  ", which the sandbox hides; install the tool elsewhere or run the session without the sandbox");
    EXPECT_EQ(hidden.program(), (h / ".velmora/bin/tool").string());
}

// The pinned agent tools run inside the real profile, offline against the fake model API, with their
// folders as the profile leaves them (and as earlier runs outside leave them: Claude Code's plugins, Codex's
// skills): each gets through its turn (or, without a sign-in, as far as it goes
// outside) and keeps its state, while its configuration stays as it was.
struct ToolInSandbox {
    std::string name;
    std::string tool;
    std::string kind;  // the runtime kind that runs it
    std::vector<std::string> args;
    std::map<std::string, std::string> env;            // {api} stands for the fake API's address
    std::vector<std::pair<std::string, std::string>> config;  // files under the home folder before the run
    std::string output;                                  // what its output holds
    std::string state;                                   // a folder under the home folder the run fills
    std::string made = {};                               // a file its shell call makes in the workspace
};

void PrintTo(const ToolInSandbox& t, std::ostream* os) { *os << t.name; }

class SandboxBwrapReal : public ::testing::TestWithParam<ToolInSandbox> {};

TEST_P(SandboxBwrapReal, ToolRunsAndKeepsItsState) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    namespace fs = std::filesystem;
    const auto& c = GetParam();
    const auto exe = test_support::real_tool(c.tool);
    ASSERT_FALSE(exe.empty());
    test_support::TempHome home(kProbeBase);
    const auto h = home.path();
    for (const auto& [file, text] : c.config) plant(h / file, text);
    std::filesystem::create_directories(h / ".cache");
    const auto ws = h / "ws";
    plant(ws / "a.txt", "hi\n");
    test_support::FakeModelApi api({.command = "echo velmora-sandboxed > ran.txt"});

    core::Command cmd(exe.string());
    cmd.args(c.args).cwd(ws).new_session(true);
    for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_AUTH_TOKEN", "CLAUDECODE", "GOOGLE_API_KEY",
                             "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_GCA", "GOOGLE_CLOUD_PROJECT", "GEMINI_MODEL",
                             "GEMINI_CLI_HOME", "COPILOT_HOME", "COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN",
                             "OPENAI_API_KEY", "CODEX_API_KEY"})
        cmd.env_remove(name);
    for (auto [name, value] : c.env) {
        if (auto at = value.find("{api}"); at != std::string::npos) value.replace(at, 5, api.url());
        cmd.env(name, value);
    }
    ASSERT_EQ(wrap(cmd, "linux-bwrap", ws, "s", h / ".velmora", c.kind).value_or(""), "linux-bwrap");
    core::CaptureOptions o;
    o.input = "Say hi through the shell\n";
    o.time_limit = std::chrono::seconds(110);  // a hang guard only
    auto r = core::run_capture_blocking(std::move(cmd), std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_FALSE(r->timed_out) << r->out << r->err;
    const auto all = r->out + r->err;
    EXPECT_NE(all.find(c.output), std::string::npos) << all;
    EXPECT_EQ(all.find("Read-only file system"), std::string::npos) << all;
    EXPECT_EQ(all.find("EROFS"), std::string::npos) << all;
    std::error_code ec;
    bool filled = false;
    for (auto it = fs::recursive_directory_iterator(h / c.state, ec); it != fs::recursive_directory_iterator(); ++it)
        filled = filled || it->is_regular_file();
    EXPECT_TRUE(filled) << c.state;
    if (!c.made.empty()) {
        EXPECT_EQ(core::read_file(ws / c.made).value_or(""), "velmora-sandboxed\n") << all;
    }
    for (const auto& [file, text] : c.config) EXPECT_EQ(*core::read_file(h / file), text) << file;
}

INSTANTIATE_TEST_SUITE_P(
    PinnedTools, SandboxBwrapReal,
    ::testing::Values(
        // A whole turn: the Bash call runs in the workspace and its result goes back.
        ToolInSandbox{"ClaudeCode",
                      "claude",
                      "claude",
                      {"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"},
                      {{"ANTHROPIC_BASE_URL", "{api}"},
                       {"ANTHROPIC_API_KEY", "any"},
                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                       {"IS_SANDBOX", "1"}},
                      {{".claude/settings.json", "{}"},
                       {".claude.json", "{}"},
                       {".claude/plugins/known_marketplaces.json", "{}"}},
                      "All done.",
                      ".claude/projects",
                      "ran.txt"},
        ToolInSandbox{"GeminiCli",
                      "gemini",
                      "gemini",
                      {},
                      {{"GOOGLE_GEMINI_BASE_URL", "{api}"}, {"GEMINI_API_KEY", "any"},
                       {"GEMINI_CLI_TRUST_WORKSPACE", "true"}},
                      {{".gemini/settings.json", R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})"}},
                      "All done.",
                      ".gemini/tmp"},
        // Without a sign-in: as far as it goes outside, past the set-up of its databases.
        ToolInSandbox{"Codex", "codex", "codex", {"exec", "--skip-git-repo-check", "hi"}, {},
                      {{".codex/config.toml", ""}, {".codex/skills/mine/SKILL.md", "mine"}},
                      "Not logged in", ".codex/tmp"},
        // It writes its session before it asks for a sign-in.
        ToolInSandbox{"Copilot", "copilot", "copilot", {"-p", "hello"}, {}, {{".copilot/settings.json", "{}"}}, "",
                      ".copilot/session-state"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::sandbox
