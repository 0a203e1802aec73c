#pragma once
// The session notepad: the Markdown mirror of a session's memory, never read back.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::memory {

struct SessionMemory;

std::string render_markdown(const SessionMemory& m);
// "### {label}", an empty line, "- {item}" each, an empty line; nothing for no items.
void render_bullets(std::string& out, std::string_view label, const std::vector<std::string>& items);
// A backslash before each of ( ) * [ \ ] _ ` ~.
std::string escape_markdown(std::string_view text);

}  // namespace velmora::memory
