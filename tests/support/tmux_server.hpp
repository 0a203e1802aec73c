#pragma once
// A private tmux server for one test: its socket lives in a temporary folder (TMUX_TMPDIR), and only
// that server is killed at the end.
#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::test_support {

class PrivateTmux {
public:
    PrivateTmux()
        : dir_(make_dir()), tmpdir_("TMUX_TMPDIR", dir_.string()), outer_("TMUX", std::nullopt) {}
    ~PrivateTmux() {
        core::Command kill("tmux");
        kill.arg("kill-server");
        (void)core::run_capture_blocking(kill);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Runs tmux against this server; true when it exited 0.
    bool run(std::initializer_list<std::string_view> args) const {
        core::Command c("tmux");
        c.args(args);
        auto r = core::run_capture_blocking(c);
        return r && r->status.success();
    }

private:
    static std::filesystem::path make_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-tmux-XXXXXX").string();
        return ::mkdtemp(tmpl.data());
    }
    std::filesystem::path dir_;
    ScopedEnv tmpdir_;
    ScopedEnv outer_;
};

}  // namespace velmora::test_support
