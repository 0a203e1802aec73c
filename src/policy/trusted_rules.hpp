#pragma once
// Trusted-command rules: a tool name, an anchored pattern over the command text and substrings that
// disqualify it. A rule that matches lets a tool call pass without the judge.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace re2 {
class RE2;
}

namespace velmora::policy {

struct TrustedRuleSource {
    std::string id;
    std::string description;
    std::string tool_name;
    std::string command_pattern;
    std::vector<std::string> deny_if_contains_any;
    std::string reason;
    bool operator==(const TrustedRuleSource&) const = default;
};

struct TrustedRuleConfig {
    uint32_t version = 1;  // what a file without "version" reads as
    std::vector<TrustedRuleSource> rules;
    // The empty rule set the program makes itself.
    static TrustedRuleConfig empty() { return {0, {}}; }
    bool operator==(const TrustedRuleConfig&) const = default;
};

struct TrustedRule {
    std::string id;
    std::string tool_name;
    std::shared_ptr<const re2::RE2> compiled_pattern;
    std::vector<std::string> deny_if_contains_any;
    std::string reason;
};

// The pattern with \d, \s, \w (and their negations outside brackets) widened to their Unicode
// meaning; RE2's own are ASCII only.
std::string unicode_classes(std::string_view pattern);

// The rules that compile, in order; the others are skipped with a warning each.
std::vector<TrustedRule> compile_rules(const TrustedRuleConfig& config);
// The first rule for this tool whose pattern matches and no deny substring occurs; null for none.
const TrustedRule* match_trusted(const std::vector<TrustedRule>& rules, std::string_view tool_name,
                                 std::string_view command);
// A rule set as text; an empty list (with a warning) when it does not read.
std::vector<TrustedRule> load_rules_fail_safe(std::string_view text);

nlohmann::ordered_json to_json(const TrustedRuleSource& r);
nlohmann::ordered_json to_json(const TrustedRuleConfig& c);

}  // namespace velmora::policy

VELMORA_DECLARE_READERS(velmora::policy, TrustedRuleSource, TrustedRuleConfig)
