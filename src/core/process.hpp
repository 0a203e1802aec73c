#pragma once
// The one way the program starts a child process: argv (never a shell), environment changes, a working
// folder, inherited, null or piped streams, its own process group or session, an exit wait that does not
// block a thread, a kill of the whole group, and reaping. Terminals: core/process_pty.hpp.
#include "core/process_capture.hpp"
#include "core/process_child.hpp"
#include "core/process_command.hpp"
