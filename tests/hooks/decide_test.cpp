// The pre-tool-use decision as a pure function, and the policies behind it as the cache reads them:
// trusted rules of both files, a repository policy applied only while its exact content is trusted,
// files that change, and files that do not read.
#include "hooks/decide.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "hooks/policy_cache.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace velmora::hooks {
namespace {

using policy::ResolvedAuto;

policy::TrustedRuleSource rule(std::string tool, std::string pattern, std::string reason,
                                  std::vector<std::string> deny = {}) {
    return {"r", "", std::move(tool), std::move(pattern), std::move(deny), std::move(reason)};
}

std::shared_ptr<const CompiledHookPolicy> global_with(std::vector<policy::TrustedRuleSource> rules,
                                                      std::string prompt = "global prompt") {
    policy::HookPolicyConfig c;
    c.system_prompt = std::move(prompt);
    c.trusted_rules.rules = std::move(rules);
    return std::make_shared<const CompiledHookPolicy>(compile(std::move(c)));
}

std::shared_ptr<const CompiledAiPolicy> repo_with(std::vector<policy::TrustedRuleSource> rules,
                                                  std::optional<std::string> prompt = std::nullopt) {
    policy::AiPolicyConfig c;
    c.system_prompt_override = std::move(prompt);
    c.trusted_rules.rules = std::move(rules);
    return std::make_shared<const CompiledAiPolicy>(compile(std::move(c)));
}

PreToolUsePayload call(std::string tool, nlohmann::json input, std::string cwd = "/repo") {
    PreToolUsePayload p;
    p.tool_name = std::move(tool);
    p.tool_input = std::move(input);
    p.common.cwd = std::move(cwd);
    return p;
}

nlohmann::json cmd(std::string c) { return {{"command", std::move(c)}}; }

TEST(Decide, TheFixedOrder) {
    const auto git = global_with({rule("Bash", "^git status$", "read-only git")});
    const auto project = repo_with({rule("Bash", "^git (status|log)$", "project git")});
    const auto guarded = global_with({rule("Bash", "^rm .*$", "cleanup", {"-rf"})});
    struct Case {
        std::string name;
        PreToolUsePayload payload;
        std::optional<ResolvedAuto> tab;
        Policies policies;
        std::optional<Outcome> outcome;  // none: the judge decides
    };
    const std::string manual = "workbench: this terminal is set to manual — routed to the human";
    const std::vector<Case> cases = {
        {"manual tab asks even where a rule allows", call("Bash", cmd("git status")), ResolvedAuto::manual,
         {git, project}, Outcome{Verdict::ask, manual}},
        {"manual tab with no policy", call("Read", nullptr), ResolvedAuto::manual, {}, Outcome{Verdict::ask, manual}},
        {"global rule", call("Bash", cmd("git status")), std::nullopt, {git, nullptr},
         Outcome{Verdict::allow, "trusted-commands: read-only git"}},
        {"auto tab lets the rules decide", call("Bash", cmd("git status")), ResolvedAuto::auto_, {git, nullptr},
         Outcome{Verdict::allow, "trusted-commands: read-only git"}},
        {"the repository's rule comes first", call("Bash", cmd("git status")), std::nullopt, {git, project},
         Outcome{Verdict::allow, "trusted-commands(project): project git"}},
        {"the repository's rule alone", call("Bash", cmd("git log")), std::nullopt, {git, project},
         Outcome{Verdict::allow, "trusted-commands(project): project git"}},
        {"the whole command must match", call("Bash", cmd("git status; rm -rf /")), std::nullopt, {git, project},
         std::nullopt},
        {"another tool's rule", call("Read", cmd("git status")), std::nullopt, {git, project}, std::nullopt},
        {"a deny substring disqualifies", call("Bash", cmd("rm -rf build")), std::nullopt, {guarded, nullptr},
         std::nullopt},
        {"without the deny substring", call("Bash", cmd("rm build")), std::nullopt, {guarded, nullptr},
         Outcome{Verdict::allow, "trusted-commands: cleanup"}},
        {"a command that is not text is empty", call("Bash", {{"command", 5}}), std::nullopt, {git, project},
         std::nullopt},
        {"no rule", call("Bash", cmd("make")), std::nullopt, {git, project}, std::nullopt},
        {"no policies at all", call("Bash", cmd("git status")), std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Decision d = decide(c.payload, c.tab, c.policies);
        if (c.outcome) {
            ASSERT_TRUE(std::holds_alternative<Outcome>(d)) << c.name;
            EXPECT_EQ(std::get<Outcome>(d).verdict, c.outcome->verdict) << c.name;
            EXPECT_EQ(std::get<Outcome>(d).reason, c.outcome->reason) << c.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<JudgeRequest>(d)) << c.name;
        }
    }
}

TEST(Decide, WhatTheJudgeIsGiven) {
    const auto global = global_with({}, "global prompt");
    struct Case {
        std::string name;
        PreToolUsePayload payload;
        Policies policies;
        std::string prompt, details, dir;
    };
    const std::vector<Case> cases = {
        {"the global prompt", call("Bash", cmd("make")), {global, nullptr}, "global prompt",
         "Tool: Bash\nInput: {\"command\":\"make\"}", "/repo"},
        {"the repository's override", call("Bash", cmd("make")), {global, repo_with({}, "repo prompt")}, "repo prompt",
         "Tool: Bash\nInput: {\"command\":\"make\"}", "/repo"},
        {"an empty override is a prompt", call("Bash", cmd("make")), {global, repo_with({}, "")}, "",
         "Tool: Bash\nInput: {\"command\":\"make\"}", "/repo"},
        {"no override keeps the global prompt", call("Bash", cmd("make")), {global, repo_with({})}, "global prompt",
         "Tool: Bash\nInput: {\"command\":\"make\"}", "/repo"},
        {"no cwd, no input", call("Edit", nullptr, ""), {global, nullptr}, "global prompt", "Tool: Edit\nInput: null",
         "."},
        {"sorted keys", call("Edit", {{"z", 1}, {"a", "x"}}), {global, nullptr}, "global prompt",
         "Tool: Edit\nInput: {\"a\":\"x\",\"z\":1}", "/repo"},
        {"the default policy", call("Bash", cmd("make")), {}, policy::HookPolicyConfig{}.system_prompt,
         "Tool: Bash\nInput: {\"command\":\"make\"}", "/repo"},
    };
    for (const auto& c : cases) {
        const Decision d = decide(c.payload, std::nullopt, c.policies);
        ASSERT_TRUE(std::holds_alternative<JudgeRequest>(d)) << c.name;
        const auto& j = std::get<JudgeRequest>(d);
        EXPECT_EQ(j.mode.system_prompt, c.prompt) << c.name;
        EXPECT_EQ(j.details, c.details) << c.name;
        EXPECT_EQ(j.dir, c.dir) << c.name;
        EXPECT_EQ(j.kind, "tool:" + c.payload.tool_name) << c.name;
        // The judge policy is the global file's, whatever the repository says.
        const auto& policy = c.policies.global ? c.policies.global->config : policy::HookPolicyConfig{};
        EXPECT_EQ(j.mode.judge_policy, policy.judge_policy) << c.name;
    }
}

TEST(Decide, TheJudgesRouteAsTheAnswer) {
    struct Case {
        core::Result<runtime::JudgeRoute> route;
        Verdict verdict;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {runtime::JudgeRoute{false, "approve", "fine"}, Verdict::allow, "fine"},
        {runtime::JudgeRoute{false, "deny", "risky"}, Verdict::deny, "risky"},
        {runtime::JudgeRoute{true, "", "not sure"}, Verdict::ask, "not sure"},
        // Only the message itself, never its context lines.
        {std::unexpected(core::Error("evaluate_judge_decision: timed out after 25s")), Verdict::deny,
         "judge evaluation failed: evaluate_judge_decision: timed out after 25s"},
        {std::unexpected(core::Error("No such file or directory").context("evaluate_judge_decision: claude -p failed")),
         Verdict::deny, "judge evaluation failed: evaluate_judge_decision: claude -p failed"},
    };
    for (const auto& c : cases) {
        const Outcome o = judge_outcome_to_response(c.route);
        EXPECT_EQ(o.verdict, c.verdict) << c.reason;
        EXPECT_EQ(o.reason, c.reason);
    }
    EXPECT_EQ(wire_name(Verdict::allow), "allow");
    EXPECT_EQ(wire_name(Verdict::deny), "deny");
    EXPECT_EQ(wire_name(Verdict::ask), "ask");
}

class PolicyCacheTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(repo); }
    std::filesystem::path global_file() const { return home.path() / ".velmora" / "hook-policy.json"; }
    std::filesystem::path repo_file() const { return repo / ".tolvek" / "ai-policy.json"; }
    static std::string policy(const std::string& reason) {
        return R"({"trusted_rules":{"rules":[{"id":"g","description":"","toolName":"Bash",)"
               R"("commandPattern":"^git status$","reason":")" +
               reason + R"("}]}})";
    }
    // The reason of the first rule of each policy in force; "-" for none.
    static std::pair<std::string, std::string> reasons(const Policies& p) {
        auto first = [](const auto& policy) {
            return policy && !policy->rules.empty() ? policy->rules.front().reason : std::string("-");
        };
        return {first(p.global), first(p.repository)};
    }

    test_support::TempHome home;
    std::filesystem::path repo = home.path() / "repo";
};

