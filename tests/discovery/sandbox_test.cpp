#include <gtest/gtest.h>

#include <fstream>

#include "core/ids.hpp"
#include "core/process.hpp"
#include "discovery/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::discovery::sandbox {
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

// bwrap needs user namespaces; a machine that refuses them skips with the reason.
bool bwrap_works(std::string& why) {
    if (!core::find_executable("bwrap")) {
        why = "bwrap is not installed";
        return false;
    }
    core::Command probe("bwrap");
    probe.args({"--ro-bind", "/", "/", "--", "/bin/true"});
    auto r = core::run_capture_blocking(probe);
    if (r && r->status.success()) return true;
    why = "bwrap cannot create namespaces here: " + (r ? r->err : r.error().full());
    return false;
}

TEST(SandboxBwrap, BwrapWritesOnlyWhereAllowed) {
    std::string why;
    if (!bwrap_works(why)) GTEST_SKIP() << why;
    test_support::TempHome home;
    const auto ws = home.path() / "ws";
    const auto state = home.path() / ".claude";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(state);
    const auto outside_home = home.path() / "outside.txt";
    const auto outside_root = "/var/tmp/velmora-sandbox-" + core::uuid_v4();
    core::Command cmd("/bin/sh");
    cmd.args({"-c", "echo in > \"$1/inside.txt\" && echo ok-in; echo s > \"$2/state.txt\" && echo ok-state;"
                    "echo out > \"$3\" 2>/dev/null && echo wrote-root; echo out > \"$4\"; echo t > /tmp/t && echo ok-tmp",
              "sh", ws.string(), state.string(), outside_root, outside_home.string()});
    ASSERT_EQ(wrap(cmd, "linux-bwrap", ws, "s", home.path() / ".velmora").value_or(""), "linux-bwrap");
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

}  // namespace
}  // namespace velmora::discovery::sandbox
