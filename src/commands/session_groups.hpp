#pragma once
// The registration functions of the session, page-event, Claude Code settings and workbench commands.
#include "commands/dispatcher.hpp"

namespace velmora::commands {

void register_session_commands(CommandTable& t);     // session_rows.cpp
void register_page_event_commands(CommandTable& t);  // session_rows.cpp
void register_claude_commands(CommandTable& t);      // session_rows.cpp
void register_workbench_commands(CommandTable& t);   // session_workbench_rows.cpp

}  // namespace velmora::commands
