#pragma once
// The one way into JSON that other programs wrote (the agent tools' session files, their output lines, the
// codex app-server's answers), and lenient access to what it gives: a member that is missing or of another
// type reads as absent instead of failing the whole record. Records of our own go through core/json.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace velmora::core::lenient {

// The deepest nesting taken (the top array or object is level 1). A parsed value is copied, written and
// compared by recursion, once per level: a value thousands of levels deep would exhaust the stack. The limit
// sits well below the strict reader's (128) so that an event that carries such a value a few levels down
// (an item's payload in an external_thread_delta sits three levels down) can still be read back.
inline constexpr size_t kMaxDepth = 100;

// `text` as exactly one JSON value (white space around it allowed). Fails with the parser's message, or with
// "JSON nested deeper than 100 levels" for a value deeper than `max_depth`; such a value is refused before
// it is built, and a warning naming `source` (a path, or what the line came from) is logged.
Result<nlohmann::json> parse(std::string_view text, std::string_view source, size_t max_depth = kMaxDepth);

// A member of an object: nullptr for anything that is not an object, and for a missing key.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key);
const nlohmann::json* member(const nlohmann::json* v, std::string_view key);
// The member, or a JSON null when it is missing (or `v` is not an object).
const nlohmann::json& member_or_null(const nlohmann::json& v, std::string_view key);

// A text: nullptr / absent for anything that is not a JSON string.
const std::string* string_ptr(const nlohmann::json* v);
std::optional<std::string> string_value(const nlohmann::json* v);
std::optional<std::string> string_member(const nlohmann::json& v, std::string_view key);

// An integer that fits 64 signed bits; fractions and larger numbers are none.
std::optional<int64_t> integer_value(const nlohmann::json* v);
std::optional<int64_t> integer_member(const nlohmann::json& v, std::string_view key);

// Any value as compact JSON text; text that is not UTF-8 is replaced, never thrown on.
std::string compact(const nlohmann::json& v);
// A tool's output as text: a text as it is, null or nothing as "", any other value as its compact JSON.
std::string output_text(const nlohmann::json* v);

}  // namespace velmora::core::lenient
