#include "policy/trusted_rules.hpp"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "core/control_chars.hpp"
#include "core/log.hpp"
#include "core/record.hpp"

namespace velmora::policy {

namespace json = core::json;

VELMORA_RECORD(TrustedRuleSource, field(id), field(description), field_as("toolName", tool_name),
               field_as("commandPattern", command_pattern),
               field_as("denyIfContainsAny", deny_if_contains_any).or_default(), field(reason))

VELMORA_RECORD(TrustedRuleConfig, field(version), field(rules), fields_default)

VELMORA_ORDERED_WRITERS(TrustedRuleSource, TrustedRuleConfig)

namespace {

// The pattern's last character is an end anchor, not an escaped "$" (an odd run of backslashes before it).
bool ends_with_anchor(std::string_view p) {
    if (p.empty() || p.back() != '$') return false;
    size_t slashes = 0;
    for (size_t i = p.size() - 1; i > 0 && p[i - 1] == '\\'; --i) ++slashes;
    return slashes % 2 == 0;
}

constexpr std::string_view kSpace = R"(\t\n\x0B\f\r \x{85}\p{Z})";
constexpr std::string_view kWord = R"(\p{L}\p{M}\p{Nd}\p{Pc})";

}  // namespace

std::string unicode_classes(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[++i];
            if (e == 'Q') {  // a literal run up to \E
                const size_t end = p.find("\\E", i + 1);
                const size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out += p.substr(i - 1, stop - (i - 1));
                i = stop - 1;
                continue;
            }
            switch (e) {
                case 'd': out += "\\p{Nd}"; break;
                case 'D': out += "\\P{Nd}"; break;
                case 's':
                    if (in_class) out += kSpace;
                    else (out += '[', out += kSpace, out += ']');
                    break;
                case 'w':
                    if (in_class) out += kWord;
                    else (out += '[', out += kWord, out += ']');
                    break;
                // A negated union cannot stand inside brackets: there RE2's ASCII forms stay.
                case 'S':
                    if (in_class) out += "\\S";
                    else (out += "[^", out += kSpace, out += ']');
                    break;
                case 'W':
                    if (in_class) out += "\\W";
                    else (out += "[^", out += kWord, out += ']');
                    break;
                default: out += '\\', out += e;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A "]" first (after an optional "^") is a member, not the end.
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
            continue;
        }
        if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
            const size_t end = p.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out += p.substr(i, end + 2 - i);
                i = end + 1;
                continue;
            }
        }
        if (in_class && c == ']') in_class = false;
        out += c;
    }
    return out;
}

std::vector<TrustedRule> compile_rules(const TrustedRuleConfig& config) {
    std::vector<TrustedRule> out;
    out.reserve(config.rules.size());
    for (const auto& r : config.rules) {
        const auto& pat = r.command_pattern;
        if (pat.empty() || pat.front() != '^' || !ends_with_anchor(pat)) {
            spdlog::warn("trusted_commands: skipping rule whose pattern is not anchored with ^/${}{}",
                         core::kv("rule_id", r.id), core::kv("pattern", pat));
            continue;
        }
        RE2::Options opts;
        opts.set_log_errors(false);
        auto re = std::make_shared<const RE2>(unicode_classes(pat), opts);
        if (!re->ok()) {
            spdlog::warn("trusted_commands: skipping rule with invalid regex{}{}", core::kv("rule_id", r.id),
                         core::kv("error", re->error()));
            continue;
        }
        out.push_back({r.id, r.tool_name, std::move(re), r.deny_if_contains_any, r.reason});
    }
    return out;
}

const TrustedRule* match_trusted(const std::vector<TrustedRule>& rules, std::string_view tool_name,
                                 std::string_view command) {
    // A line break ends a command for a shell, and "\s" or a negated class matches one: whatever a
    // pattern says, such a command (or one with any other control character) is never trusted; the
    // judge sees it.
    if (core::has_control_or_line_break(command)) return nullptr;
    for (const auto& r : rules) {
        if (r.tool_name != tool_name) continue;
        // The whole command: "^a|b$" or a (?m) pattern anchors each line or branch alone, so the
        // engine, not the pattern's text, holds the match to the full command.
        if (!RE2::FullMatch(command, *r.compiled_pattern)) continue;
        bool denied = false;
        for (const auto& d : r.deny_if_contains_any)
            if (command.find(d) != std::string_view::npos) {
                denied = true;
                break;
            }
        if (!denied) return &r;
    }
    return nullptr;
}

std::vector<TrustedRule> load_rules_fail_safe(std::string_view text) {
    auto cfg = json::read_text<TrustedRuleConfig>(text);
    if (!cfg) {
        spdlog::warn("trusted_commands: corrupt config, falling back to empty rule set{}",
                     core::kv("error", cfg.error().full()));
        return {};
    }
    return compile_rules(*cfg);
}

}  // namespace velmora::policy

VELMORA_DEFINE_READERS(velmora::policy, TrustedRuleSource, TrustedRuleConfig)
