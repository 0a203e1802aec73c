// Secret redaction against secrets as the services issue them, and ordinary output that must pass.
#include "automation/redact.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::automation::post_session {
namespace {

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string k36 = "Zz9Yy8Xx7Ww6Vv5Uu4Tt3Ss2Rr1Qq0PpOoNn";  // 36 letters and digits
const std::string aws_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct Case {
    const char* kind;
    std::string in, out;
};

TEST(RedactSecrets, EachKindOfRealLookingSecret) {
    const std::vector<Case> cases = {
        {"GitHub classic token", "push with ghp_" + k36 + " done", "push with ghp_*** done"},
        {"GitHub OAuth token", "gho_" + k36, "gho_***"},
        {"GitHub fine-grained token", "github_pat_11ABCDEFG0" + repeat("aB3_", 20) + " x", "github_pat_*** x"},
        {"GitLab token", "glpat-" + repeat("xY9-", 5), "glpat-***"},
        {"AWS access key id", "id AKIAIOSFODNN7EXAMPLE.", "id AKIA***."},
        {"AWS temporary key id", "ASIAY34FZKBOKMUTVV7A", "ASIA***"},
        {"AWS key pair (credentials export)", "AKIAIOSFODNN7EXAMPLE," + aws_secret + "\n", "AKIA***,***\n"},
        {"AWS secret key after its name", "aws configure set aws_secret_access_key " + aws_secret,
         "aws configure set aws_secret_access_key ***"},
        {"AWS secret key in JSON", "{\"SecretAccessKey\": \"" + aws_secret + "\", \"Expiration\": 1}",
         "{\"SecretAccessKey\"=<redacted> \"Expiration\": 1}"},
        {"Anthropic key", "key sk-ant-api03-" + repeat("Ab3_-", 8) + "AA", "key sk-ant-***"},
        {"OpenAI project key", "sk-proj-" + repeat("Q7_x-", 10), "sk-proj-***"},
        {"OpenAI key", "OPENAI sk-" + repeat("T3BlbkFJ", 6), "OPENAI sk-***"},
        {"Slack bot token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "xoxb-***"},
        {"Slack user token", "(xoxp-123456789012-1234567890123)", "(xoxp-***)"},
        {"Slack webhook", "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX",
         "https://hooks.slack.com/services/***"},
        {"Google API key", "AIza" + repeat("SyA0-_b", 5), "AIza***"},
        {"Stripe secret key", "sk_live_" + repeat("4eC39HqLyjWDarjtT1zdp7dc", 1), "sk_live_***"},
        {"npm token", "npm_" + k36, "npm_***"},
        {"PyPI token", "pypi-AgEIcHlwaS5vcmc" + repeat("CJDk4ZTE", 7), "pypi-***"},
        {"Hugging Face token", "hf_" + k36, "hf_***"},
        {"SendGrid key", "SG." + repeat("a", 22) + "." + repeat("B", 43), "SG.***"},
        {"OpenSSH private key",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----\nok",
         "***PRIVATE_KEY_REDACTED***\nok"},
        {"PGP private key block",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGZ0123456789\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----",
         "***PRIVATE_KEY_REDACTED***"},
        {"private key cut before its end",
         "tail:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA0123456789abcdef\nABCDEFGHIJKLMNOP",
         "tail:\n***PRIVATE_KEY_REDACTED***"},
        {"private key escaped in JSON text",
         "\"-----BEGIN EC PRIVATE KEY-----\\nMHcCAQEEIB0123456789abcdef\\n-----END EC PRIVATE KEY-----\\n\"",
         "\"***PRIVATE_KEY_REDACTED***\\n\""},
        {"JSON web token", "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N end",
         "token eyJ***.***.*** end"},
        {"URL password without a user", "redis://:hunter2@cache:6379/0", "redis://:***@cache:6379/0"},
        {"URL password holding @", "postgres://app:p@ss@db.internal/app", "postgres://app:***@db.internal/app"},
        {"basic authorization", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ***"},
        {"token authorization", "-H 'authorization: token ghp_" + k36 + "'", "-H 'authorization: token ***'"},
        {"authorization header in JSON", "{\"Authorization\": \"Bearer abc.def\", \"x\": 1}",
         "{\"Authorization\": \"Bearer ***\", \"x\": 1}"},
        {"API key header", "x-api-key: sk-ant-api03-abc", "x-api-key=<redacted>"},
        {"password option", "mysql --password=hunter2 db", "mysql --password=<redacted> db"},
        {"password in JSON", "{\"password\": \"hunter 2\", \"user\": \"bob\"}",
         "{\"password\"=<redacted> \"user\": \"bob\"}"},
        {"quoted value with a space", "API_TOKEN=\"abc def\" rest", "API_TOKEN=<redacted> rest"},
        {"key name with a letter that folds to K", "API_\u212AEY=abc", "API_\u212AEY=<redacted>"},
        {"pass phrase", "ssh_passphrase: correct-horse", "ssh_passphrase=<redacted>"},
        {"password as the next word", "docker login --password Sup3r-secret registry.example.test",
         "docker login --password <redacted> registry.example.test"},
        {"API key as the next word", "tool --api-key sk-abc123XYZ run", "tool --api-key <redacted> run"},
        {"client secret, quoted", "--client-secret 'a b c' --x", "--client-secret <redacted> --x"},
        {"password, double-quoted", "--db-password \"p@ss word\" ok", "--db-password <redacted> ok"},
        {"token in capitals", "--TOKEN ABCDEF0123", "--TOKEN <redacted>"},
        {"password glued to -p", "mysql -uroot -phunter2 app", "mysql -uroot -p<redacted> app"},
        {"quoted password glued to -p", "mysqldump -h db -u app -p'p@ss w0rd' app > dump.sql",
         "mysqldump -h db -u app -p<redacted> app > dump.sql"},
        {"-p password inside a longer command", "docker exec db mariadb -u root -pS3cret -e 'select 1'",
         "docker exec db mariadb -u root -p<redacted> -e 'select 1'"},
        {"-p password after another secret", "mysql --password=x -h db -pY2",
         "mysql --password=<redacted> -h db -p<redacted>"},
        {"sshpass password", "sshpass -p hunter2 ssh host", "sshpass -p <redacted> ssh host"},
        {"URL password holding /", "https://deploy:ab/cd+ef==@git.example.test/org/repo.git",
         "https://deploy:***@git.example.test/org/repo.git"},
        {"URL password holding / and a port", "postgres://app:Zx9/k2@db:5432/app", "postgres://app:***@db:5432/app"},
    };
    for (const auto& c : cases) {
        const std::string once = redact_secrets(c.in);
        EXPECT_EQ(once, c.out) << c.kind;
        EXPECT_EQ(redact_secrets(once), once) << c.kind;
    }
}

TEST(RedactSecrets, OrdinaryTextPassesUntouched) {
    const std::vector<std::string> texts = {
        "   Compiling velmora-core v0.1.5 (/home/dev/src/velmora/crates/core)",
        "npm WARN deprecated inflight@1.0.6: This module is not supported",
        "see https://example.com:8443/path?user=alice@example.com",
        "the token is short; key: value; author: alice; AUTHOR=bob",
        "risk-assessment-document-for-the-whole-project-2026 and disk-0123456789abcdef0123456789abcdefXYZ",
        "commit 3f2a9c1e5b7d8f0a1c3e5b7d9f1a3c5e7b9d1f3a",
        "PWD=/home/dev/src OLDPWD=/home/dev",
        "Authorization required: please sign in",
        "eyJhbGciOi.short.parts",
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUY2E=\n-----END CERTIFICATE-----",
        "ghp_short gho_ xoxb- sk-ant- AKIA1234",
        "mailto:alice@example.com and user@host:~/src$ ls",
        "grep -rn 'BEGIN RSA' .  # no key here",
        "\u00e9t\u00e9 \u2014 r\u00e9sum\u00e9: 42 passed, 0 failed",
        "use the --token flag to pass it, or --password when prompted.",
        "--token-file ./token.txt --password-stdin < pw.txt --secret <SECRET> --api-key $API_KEY",
        "--password --user bob; --token well-known (see --secret.) --token docs/api.md --token /run/secrets/t",
        "mkdir -p build && cp -pr a b; docker run -p8080:80 img; ssh -p2222 host",
        "mysql -u root -p app; mysql -P3306 -h db; mysql is installed; cp -pv x y",
        "https://registry.npmjs.org:443/@scope/pkg http://localhost:3000/users/@me",
        "git+ssh://git@github.com:org/repo.git@v1.2 https://example.com/a/b@c",
    };
    for (const auto& t : texts) EXPECT_EQ(redact_secrets(t), t);
}

// The secrets of a long log all go in one scan, whatever lies between them.
TEST(RedactSecrets, ManySecretsInOneText) {
    std::string in, out;
    for (int i = 0; i < 300; ++i) {
        in += "line " + std::to_string(i) + " GH_TOKEN=ghp_" + k36 + " then https://u:pw@h/x and AKIAIOSFODNN7EXAMPLE\n";
        out += "line " + std::to_string(i) + " GH_TOKEN=<redacted> then https://u:***@h/x and AKIA***\n";
    }
    EXPECT_EQ(redact_secrets(in), out);
}

TEST(RedactJson, StringsAndSecretNamedMembers) {
    const auto in = nlohmann::json::parse(R"({
        "command": "export GH_TOKEN=ghp_)" + k36 + R"( && git push",
        "password": "hunter2",
        "headers": {"Authorization": "Bearer abc", "Accept": "text/plain"},
        "list": ["AKIAIOSFODNN7EXAMPLE", 3, null, true],
        "max_tokens": 4096,
        "empty_secret": ""
    })");
    const auto expected = nlohmann::json::parse(R"({
        "command": "export GH_TOKEN=<redacted> && git push",
        "password": "<redacted>",
        "headers": {"Authorization": "<redacted>", "Accept": "text/plain"},
        "list": ["AKIA***", 3, null, true],
        "max_tokens": 4096,
        "empty_secret": ""
    })");
    EXPECT_EQ(redact_json(in), expected);
}

}  // namespace
}  // namespace velmora::automation::post_session
