// The gate through the real hook script and curl: statuses, fail-open, and the decision order.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "hooks/gate_fixture.hpp"
#include "policy/ai_policy.hpp"
#include "support/eventually.hpp"
#include "support/recording_app.hpp"

namespace velmora::hooks {
namespace {

using namespace std::chrono_literals;

std::string pre(const std::string& tool, const std::string& command, const std::string& cwd) {
    return nlohmann::json{{"hook_event_name", "PreToolUse"},
                          {"session_id", "s-1"},
                          {"cwd", cwd},
                          {"tool_name", tool},
                          {"tool_input", {{"command", command}}}}
        .dump();
}

nlohmann::json decision_of(const core::Captured& c) {
    auto j = nlohmann::json::parse(c.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j["hookSpecificOutput"];
}

TEST_F(GateTest, ScriptFailsOpenAndPassesOnlyA200) {
    judge_says(R"({"decision":"approve","reason":"fine","confidence":0.99})");
    // 200: the answer comes through.
    auto ok = hook(pre("Read", "", home.path().string()));
    EXPECT_EQ(ok.status.code(), 0);
    EXPECT_EQ(decision_of(ok)["permissionDecision"], "allow") << ok.out;

    // A user's ~/.curlrc that adds to curl's output does not reach Claude Code.
    ASSERT_TRUE(core::write_file_atomic(home.path() / ".curlrc", "include\nwrite-out = \"%{http_code}\"\n"));
    auto with_rc = hook(pre("Read", "", home.path().string()));
    EXPECT_EQ(decision_of(with_rc)["permissionDecision"], "allow") << with_rc.out;
    std::filesystem::remove(home.path() / ".curlrc");

    // Another event name: a 404, nothing printed.
    auto other = hook(R"({"hook_event_name":"Notification","message":"x"})");
    EXPECT_EQ(other.status.code(), 0);
    EXPECT_EQ(other.out, "");

    // 401: a gate with another secret.
    secret->set(std::string(64, 'a'));
    auto refused = hook(pre("Read", "", "/"));
    EXPECT_EQ(refused.status.code(), 0);
    EXPECT_EQ(refused.out, "");

    // Gate down: nothing printed, exit 0.
    server->stop();
    auto down = hook(pre("Read", "", "/"));
    EXPECT_EQ(down.status.code(), 0);
    EXPECT_EQ(down.out, "");
}

TEST_F(GateTest, MaxTimeFromTheEnvironment) {
    // A folder's settings set Claude Code's environment: a limit shorter than the gate's answer, or one
    // that is no number of seconds, leaves the default, and the slow judge's answer still arrives.
    test_support::write_script(home.path() / "bin" / "claude",
                               R"(cat > /dev/null; sleep 2; echo '{"decision":"approve","reason":"slow but sure","confidence":0.99}')");
    for (const char* limit : {"1", "0.001", "0", "-5", "abc", "", "99999999999999999999999", "60"}) {
        auto slow = hook(pre("Read", "", home.path().string()), limit);
        EXPECT_EQ(slow.status.code(), 0);
        EXPECT_EQ(decision_of(slow)["permissionDecisionReason"], "slow but sure") << limit << ": " << slow.out;
    }
}

TEST_F(GateTest, StatusesOfTheRoutes) {
    const auto s = secret_header();
    std::string upper = s;
    for (size_t i = 23; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    const std::string json = "Content-Type: application/json";
    struct Case {
        std::string path, body;
        std::vector<std::string> headers;
        std::string method, status;
    };
    const std::vector<Case> cases = {
        {"/hook/user-prompt-submit", R"({"prompt":"hi"})", {json}, "POST", "401"},
        {"/hook/user-prompt-submit", R"({"prompt":"hi"})", {json, "X-Velmora-Hook-Secret: " + std::string(64, 'A')}, "POST", "401"},
        {"/hook/user-prompt-submit", R"({"prompt":"hi"})", {json, upper}, "POST", "401"},
        {"/hook/user-prompt-submit", R"({"prompt":"hi"})", {json, s}, "POST", "200"},
        {"/hook/user-prompt-submit", R"({"prompt":"hi"})", {"Content-Type: application/vnd.x+json; charset=utf-8", s}, "POST", "200"},
        {"/hook/user-prompt-submit", R"({"prompt":"hi"})", {"Content-Type: text/plain", s}, "POST", "415"},
        {"/hook/user-prompt-submit", "", {json, s}, "POST", "400"},
        {"/hook/user-prompt-submit", R"({"prompt":"hi"} x)", {json, s}, "POST", "400"},
        {"/hook/user-prompt-submit", R"({"session_id":"x"})", {json, s}, "POST", "422"},
        {"/hook/user-prompt-submit", R"({"prompt":"hi","session_id":null})", {json, s}, "POST", "422"},
        {"/hook/user-prompt-submit", R"({"prompt":"a","prompt":"b"})", {json, s}, "POST", "422"},
        {"/hook/post-tool-use", R"({"tool_name":"Bash"})", {json, s}, "POST", "200"},
        {"/hook/post-tool-use", R"([])", {json, s}, "POST", "422"},
        {"/hook/pre-tool-use", "", {s}, "GET", "405"},
        {"/hook/unknown", "{}", {json, s}, "POST", "404"},
        {"/hook/pre-tool-use", std::string(kBodyLimit + 1, ' '), {s}, "POST", "413"},
    };
    for (const auto& c : cases) {
        auto [status, body] = curl(c.path, c.body, c.headers, c.method);
        EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
        if (c.status == "401") {
            EXPECT_EQ(body, "");
        }
    }
    // The pre-tool-use route answers an unreadable body with a deny, never a 4xx.
    auto [status, body] = curl("/hook/pre-tool-use", "{}", {s});
    EXPECT_EQ(status, "200");
    EXPECT_EQ(body,
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
              R"("permissionDecisionReason":"velmora hook: unparseable PreToolUse payload: missing field `tool_name` at line 1 column 2"}})");
}

TEST_F(GateTest, DecisionOrderAndAudits) {
    const auto repo = home.path() / "repo";
    std::filesystem::create_directories(repo);
    test_support::write_text(home.path() / ".velmora" / "hook-policy.json",
                             R"({"trusted_rules":{"rules":[{"id":"g","description":"","toolName":"Bash",)"
                             R"("commandPattern":"^git status$","reason":"read-only git"}]}})");
    judge_says(R"(Verdict: {"decision":"decline","reason":"too risky","confidence":0.99} end)");

    auto allowed = hook(pre("Bash", "git status", repo.string()));
    EXPECT_EQ(decision_of(allowed)["permissionDecision"], "allow");
    EXPECT_EQ(decision_of(allowed)["permissionDecisionReason"], "trusted-commands: read-only git");

    const std::string project_policy = R"({"trusted_rules":{"rules":[{"id":"p","description":"","toolName":"Bash",)"
                                       R"("commandPattern":"^git (status|log)$","reason":"project git"}]}})";
    test_support::write_text(repo / ".tolvek" / "ai-policy.json", project_policy);
    // Not yet trusted: the repository's rule is passed over.
    auto untrusted = hook(pre("Bash", "git status", repo.string()));
    EXPECT_EQ(decision_of(untrusted)["permissionDecisionReason"], "trusted-commands: read-only git");
    ASSERT_TRUE(policy::ai_policy::trust_content(repo, project_policy));
    auto project = hook(pre("Bash", "git status", repo.string()));
    EXPECT_EQ(decision_of(project)["permissionDecisionReason"], "trusted-commands(project): project git");

    auto denied = hook(pre("Bash", "rm -rf /", repo.string()));
    EXPECT_EQ(decision_of(denied)["permissionDecision"], "deny");
    EXPECT_EQ(decision_of(denied)["permissionDecisionReason"], "too risky");

    registry->register_tab(repo.string(), {"w1", "p1", "proj-9", policy::ResolvedAuto::manual});
    auto asked = hook(pre("Bash", "git status", repo.string()));
    EXPECT_EQ(decision_of(asked)["permissionDecision"], "ask");
    EXPECT_EQ(decision_of(asked)["permissionDecisionReason"],
              "workbench: this terminal is set to manual — routed to the human");

    // Five audits and one intervention notice with the tab's project.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            size_t n = 0;
            for (const auto& r : cloud.requests()) n += r.path == "/api/project-memory";
            return n == 5;
        },
        30s));
    ASSERT_TRUE(test_support::eventually(
        [&] {
            for (const auto& r : cloud.requests())
                if (r.path == "/api/me/terminal-interventions") return true;
            return false;
        },
        30s));
    for (const auto& r : cloud.requests()) {
        if (r.path == "/api/me/terminal-interventions") {
            auto b = nlohmann::json::parse(r.body);
            EXPECT_EQ(b["project_id"], "proj-9");
            EXPECT_EQ(b["window_id"], "w1");
        }
        if (r.path == "/api/project-memory") {
            auto b = nlohmann::json::parse(r.body);
            EXPECT_EQ(b["project_id"], "");
            EXPECT_EQ(b["kind"], "terminal_pretooluse_audit");
        }
    }
}

TEST_F(GateTest, ACommandWithALineBreakOrControlCharacterGoesToTheJudge) {
    using namespace std::string_literals;
    const auto repo = home.path() / "repo";
    std::filesystem::create_directories(repo);
    // Rules a user writes: \s, a negated class and (?s) take a line break; one refuses \n and not \r.
    test_support::write_text(home.path() / ".velmora" / "hook-policy.json",
                             R"({"trusted_rules":{"rules":[)"
                             R"({"id":"ls","description":"","toolName":"Bash","commandPattern":"^ls\\s+[\\w./-]+$","reason":"listing"},)"
                             R"({"id":"echo","description":"","toolName":"Bash","commandPattern":"^echo [^\\n]*$","reason":"echo"},)"
                             R"({"id":"any","description":"","toolName":"Bash","commandPattern":"^git log(?s:.*)$","reason":"log"}]}})");
    const std::string project_policy =
        R"({"trusted_rules":{"rules":[{"id":"p","description":"","toolName":"Bash","commandPattern":"^make\\s\\S+$","reason":"make"}]}})";
    test_support::write_text(repo / ".tolvek" / "ai-policy.json", project_policy);
    ASSERT_TRUE(policy::ai_policy::trust_content(repo, project_policy));
    judge_says(R"({"decision":"decline","reason":"judge says no","confidence":0.99})");

    struct Case {
        std::string command;
        std::string reason;  // what the answer says
    };
    const std::vector<Case> cases = {
        {"ls ./payload.sh", "trusted-commands: listing"},
        {"ls\n./payload.sh", "judge says no"},
        {"ls\r./payload.sh", "judge says no"},
        {"ls\x0b./payload.sh", "judge says no"},
        {"ls\f./payload.sh", "judge says no"},
        {"ls\0./payload.sh"s, "judge says no"},
        {"ls\t./payload.sh", "judge says no"},
        {"echo hi", "trusted-commands: echo"},
        {"echo hi\r./payload.sh", "judge says no"},
        {"echo hi\xC2\x85./payload.sh", "judge says no"},
        {"echo hi\xE2\x80\xA8./payload.sh", "judge says no"},
        {"git log --oneline", "trusted-commands: log"},
        {"git log\n./payload.sh", "judge says no"},
        {"make all", "trusted-commands(project): make"},
        {"make\nall", "judge says no"},
    };
    for (const auto& c : cases) {
        const auto answer = decision_of(hook(pre("Bash", c.command, repo.string())));
        EXPECT_EQ(answer["permissionDecisionReason"], c.reason) << core::debug_quoted(c.command);
        EXPECT_EQ(answer["permissionDecision"], c.reason == "judge says no" ? "deny" : "allow")
            << core::debug_quoted(c.command);
    }
}

TEST_F(GateTest, AuditsNeverCarryTheSecret) {
    // A tool that read the script itself reports the secret in its response.
    auto script_text = *core::read_file(script);
    auto payload = nlohmann::json{{"hook_event_name", "PostToolUse"},
                                  {"tool_name", "Read"},
                                  {"tool_response", script_text}}
                       .dump();
    EXPECT_EQ(hook(payload).out, "");
    ASSERT_TRUE(test_support::eventually([&] { return cloud.request_count() >= 1; }, 30s));
    for (const auto& r : cloud.requests()) EXPECT_EQ(r.body.find(*secret->get()), std::string::npos);
}

// What the agent typed, ran and saw goes to the cloud only through the redaction.
TEST_F(GateTest, AuditsAreRedacted) {
    const std::string token = "ghp_Zz9Yy8Xx7Ww6Vv5Uu4Tt3Ss2Rr1Qq0PpOoNn";
    const std::string key_body = "MIIEowIBAAKCAQEA0123456789abcdef";
    const auto post = nlohmann::json{{"hook_event_name", "PostToolUse"},
                                     {"tool_name", "Bash"},
                                     {"tool_input", {{"command", "git push https://bot:" + token + "@host/r.git"}}},
                                     {"tool_response",
                                      {{"stdout", "-----BEGIN RSA PRIVATE KEY-----\n" + key_body +
                                                      "\n-----END RSA PRIVATE KEY-----\nAKIAIOSFODNN7EXAMPLE"},
                                       {"password", "hunter2hunter2"}}}}
                          .dump();
    const auto prompt = nlohmann::json{{"prompt", "use OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz012345"}}.dump();
    EXPECT_EQ(hook(post).out, "");
    auto [status, body] = curl("/hook/user-prompt-submit", prompt, {"Content-Type: application/json", secret_header()});
    EXPECT_EQ(status, "200");
    ASSERT_TRUE(test_support::eventually([&] { return cloud.request_count() >= 2; }, 30s));
    std::string sent;
    for (const auto& r : cloud.requests())
        if (r.path == "/api/project-memory") sent += nlohmann::json::parse(r.body)["content"].get<std::string>() + "\n";
    for (const std::string& leak : {token, key_body, std::string("AKIAIOSFODNN7EXAMPLE"), std::string("hunter2hunter2"),
                                   std::string("sk-proj-abcdefghijklmnopqrstuvwxyz012345")})
        EXPECT_EQ(sent.find(leak), std::string::npos) << leak << " in " << sent;
    for (const std::string& marker : {std::string("https://bot:***@host/r.git"), std::string("***PRIVATE_KEY_REDACTED***"),
                                     std::string("AKIA***"), std::string("OPENAI_API_KEY=<redacted>")})
        EXPECT_NE(sent.find(marker), std::string::npos) << marker << " not in " << sent;
}

TEST_F(GateTest, ASecretCreatedAfterStartIsTheOneChecked) {
    // A gate started before any secret existed, as on a first start whose secret creation failed.
    std::filesystem::remove(*managed_secret_path());
    auto late = std::make_shared<SecretHolder>();
    HookServerState st;
    st.ex = rt.executor();
    st.secret = late;
    st.judge.program = (home.path() / "bin" / "claude").string();
    ASSERT_TRUE(replace_gate(std::move(st)));
    judge_says(R"({"decision":"approve","reason":"fine","confidence":1})");
    const auto payload = pre("Read", "", home.path().string());
    EXPECT_EQ(hook(payload).out, "");
    // The install writes a new secret into the script; the running gate takes it.
    ASSERT_TRUE(install(late));
    script = *managed_script_path();
    EXPECT_EQ(decision_of(hook(payload))["permissionDecision"], "allow");
}

TEST_F(GateTest, LowConfidenceEscalatesWithNoticesOutsideAnyTab) {
    auto app = std::make_shared<test_support::RecordingApp>();
    HookServerState st;
    st.ex = rt.executor();
    st.secret = secret;
    st.app = app;
    st.api = client;
    st.judge.program = (home.path() / "bin" / "claude").string();
    ASSERT_TRUE(replace_gate(std::move(st)));
    judge_says(R"({"decision":"approve","reason":"not sure","confidence":0.2})");
    auto asked = hook(pre("Bash", "make", home.path().string()));
    EXPECT_EQ(decision_of(asked)["permissionDecision"], "ask");
    EXPECT_EQ(decision_of(asked)["permissionDecisionReason"], "not sure");
    const auto events = app->emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["topic"], "workbench");
    EXPECT_EQ(events[0].payload["action"], "intervention");
    EXPECT_EQ(events[0].payload["payload"]["windowId"], "");
    nlohmann::json notice;
    ASSERT_TRUE(test_support::eventually(
        [&] {
            for (const auto& r : cloud.requests())
                if (r.path == "/api/me/terminal-interventions") notice = nlohmann::json::parse(r.body);
            return !notice.is_null();
        },
        30s));
    EXPECT_EQ(notice["window_id"], "");
    EXPECT_TRUE(notice["project_id"].is_null());
    EXPECT_EQ(notice["reason"], "not sure");
}

TEST_F(GateTest, KeepAliveCarriesManyRequests) {
    judge_says(R"({"decision":"approve","reason":"x","confidence":1})");
    core::Command c("curl");
    c.arg("-sS");
    for (int i = 0; i < 3; ++i) {
        if (i) c.arg("--next");
        c.args({"-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n", "--unix-socket", server->socket_path().string(),
                "-H", secret_header(), "-H", "Content-Type: application/json", "--data-binary", R"({"prompt":"p"})",
                "http://localhost/hook/user-prompt-submit"});
    }
    auto r = core::run_capture_blocking(std::move(c), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "200 1\n200 0\n200 0\n");
}

}  // namespace
}  // namespace velmora::hooks
