#include "commands/groups.hpp"

namespace velmora::commands {

void register_memory_commands(CommandTable&) {}

}  // namespace velmora::commands