TEST_F(PolicyCacheTest, EveryChangeIsReadAtTheNextCall) {
    PolicyCache cache;
    using Reasons = std::pair<std::string, std::string>;
    EXPECT_EQ(reasons(cache.load(repo.string())), (Reasons{"-", "-"}));
    EXPECT_EQ(cache.load(repo.string()).global->config, policy::HookPolicyConfig{});

    // Rewritten in place at once, with the same size: still seen.
    test_support::write_text(global_file(), policy("one"));
    EXPECT_EQ(reasons(cache.load(repo.string())).first, "one");
    test_support::write_text(global_file(), policy("two"));
    EXPECT_FALSE(cache.lookup(repo.string())) << "a file changed just now is not taken from the cache";
    EXPECT_EQ(reasons(cache.load(repo.string())).first, "two");

    // A repository policy: passed over until trusted; a change of its content, or of the trust, voids it.
    test_support::write_text(repo_file(), policy("repo-a"));
    EXPECT_EQ(reasons(cache.load(repo.string())), (Reasons{"two", "-"}));
    ASSERT_TRUE(policy::ai_policy::trust_content(repo, policy("repo-a")));
    EXPECT_EQ(reasons(cache.load(repo.string())), (Reasons{"two", "repo-a"}));
    test_support::write_text(repo_file(), policy("repo-b"));
    EXPECT_EQ(reasons(cache.load(repo.string())), (Reasons{"two", "-"}));
    ASSERT_TRUE(policy::ai_policy::trust_content(repo, policy("repo-b")));
    EXPECT_EQ(reasons(cache.load(repo.string())), (Reasons{"two", "repo-b"}));
    ASSERT_TRUE(policy::ai_policy::trust_content(repo, policy("other")));
    EXPECT_EQ(reasons(cache.load(repo.string())), (Reasons{"two", "-"}));

    // Another folder has its own policy, or none.
    EXPECT_EQ(reasons(cache.load((home.path() / "elsewhere").string())), (Reasons{"two", "-"}));
    std::filesystem::remove(global_file());
    EXPECT_EQ(reasons(cache.load(repo.string())).first, "-");
}

