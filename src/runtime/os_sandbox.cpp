// The system's sandbox wrapper, over the sandbox programs (bwrap).
#include "runtime/services.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora::runtime {

namespace {

// Holds no state of its own: each call goes on to the sandbox functions, so one instance can serve
// all sessions.
class OsSandbox final : public SandboxWrapper {
public:
    core::Result<std::string> wrap(adapters::CommandSpec& cmd, const std::string& profile,
                                   const std::filesystem::path& workspace, const std::string& session_id,
                                   const std::filesystem::path& base_dir, const std::string& tool) override {
        return sandbox::wrap(cmd, profile, workspace, session_id, base_dir, tool);
    }
    std::vector<sandbox::Unguarded> unguarded(const std::string& applied,
                                                         const std::filesystem::path& workspace) override {
        // The match is exact: for any other name, an empty one included, the list is empty without
        // a look at the workspace, so an empty list alone does not tell that the workspace was
        // examined.
        if (applied != "linux-bwrap") return {};
        return sandbox::unguarded_entries(workspace);
    }
};

}  // namespace

std::shared_ptr<SandboxWrapper> os_sandbox() {
    // Made on the first call, which the language keeps to one thread; later calls share it, and
    // this static reference holds it until the program exits.
    static const auto wrapper = std::make_shared<OsSandbox>();
    return wrapper;
}

}  // namespace velmora::runtime
