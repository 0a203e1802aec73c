#pragma once
// A scan that sees only what a test puts there: HOME, PATH and SHELL point at temporary folders and the
// system folders are replaced, so tools installed on the machine do not show.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "discovery/scanner.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::test_support {

class ScanFixture : public ::testing::Test {
protected:
    ScanFixture() {
        ::setenv("PATH", bin_dir().c_str(), 1);
        // A login shell that finds nothing, unless a test writes another.
        ::setenv("SHELL", write_script(shell_dir_.path() / "shell", "exit 1").c_str(), 1);
        limits_.version = std::chrono::seconds(5);
        limits_.shell = std::chrono::seconds(5);
        limits_.system_dirs = std::vector<std::filesystem::path>{};
    }

    const std::filesystem::path& bin_dir() const { return bin_.path(); }
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path tool(const std::string& name, const std::string& body) {
        return write_script(bin_dir() / name, body);
    }
    std::filesystem::path login_shell(const std::string& body) {
        auto p = write_script(shell_dir_.path() / "shell", body);
        ::setenv("SHELL", p.c_str(), 1);
        return p;
    }

    std::vector<discovery::DetectedRuntime> scan() { return core::block_on(rt_, discovery::scan_runtimes(limits_)); }
    std::optional<std::string> version_of(const std::filesystem::path& exe) {
        return core::block_on(rt_, discovery::detect_version(exe, limits_));
    }

    SavedEnv saved_path_{"PATH"};
    SavedEnv saved_shell_{"SHELL"};
    TempHome home_;
    TempDir bin_;
    TempDir shell_dir_;
    discovery::ProbeLimits limits_;
    core::Runtime rt_{2};
};

}  // namespace velmora::test_support
