// The scanner against the real agent CLIs of tests/tools: each is found on PATH and reports the version of
// the package that installed it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/process.hpp"
#include "discovery/scanner.hpp"
#include "discovery/scanner_fixture.hpp"
#include "support/real_tools.hpp"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;

struct RealTool {
    std::string provider, bin, package;
};

const RealTool real_tools[] = {
    {"claude", "claude", "@anthropic-ai/claude-code"},
    {"codex", "codex", "@openai/codex"},
    {"gemini", "gemini", "@google/gemini-cli"},
    {"opencode", "opencode", "opencode-ai"},
    {"copilot", "copilot", "@github/copilot"},
};

// The version in the installed package's own package.json.
std::string package_version(const std::string& package) {
    auto file = test_support::real_tools_bin().parent_path() / fs::path(package) / "package.json";
    auto text = core::read_file(file);
    if (!text) {
        ADD_FAILURE() << "cannot read " << file;
        return {};
    }
    return nlohmann::json::parse(*text).at("version").get<std::string>();
}

class RealToolsScan : public test_support::ScanFixture {
protected:
    RealToolsScan() {
        // The tools on PATH first; node and the programs the tools run after them. The fixture's HOME is a
        // fresh folder under /tmp.
        ::setenv("PATH", (test_support::real_tools_bin().string() + ":" + node_dir() + ":/usr/bin:/bin").c_str(), 1);
        // The node tools need seconds for --version on a loaded machine: the limits here only guard
        // against a hang.
        limits_.version = std::chrono::minutes(2);
    }

    static std::string node_dir() {
        static const std::string dir = [] {
            auto node = core::find_executable("node");
            return node ? node->parent_path().string() : std::string("/usr/bin");
        }();
        return dir;
    }
};

// Every real tool's row: online at its place in tests/tools with its package's version.
void expect_real_rows(const std::vector<DetectedRuntime>& rows) {
    for (const auto& t : real_tools) {
        const DetectedRuntime* row = nullptr;
        for (const auto& r : rows) {
            if (r.provider == t.provider) {
                row = &r;
                break;
            }
        }
        ASSERT_NE(row, nullptr) << t.provider;
        EXPECT_EQ(row->status, "online") << t.provider;
        EXPECT_EQ(row->bin, t.bin) << t.provider;
        EXPECT_EQ(row->path, (test_support::real_tools_bin() / t.bin).string()) << t.provider;
        EXPECT_EQ(row->version, package_version(t.package)) << t.provider;
    }
}

TEST_F(RealToolsScan, EachToolIsOnlineWithItsPackageVersion) {
    for (const auto& t : real_tools) test_support::real_tool(t.bin);
    expect_real_rows(scan());
}

// Tools that only the user's login shell puts on PATH, asked through a real bash without a terminal (it
// complains about job control on stderr, which must not matter).
TEST_F(RealToolsScan, ToolsOnTheLoginShellsPathAreFound) {
    auto bash = core::find_executable("bash", "/usr/bin:/bin");
    if (!bash) GTEST_SKIP() << "no bash";
    test_support::write_text(home() / ".bash_profile",
                        "export PATH=\"" + test_support::real_tools_bin().string() + ":$PATH\"\n");
    ::setenv("SHELL", bash->c_str(), 1);
    ::setenv("PATH", (node_dir() + ":/usr/bin:/bin").c_str(), 1);
    for (const auto& t : real_tools) ASSERT_EQ(core::find_executable(t.bin), std::nullopt) << t.bin;
    expect_real_rows(scan());
}

// With HOME under /tmp, codex writes a warning before it answers; the probe must still see the version.
TEST_F(RealToolsScan, CodexWarningUnderTmpDoesNotHideItsVersion) {
    auto codex = test_support::real_tool("codex");
    ASSERT_FALSE(codex.empty());
    if (!home().string().starts_with("/tmp/")) GTEST_SKIP() << "the temporary folder is not /tmp";
    core::CaptureOptions opts;
    opts.time_limit = limits_.version;
    auto run = core::run_capture_blocking(core::Command(codex.string()).arg("--version"), opts);
    ASSERT_TRUE(run) << run.error().full();
    // The warning goes to standard error; standard output's first line holds the version.
    EXPECT_NE(run->err.find("WARNING"), std::string::npos) << run->err;
    EXPECT_EQ(version_of(codex), package_version("@openai/codex"));
    // Even where the warning is the first line a probe sees, it must not yield a version of its own.
    EXPECT_EQ(extract_version(run->err), std::nullopt) << run->err;
}

}  // namespace
}  // namespace velmora::discovery
