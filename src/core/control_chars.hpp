#pragma once
// Characters that end or forge a line: what a command or a file name must not hold.
#include <string_view>

namespace velmora::core {

// Whether the text holds a control character (C0, DEL, C1) or a Unicode line or paragraph separator:
// anything a shell, a terminal or a line-based reader may take as the end of a line or a command.
bool has_control_or_line_break(std::string_view s);

}  // namespace velmora::core
