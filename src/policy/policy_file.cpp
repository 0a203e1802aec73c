/*
 * Reads and writes policy files for callers that must tell three outcomes apart: no file, a file
 * that fails, and usable text. Typed loading passes through read_bytes and then the parser, which
 * calls log_unreadable on failure; both forms of saving end in one atomic write.
 */
#include "policy/policy_file.hpp"

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "policy/trusted_rules.hpp"

namespace velmora::policy::policy_file {

core::Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // The status call follows links, so a dangling link counts as no file. Once the path is known
    // to exist, a failed read is an error instead.
    if (ec || !std::filesystem::exists(path, ec)) return std::optional<std::string>();
    auto bytes = core::read_file_bounded(path, kPolicyFileLimit);
    if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("reading {}", path.string())));
    return std::optional<std::string>(std::move(*bytes));
}

void log_unreadable(const std::filesystem::path& path, std::string_view text, const core::Error& error) {
    spdlog::warn("policy_file: the policy does not read; none of its rules are in force{}{}",
                 core::kv("file", path.string()), core::kv("error", error.full()));
    // The text is parsed again as plain JSON to find the rules at fault; if it is not JSON at all,
    // the warning above is all there is to say.
    auto value = core::json::parse(text);
    if (!value) return;
    const auto* set = value->find("trusted_rules");
    const auto* rules = set && set->is_object() ? set->find("rules") : nullptr;
    if (!rules || !rules->is_array()) return;
    const auto& items = rules->as_array();
    for (size_t i = 0; i < items.size(); ++i) {
        // Each rule is read alone, so one bad rule does not hide the next. Indexes start at 0: a
        // bad second rule is logged as 1.
        auto rule = core::json::read<TrustedRuleSource>(items[i]);
        if (!rule)
            spdlog::warn("policy_file: a rule does not read{}{}{}", core::kv("file", path.string()), core::kv("rule_index", i),
                         core::kv("error", rule.error().full()));
    }
}

core::Result<void> save(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    return save_text(path, core::json::pretty(value));
}

core::Result<void> save_text(const std::filesystem::path& path, std::string_view text) {
    const auto dir = path.parent_path();
    if (auto made = core::create_dirs(dir, 0755); !made)
        return std::unexpected(std::move(made).error().context(fmt::format("creating {}", dir.string())));
    // Atomic: a gate reading the file while a page saves it sees the old or the new policy.
    if (auto w = core::write_file_atomic(path, text); !w)
        return std::unexpected(std::move(w).error().context(fmt::format("writing {}", path.string())));
    return {};
}

}  // namespace velmora::policy::policy_file
