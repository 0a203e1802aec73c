#include "commands/groups.hpp"

namespace velmora::commands {

void register_runtime_tool_commands(CommandTable&) {}

}  // namespace velmora::commands
