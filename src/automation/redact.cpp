#include "automation/redact.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace velmora::automation::post_session {

namespace {

// RE2's \s and \S are ASCII only; agent output uses every kind of space, so the Unicode White_Space
// characters are written out (inside a character class).
#define VELMORA_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define WS "[" VELMORA_WS "]"
#define NWS "[^" VELMORA_WS "]"

// The words that make a name a secret's name, for key-value pairs in text and for JSON members.
#define SECRET_WORDS \
    "TOKEN|SECRET|PASSWORD|PASSWD|PASSPHRASE|APIKEY|API[_-]KEY|AUTH_KEY|ACCESS_KEY|PRIVATE_KEY|CREDENTIALS?"

// The option names whose next word is a secret (a path follows --private-key and --credentials).
#define OPTION_WORDS "PASSWORD|PASSWD|PASSPHRASE|TOKEN|SECRET|API[_-]?KEY|AUTH[_-]?KEY|ACCESS[_-]?KEY"
// One word of a shell command, not past its end (";", "|", "&").
#define SHELL_WORD "[^ \\t\\r\\n;|&]+"
#define P_VALUE "(?:\"(?:[^\"\\\\\\n]|\\\\.)*\"|'[^'\\n]*'|[^<\"'" VELMORA_WS "]" NWS "*)"

using Groups = const re2::StringPiece*;  // the rule's own groups, from its first

void append(std::string& out, re2::StringPiece s) { out.append(s.data(), s.size()); }

// Rules whose kept parts can be read off the matched text are only asked whether they match at a
// place; asking RE2 for groups costs more than the scan itself when secrets are dense.
struct Rule {
    const char* label;
    const char* pattern;
    // Bytes one of which every match holds (its separator), or none: a cheap test before the rule runs.
    const char* must_hold;
    bool needs_groups;
    // Writes the replacement of one match, from the matched text or from the rule's groups (an
    // unmatched group has no data).
    void (*emit)(std::string& out, std::string_view match, Groups g, int count);
};

// The length of the white-space character at the front of `s` (one of those written out above), else 0.
size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c < 0x80 || s.size() < 2) return 0;
    const auto c1 = static_cast<unsigned char>(s[1]);
    if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
    if (s.size() < 3) return 0;
    const auto c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
    if (c == 0xE2 && c1 == 0x80) return (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
    if (c == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;
    if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
    return 0;
}

// The first group that took part in the match: the kept prefix of a rule of alternatives.
void prefix_stars(std::string& out, std::string_view, Groups g, int count) {
    for (int i = 0; i < count; ++i)
        if (g[i].data() != nullptr) {
            append(out, g[i]);
            break;
        }
    out += "***";
}

// A match less its last `n` bytes, then "***".
template <size_t n>
void cut_stars(std::string& out, std::string_view match, Groups, int) {
    out.append(match.substr(0, match.size() - n));
    out += "***";
}

// Where two rules could match at one place, the earlier one in this table wins; the key-value rule
// comes first, so a value that is itself a URL or a token goes whole.
const Rule kRules[] = {
    // The key (and a quote closing it) is the run before the first space, colon or equals sign: the
    // key's letters are ASCII, or the two that fold to K and s.
    {"redact KV regex",
     "(?i:([A-Z0-9_]*(?:" SECRET_WORDS ")[A-Z0-9_]*[\"']?)" WS "*[:=]" WS
     "*(?:(?:\"(?:[^\"\\\\\\n]|\\\\.)*\"|'[^'\\n]*')" NWS "*|" NWS "+))",
     ":=", false,
     [](std::string& out, std::string_view m, Groups, int) {
         size_t k = 0;
         while (k < m.size() && m[k] != ':' && m[k] != '=' && space_at(m.substr(k)) == 0) {
             if (m.substr(k).starts_with("\u212A")) k += 3;
             else if (m.substr(k).starts_with("\u017F")) k += 2;
             else ++k;
         }
         out.append(m.substr(0, k));
         out += "=<redacted>";
     }},
    // A secret given as the word after its option ("--password X", "--api-key X"). A word that holds
    // nothing but lower-case letters, dots, slashes and hyphens is taken for prose or a path ("use the
    // --token flag."), one beginning with "-" for the next option, "<" or "$" for a placeholder.
    {"redact option regex",
     "(?i:--(?:[a-z0-9]+[-_])*(?:" OPTION_WORDS "))[ \\t]+"
     "(?:\"(?:[^\"\\\\\\n]|\\\\.)*\"|'[^'\\n]*'|(?:[a-z][a-z./\\-]*)?[^a-z<>$.,;:!?()\\[\\]{}\"'/\\-" VELMORA_WS "]" NWS "*)",
     "-", false,
     [](std::string& out, std::string_view m, Groups, int) {
         size_t k = 2;
         while (k < m.size() && m[k] != ' ' && m[k] != '\t') ++k;
         while (k < m.size() && (m[k] == ' ' || m[k] == '\t')) ++k;
         out.append(m.substr(0, k));
         out += "<redacted>";
     }},
    // A password glued to -p as the MySQL and MariaDB clients take it ("-uroot -phunter2"), or after
    // sshpass's -p: only on a command of those tools, since -p means a port, a path or "parents"
    // elsewhere. What lies between the command and -p is redacted on its own.
    {"redact -p password regex",
     "\\b((?:mysql|mariadb)[a-z-]*(?:[ \\t]+" SHELL_WORD ")*?[ \\t]+-p)" P_VALUE
     "|\\b(sshpass(?:[ \\t]+" SHELL_WORD ")*?[ \\t]+-p[ \\t]*)" P_VALUE,
     "-", true,
     [](std::string& out, std::string_view, Groups g, int count) {
         for (int i = 0; i < count; ++i)
             if (g[i].data() != nullptr) {
                 out += redact_secrets(std::string_view(g[i].data(), g[i].size()));
                 break;
             }
         out += "<redacted>";
     }},
    // The credential holds no space: what goes is the run after the last one.
    {"redact bearer regex",
     "(?i:(Authorization[\"']?" WS "*:" WS "*[\"']?(?:Bearer|Basic|Token)" WS "+)[^" VELMORA_WS "\"']+)",
     ":", false,
     [](std::string& out, std::string_view m, Groups, int) {
         size_t keep = 0;
         for (size_t k = 0; k < m.size();) {
             const size_t n = space_at(m.substr(k));
             k += n ? n : 1;
             if (n) keep = k;
         }
         out.append(m.substr(0, keep));
         out += "***";
     }},
    // An access key id (its four-letter prefix stays), and the secret key when it follows the id
    // directly (a credentials export).
    {"aws regex", "(?:AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[0-9A-Z]{16}(?:[" VELMORA_WS ",;:|\"'=]{1,4}[A-Za-z0-9/+]{40})?",
     "", false,
     [](std::string& out, std::string_view m, Groups, int) {
         out.append(m.substr(0, 4));
         out += "***";
         if (m.size() > 20) {
             out.append(m.substr(20, m.size() - 60));
             out += "***";
         }
     }},
    // The secret key named and given after white space ("aws configure set aws_secret_access_key …");
    // with a colon or an equals sign the key-value rule takes it.
    {"aws secret regex", "(?i:aws_?secret_?(?:access_?)?key[\"']?" WS "+[\"']?)[A-Za-z0-9/+]{40}", "", false, cut_stars<40>},
    // A block without its end marker (a cut tail) goes as far as its base64 lines go.
    {"pem regex",
     "-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----(?:(?s:.*?)-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----|"
     "(?:(?:\\r?\\n|\\\\r?\\\\n)[A-Za-z0-9+/=]{16,})*)",
     "", false, [](std::string& out, std::string_view, Groups, int) { out += "***PRIVATE_KEY_REDACTED***"; }},
    {"jwt regex", "eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}", "", false,
     [](std::string& out, std::string_view, Groups, int) { out += "eyJ***.***.***"; }},
    // The password runs to the last "@" before the path: an unencoded "@" in it is not left behind.
    // The user name holds no colon. A password may hold a "/" where no "@" is on either side of the
    // colon and what comes before its first "/" is not a port's digits ("host:8080/a@b" is a path).
    {"url userinfo regex",
     "://(?:[^:/?#" VELMORA_WS "]*:[^/?#" VELMORA_WS "]+"
     "|[^:/?#@" VELMORA_WS "]*:[^/?#@" VELMORA_WS "]*[^0-9/?#@" VELMORA_WS "][^/?#@" VELMORA_WS "]*/[^?#@" VELMORA_WS "]*)@",
     "", false,
     [](std::string& out, std::string_view m, Groups, int) {
         out.append(m.substr(0, m.find(':', 3)));
         out += ":***@";
     }},
// Tokens of the well-known services, by the prefix each service gives them; the prefix stays.
    {"service token regex",
     "\\b(gh[pousr]_)[A-Za-z0-9]{36,}"
     "|\\b(github_pat_)[A-Za-z0-9_]{22,}"
     "|\\b(gl(?:pat|dt|rt|ptt)-)[A-Za-z0-9_-]{20,}"
     "|\\b(sk-(?:ant|proj|svcacct|admin)-)[A-Za-z0-9_-]{20,}"
     "|\\b(sk-)[A-Za-z0-9]{32,}"
     "|\\b(xox[abeoprs]-)[A-Za-z0-9-]{10,}"
     "|\\b(xapp-)[A-Za-z0-9-]{10,}"
     "|(hooks\\.slack\\.com/(?:services|workflows|triggers)/)[A-Za-z0-9/_+-]{16,}"
     "|\\b(AIza)[A-Za-z0-9_-]{35}"
     "|\\b((?:sk|rk)_(?:live|test)_)[A-Za-z0-9]{16,}"
     "|\\b(npm_)[A-Za-z0-9]{36}"
     "|\\b(pypi-)AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}"
     "|\\b(hf_)[A-Za-z0-9]{34,}"
     "|\\b(SG\\.)[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}"
     "|\\b(do[opr]_v1_)[a-f0-9]{64}"
     "|\\b(shp(?:at|ss|ca|pa)_)[a-fA-F0-9]{32}",
     "", true, prefix_stars},
};

constexpr int kRuleCount = static_cast<int>(sizeof kRules / sizeof kRules[0]);

bool is_secret_name(std::string_view key) {
    static const RE2 name("(?i:[A-Z0-9_-]*(?:" SECRET_WORDS ")[A-Z0-9_-]*|authorization)");
    return RE2::FullMatch(re2::StringPiece(key.data(), key.size()), name);
}

#undef P_VALUE
#undef SHELL_WORD
#undef OPTION_WORDS
#undef SECRET_WORDS
#undef NWS
#undef WS
#undef VELMORA_WS

// A constant pattern that does not compile is a defect of the build.
[[noreturn]] void broken(const char* label, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", label, error.c_str());
    std::abort();
}

// The rules as one alternation find where the next secret is; the rule that matched is then the
// first one that matches at that place on its own, and its own small pattern gives its groups (the
// groups of the whole alternation would cost a run over every rule for each match).
struct Scanner {
    std::string pattern;
    std::unique_ptr<RE2> any;
    std::vector<std::unique_ptr<RE2>> rules;
    // The first bytes each rule's matches can begin with, lowest and highest: most rules need not
    // be tried at a given place.
    std::vector<std::pair<unsigned char, unsigned char>> first_byte;
    int most_groups = 0;
};

const Scanner& scanner() {
    static const Scanner s = [] {
        Scanner out;
        for (const auto& rule : kRules) {
            auto re = std::make_unique<RE2>(rule.pattern);
            if (!re->ok()) broken(rule.label, re->error());
            out.most_groups = std::max(out.most_groups, re->NumberOfCapturingGroups());
            std::string lo, hi;
            if (re->PossibleMatchRange(&lo, &hi, 1) && !lo.empty() && !hi.empty())
                out.first_byte.emplace_back(static_cast<unsigned char>(lo[0]), static_cast<unsigned char>(hi[0]));
            else
                out.first_byte.emplace_back(0, 255);
            if (!out.pattern.empty()) out.pattern += '|';
            out.pattern += "(?:";
            out.pattern += rule.pattern;
            out.pattern += ')';
            out.rules.push_back(std::move(re));
        }
        out.any = std::make_unique<RE2>(out.pattern);
        if (!out.any->ok()) broken("redaction rules", out.any->error());
        return out;
    }();
    return s;
}

// Whether the key-value rule surely matches at the front of `rest`, told without running it: an
// ASCII key that holds one of the words (the run of key letters is the whole key: what follows a
// key is a quote, a space or the separator), the separator, and a value. False sends the caller to
// the rule itself, so only a yes must be exact.
bool surely_key_value(std::string_view rest) {
    static constexpr std::string_view kWords[] = {"TOKEN",   "SECRET",   "PASSWORD",   "PASSWD",
                                                  "PASSPHRASE", "APIKEY", "API_KEY",    "AUTH_KEY",
                                                  "ACCESS_KEY", "PRIVATE_KEY", "CREDENTIAL"};
    size_t k = 0;
    char upper[64];
    while (k < rest.size() && k < sizeof upper) {
        const char c = rest[k];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') break;
        upper[k++] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (k == 0 || k == sizeof upper || k == rest.size()) return false;
    const std::string_view key(upper, k);
    if (std::none_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return key.find(w) != key.npos; }))
        return false;
    size_t at = k;
    if (rest[at] == '"' || rest[at] == '\'') ++at;
    while (const size_t n = space_at(rest.substr(at))) at += n;
    if (at >= rest.size() || (rest[at] != ':' && rest[at] != '=')) return false;
    ++at;
    while (const size_t n = space_at(rest.substr(at))) at += n;
    return at < rest.size();
}

}  // namespace

