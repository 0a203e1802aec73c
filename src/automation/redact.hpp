#pragma once
// Secret redaction: the one routine that takes credentials out of free text before it leaves the
// process or is stored (post-session event texts, the strings of mirrored events, memory notes).
#include <string>
#include <string_view>

namespace velmora::automation::post_session {

// A copy of `text` with six kinds of secret replaced, in this order: key-value secrets
// (NAME_TOKEN=value becomes NAME_TOKEN=<redacted>), bearer credentials, AWS access key ids,
// private-key blocks, JSON web tokens and passwords in URLs. Never fails; thread-safe.
std::string redact_secrets(std::string_view text);

}  // namespace velmora::automation::post_session
