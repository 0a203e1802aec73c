#include "commands/groups.hpp"

namespace velmora::commands {

void register_daemon_commands(CommandTable&) {}

}  // namespace velmora::commands
