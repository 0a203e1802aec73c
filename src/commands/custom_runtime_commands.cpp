#include "commands/groups.hpp"

namespace velmora::commands {

void register_custom_runtime_commands(CommandTable&) {}

}  // namespace velmora::commands