const std::string& redaction_pattern() { return scanner().pattern; }

std::string redact_secrets(std::string_view text) {
    const Scanner& s = scanner();
    const re2::StringPiece input(text.data(), text.size());
    std::vector<re2::StringPiece> groups(static_cast<size_t>(s.most_groups + 1));
    re2::StringPiece found;
    std::string out;
    size_t done = 0;  // the text before this is in `out`
    size_t pos = 0;   // where the scan goes on
    while (pos < text.size() && s.any->Match(input, pos, text.size(), RE2::UNANCHORED, &found, 1)) {
        const size_t begin = static_cast<size_t>(found.data() - text.data());
        const auto first = static_cast<unsigned char>(text[begin]);
        const std::string_view match(found.data(), found.size());
        // The alternation's match is the match of the first rule that matches at its start. Rules
        // that cannot match here are passed over; the last one left must be it and is not asked.
        int candidates[kRuleCount];
        int count = 0;
        for (int i = 0; i < kRuleCount; ++i) {
            const auto [lo, hi] = s.first_byte[static_cast<size_t>(i)];
            if (first < lo || first > hi) continue;
            if (*kRules[i].must_hold && match.find_first_of(kRules[i].must_hold) == std::string_view::npos) continue;
            candidates[count++] = i;
        }
        // The key-value rule comes first and is the most frequent: its own test is cheaper than RE2's.
        if (count > 1 && candidates[0] == 0 && surely_key_value(text.substr(begin))) count = 1;
        for (int c = 0; c < count; ++c) {
            const int i = candidates[c];
            const Rule& rule = kRules[i];
            const RE2& re = *s.rules[static_cast<size_t>(i)];
            const int n = rule.needs_groups ? 1 + re.NumberOfCapturingGroups() : 0;
            if ((n > 0 || c + 1 < count) && !re.Match(input, begin, text.size(), RE2::ANCHOR_START, groups.data(), n))
                continue;
            if (out.empty()) out.reserve(text.size() + 64);
            out.append(text.data() + done, begin - done);
            rule.emit(out, match, groups.data() + 1, n - 1);
            done = begin + match.size();
            break;
        }
        // No rule matches the empty text, so the scan always moves on.
        pos = std::max(begin + found.size(), begin + 1);
    }
    if (out.empty()) return std::string(text);
    out.append(text.data() + done, text.size() - done);
    return out;
}

nlohmann::json redact_json(const nlohmann::json& value) {
    if (value.is_string()) return redact_secrets(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : value) out.push_back(redact_json(e));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.value().is_string() && !it.value().get_ref<const std::string&>().empty() && is_secret_name(it.key()))
                out[it.key()] = "<redacted>";
            else
                out[it.key()] = redact_json(it.value());
        }
        return out;
    }
    return value;
}

}  // namespace velmora::automation::post_session
