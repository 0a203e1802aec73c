#include "automation/redact.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace velmora::automation::post_session {

namespace {

// RE2's \s and \S are ASCII only; agent output uses every kind of space, so the Unicode White_Space
// characters are written out (inside a character class).
#define VELMORA_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
constexpr const char* kWs = "[" VELMORA_WS "]";
constexpr const char* kNonWs = "[^" VELMORA_WS "]";

struct Rule {
    const char* label;
    std::string pattern;
    const char* replacement;  // RE2's rewrite: \1 is group 1
};

std::unique_ptr<RE2> compile(const Rule& r) {
    auto re = std::make_unique<RE2>(r.pattern);
    if (!re->ok()) {
        // A constant pattern that does not compile is a defect of the build.
        std::fprintf(stderr, "%s: %s\n", r.label, re->error().c_str());
        std::abort();
    }
    return re;
}

struct Compiled {
    std::unique_ptr<RE2> re;
    const char* replacement;
};

const std::vector<Compiled>& rules() {
    static const std::vector<Compiled> compiled = [] {
        const std::string ws = kWs, nws = kNonWs;
        const std::vector<Rule> table = {
            {"redact KV regex",
             "(?i)([A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|APIKEY|API_KEY|AUTH_KEY)[A-Z0-9_]*)" + ws + "*[:=]" + ws + "*(" +
                 nws + "+)",
             "\\1=<redacted>"},
            {"redact bearer regex", "(?i)(Authorization" + ws + "*:" + ws + "*Bearer" + ws + "+)" + nws + "+",
             "\\1***"},
            {"aws regex", "AKIA[0-9A-Z]{16}", "AKIA***"},
            // The label may also be empty: PKCS#8 keys begin "-----BEGIN PRIVATE KEY-----".
            {"pem regex", "-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----",
             "***PRIVATE_KEY_REDACTED***"},
            {"jwt regex", "eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}", "eyJ***.***.***"},
            {"url userinfo regex", "://([^:/?" VELMORA_WS "]+):([^@/?" VELMORA_WS "]+)@", "://\\1:***@"},
        };
        std::vector<Compiled> out;
        for (const auto& r : table) out.push_back({compile(r), r.replacement});
        return out;
    }();
    return compiled;
}

#undef VELMORA_WS

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string out(text);
    for (const auto& r : rules()) RE2::GlobalReplace(&out, *r.re, r.replacement);
    return out;
}

}  // namespace velmora::automation::post_session
