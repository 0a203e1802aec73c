#include "commands/groups.hpp"

namespace velmora::commands {

void register_settings_commands(CommandTable&) {}

}  // namespace velmora::commands
