#pragma once
// Whether bwrap can run here: it needs user namespaces, and a machine that refuses them skips with the reason.
#include <optional>
#include <string>

#include "core/process.hpp"

namespace velmora::test_support {

// Why bwrap cannot sandbox a command on this machine; nothing when it can.
inline std::optional<std::string> bwrap_unavailable() {
    if (!core::find_executable("bwrap")) return "bwrap is not installed";
    core::Command probe("bwrap");
    probe.args({"--ro-bind", "/", "/", "--unshare-pid", "--proc", "/proc", "--dev", "/dev", "--", "/bin/true"});
    auto r = core::run_capture_blocking(probe);
    if (r && r->status.success()) return std::nullopt;
    return "bwrap cannot create namespaces here: " + (r ? r->err : r.error().full());
}

}  // namespace velmora::test_support
