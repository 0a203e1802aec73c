#pragma once
// Secret redaction: the one routine that takes credentials out of free text before it leaves the
// process or is stored (post-session event texts, the strings of mirrored events, hook audits,
// memory notes).
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora::automation::post_session {

// A copy of `text` with every secret the rules know replaced by a marker: key-value secrets
// (NAME_TOKEN=value becomes NAME_TOKEN=<redacted>), authorization headers (the credential becomes
// ***), AWS access key ids (AKIA***) with a secret key beside them, private-key blocks
// (***PRIVATE_KEY_REDACTED***), JSON web tokens (eyJ***.***.***), passwords in URLs (://user:***@)
// and the tokens of the well-known services, recognised by their prefix (ghp_***, sk-ant-***,
// xoxb-***, ...). One scan of the text: where two secrets overlap, the one that starts first goes,
// and at one start the earlier rule of that list. Never fails; thread-safe.
std::string redact_secrets(std::string_view text);

// A copy of a JSON value with every string passed through redact_secrets, and the string of a member
// whose name is a secret's (password, api_key, ...) replaced whole by "<redacted>". Keys stay.
nlohmann::json redact_json(const nlohmann::json& value);

// The rules as the one alternation that redact_secrets scans with, for a reference in the benchmark.
const std::string& redaction_pattern();

}  // namespace velmora::automation::post_session
