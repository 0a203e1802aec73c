#include "commands/groups.hpp"

namespace velmora::commands {

void register_auth_commands(CommandTable&) {}

}  // namespace velmora::commands
