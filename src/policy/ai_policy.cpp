/*
 * Binds a repository's policy file to a per-user record of its content, so the repository's text
 * takes effect only while its SHA-256 equals the recorded one. Saving writes the file first and
 * then records the digest of the same text under the file's canonical path. load_trusted reads the
 * bytes once, looks up the digest, compares, and parses those bytes; plain load does no
 * comparison, so its result says nothing about trust. A shared mutex covers the store's lookup and
 * its read-modify-write.
 */
#include "policy/ai_policy.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "policy/policy_file.hpp"

namespace velmora::policy {

namespace json = core::json;

VELMORA_RECORD(AiPolicyConfig, field(version), field(system_prompt_override), field(knowledge_base_doc_id),
               field(trusted_rules), fields_default)

VELMORA_ORDERED_WRITERS(AiPolicyConfig)

namespace ai_policy {

std::filesystem::path ai_policy_path(const std::filesystem::path& repo) { return repo / ".tolvek" / "ai-policy.json"; }

core::Result<std::optional<AiPolicyConfig>> load(const std::filesystem::path& repo) {
    return policy_file::load<AiPolicyConfig>(ai_policy_path(repo));
}

namespace {

constexpr size_t kTrustStoreLimit = 4 * 1024 * 1024;

std::mutex& trust_mutex() {
    static std::mutex mu;
    return mu;
}

// The store's "policies" object; an unreadable store trusts nothing.
nlohmann::json read_store(const std::filesystem::path& store) {
    auto bytes = policy_file::read_bytes(store);
    if (!bytes || !*bytes) return nlohmann::json::object();
    // Parsing without exceptions gives a discarded value for malformed text, which fails the
    // is_object test below just as a wrong shape does.
    auto v = nlohmann::json::parse(**bytes, nullptr, false);
    if (!v.is_object() || !v.contains("policies") || !v["policies"].is_object()) {
        spdlog::warn("ai_policy: the trust store does not read; no repository policy is trusted{}",
                     core::kv("file", store.string()));
        return nlohmann::json::object();
    }
    return v["policies"];
}

}  // namespace

std::string trust_key(const std::filesystem::path& repo) {
    std::error_code ec;
    // Links are resolved so that two spellings of one repository share a key; the weak form
    // accepts a tail that does not exist, so a key can be computed before the first save.
    auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(ai_policy_path(repo), ec), ec);
    return (ec ? ai_policy_path(repo) : path).string();
}

namespace {

// Trust belongs to the repository whose own file it is: a ".tolvek" (or the file) linked into another
// repository resolves there, and that repository's trust is not this one's.
core::Result<void> policy_inside_repo(const std::filesystem::path& repo) {
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(std::filesystem::absolute(repo, ec), ec);
    if (ec) return core::failf("{}: {}", repo.string(), ec.message());
    // If /w/r/.tolvek links to /x/.tolvek, the key is /x/.tolvek/ai-policy.json, which is not
    // within /w/r, so the call fails.
    const std::filesystem::path real(trust_key(repo));
    if (!core::path_within(real, base))
        return core::failf("the AI policy file of {} resolves outside it (to {})", repo.string(), real.string());
    return {};
}

}  // namespace

core::Result<std::filesystem::path> trust_store_path() {
    VTRY(auto dir, core::config_dir());
    return dir / "ai-policy-trust.json";
}

core::Result<void> trust_content(const std::filesystem::path& repo, std::string_view text) {
    VTRY_VOID(policy_inside_repo(repo));
    VTRY(auto store, trust_store_path());
    // Held from the read to the write: otherwise two threads could start from the same store and
    // the later write would drop the earlier one's entry.
    std::lock_guard l(trust_mutex());
    auto policies = read_store(store);
    // Recording new text replaces the file's old digest, so earlier content stops matching.
    policies[trust_key(repo)] = core::sha256_hex(text);
    VTRY_VOID(core::create_dirs(store.parent_path(), 0700));
    nlohmann::ordered_json doc = {{"version", 1}, {"policies", policies}};
    return core::write_file_atomic(store, core::json::pretty(doc), 0600);
}

core::Result<void> save(const std::filesystem::path& repo, const AiPolicyConfig& config) {
    const std::string text = core::json::pretty(to_json(config));
    // Checked before writing, so that a linked folder does not make the save land in another
    // repository.
    VTRY_VOID(policy_inside_repo(repo));
    VTRY_VOID(policy_file::save_text(ai_policy_path(repo), text));
    return trust_content(repo, text);
}

core::Result<std::optional<AiPolicyConfig>> load_trusted(const std::filesystem::path& repo) {
    const auto path = ai_policy_path(repo);
    VTRY(auto bytes, policy_file::read_bytes(path));
    if (!bytes) return std::optional<AiPolicyConfig>();
    if (auto inside = policy_inside_repo(repo); !inside) {
        spdlog::warn("ai_policy: the repository's policy is not applied{}", core::kv("error", inside.error().full()));
        return std::optional<AiPolicyConfig>();
    }
    VTRY(auto store, trust_store_path());
    std::string trusted;
    {
        std::lock_guard l(trust_mutex());
        auto policies = read_store(store);
        // A missing or non-string entry leaves the digest empty, which the next test rejects.
        if (auto it = policies.find(trust_key(repo)); it != policies.end() && it->is_string()) trusted = *it;
    }
    // The digest of the very bytes that are parsed: a file swapped after the check is not the one used.
    if (trusted.empty() || trusted != core::sha256_hex(*bytes)) {
        spdlog::debug("ai_policy: the repository's policy is not trusted (new or changed); its rules and prompt are "
                     "not applied until it is saved from the workbench's AI policy dialog{}",
                     core::kv("file", path.string()));
        return std::optional<AiPolicyConfig>();
    }
    // A mismatch gives an empty result, but matching text that does not parse is an error.
    VTRY(auto cfg, policy_file::parse<AiPolicyConfig>(path, *bytes));
    return std::optional<AiPolicyConfig>(std::move(cfg));
}

}  // namespace ai_policy

}  // namespace velmora::policy

VELMORA_DEFINE_READERS(velmora::policy, AiPolicyConfig)
