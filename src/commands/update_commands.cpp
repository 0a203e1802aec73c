#include "commands/groups.hpp"

namespace velmora::commands {

void register_update_commands(CommandTable&) {}

}  // namespace velmora::commands
