#pragma once
// What set-up creates, as one value: the shared values the page commands read (`commands::Context`, which the
// dispatcher is built from) and what only start-up, the tray and the exit hold beside them.
#include <memory>

#include "commands/dispatcher.hpp"
#include "daemon/daemon.hpp"

namespace velmora::hooks {
class GateHandle;
}
namespace velmora::tasks {
class TaskRunner;
}

namespace velmora::app {

struct Services : commands::Context {
    // What the commands are given: the shared values alone.
    const commands::Context& command_context() const { return *this; }

    // Runs the daemon's claimed tasks as sessions.
    std::shared_ptr<tasks::TaskRunner> task_runner;
    // The device daemon behind `daemon`; null when a hook wired something else.
    std::shared_ptr<velmora::daemon::Daemon> device_daemon;
    // The daemon's notices as the desktop shows them.
    velmora::daemon::Notifier daemon_notices;
    // The hook gate, stopped at the exit once the sessions have ended.
    std::shared_ptr<hooks::GateHandle> hook_gate;
};

}  // namespace velmora::app
