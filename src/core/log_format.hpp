#pragma once
// The process logger's line and the size of what a line may carry. One line an event to standard
// output: the UTC time, the level, the target (the program's module path) and a colon, the message
// and its key=value fields; the level coloured on a terminal unless NO_COLOR is set non-empty.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace velmora::core {

// The target every line of the program carries.
inline constexpr std::string_view kLogTarget = "velmora";

// Colour only where NO_COLOR (its value given) is unset or empty, and then only on a terminal.
spdlog::color_mode log_colour_mode(const char* no_color);

// The process logger's form, writing to `out`.
std::shared_ptr<spdlog::logger> make_process_logger(FILE* out, spdlog::color_mode mode);

// At most `max` bytes of a value for a log line, cut at a character boundary and followed by its
// whole size when cut: a line never carries a whole file's worth of one value.
std::string log_excerpt(std::string_view value, size_t max = 200);

}  // namespace velmora::core