TEST_F(PolicyCacheTest, UnchangedFilesAreReadOnce) {
    PolicyCache cache(std::chrono::milliseconds(0));
    test_support::write_text(global_file(), policy("one"));
    test_support::write_text(repo_file(), policy("repo"));
    ASSERT_TRUE(policy::ai_policy::trust_content(repo, policy("repo")));
    const Policies first = cache.load(repo.string());
    const size_t reads = cache.reads();
    auto again = cache.lookup(repo.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->global, first.global);
    EXPECT_EQ(again->repository, first.repository);
    EXPECT_EQ(cache.load(repo.string()).repository, first.repository);
    EXPECT_EQ(cache.reads(), reads);

    // An atomic save is a new file; only what changed is read.
    ASSERT_TRUE(core::write_file_atomic(global_file(), policy("two")));
    EXPECT_FALSE(cache.lookup(repo.string()));
    const Policies next = cache.load(repo.string());
    EXPECT_EQ(reasons(next).first, "two");
    EXPECT_EQ(next.repository, first.repository);
    EXPECT_EQ(cache.reads(), reads + 1);
}

TEST_F(PolicyCacheTest, APolicyThatDoesNotReadIsLoggedAndIgnored) {
    PolicyCache cache;
    test_support::LogCapture log;
    const std::string bad_rule =
        R"({"trusted_rules":{"rules":[{"id":"g","toolName":"Bash","commandPattern":"^x$","reason":"x"},{"id":5}]}})";
    test_support::write_text(global_file(), bad_rule);
    test_support::write_text(repo_file(), "{ not json");
    ASSERT_TRUE(policy::ai_policy::trust_content(repo, "{ not json"));
    const Policies p = cache.load(repo.string());
    EXPECT_EQ(p.global->config, policy::HookPolicyConfig{});
    EXPECT_TRUE(p.global->rules.empty()) << "no rule of a file that does not read is in force";
    EXPECT_FALSE(p.repository);
    size_t files = 0;
    for (const auto& l : log.starting_with("policy_file: the policy does not read")) {
        files += l.text.find(global_file().string()) != std::string::npos;
        files += l.text.find(repo_file().string()) != std::string::npos;
    }
    EXPECT_EQ(files, 2u);
    EXPECT_FALSE(log.starting_with("policy_file: a rule does not read").empty());

    // A rule whose pattern does not compile is skipped; the others apply.
    test_support::write_text(global_file(),
                             R"({"trusted_rules":{"rules":[{"id":"a","description":"","toolName":"Bash",)"
                             R"("commandPattern":"^(x$","reason":"bad"},{"id":"b","description":"","toolName":"Bash",)"
                             R"("commandPattern":"^y$","reason":"good"}]}})");
    const Policies q = cache.load(repo.string());
    ASSERT_EQ(q.global->rules.size(), 1u);
    EXPECT_EQ(q.global->rules[0].reason, "good");
}

}  // namespace
}  // namespace velmora::hooks
