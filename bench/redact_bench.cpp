// Redaction throughput on a 10 MB mixed log (build output, test lines, a few secrets of each kind),
// next to the simplest program that does the same scan in the same run: one RE2 alternation of the
// same rules, found match by match, the text between copied and every match replaced by a constant.
// The ratio is the figure that holds from machine to machine. RE2::GlobalReplace of the same
// alternation and a plain copy of the bytes are printed beside it.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "automation/redact.hpp"

namespace {

std::string mixed_log(size_t bytes) {
    const std::vector<std::string> ordinary = {
        "   Compiling velmora-core v0.1.5 (/home/dev/src/velmora/crates/core)\n",
        "test session::tests::round_trip ... ok\n",
        "npm WARN deprecated inflight@1.0.6: This module is not supported\n",
        "    at Object.<anonymous> (/home/dev/src/app/test/api.test.js:12:5)\n",
        "\u00e9t\u00e9 \u2014 r\u00e9sum\u00e9 of the run: 42 passed, 0 failed\n",
        "[2026-01-05T10:11:12Z INFO  server] GET /api/v1/sessions?limit=50 200 3ms\n",
    };
    const std::vector<std::string> secrets = {
        "export GITHUB_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd\n",
        "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N' api\n",
        "aws configure set aws_access_key_id AKIAIOSFODNN7EXAMPLE\n",
        "remote: https://deploy:s3cr3t-pass@git.example.test/org/repo.git\n",
        "pushing with ghp_Zz9Yy8Xx7Ww6Vv5Uu4Tt3Ss2Rr1Qq0PpOoNn done\n",
        "client = Anthropic(api_key=\"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aa\")\n",
        "posting to xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx\n",
        "{\"AccessKeyId\": \"ASIAY34FZKBOKMUTVV7A\", \"SecretAccessKey\": \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"}\n",
    };
    const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA1234567890abcdef\n-----END RSA PRIVATE KEY-----\n";
    std::string out;
    out.reserve(bytes + 256);
    for (size_t k = 0; out.size() < bytes; ++k) {
        // Mostly ordinary output; a secret line every 16 lines, a key block every 160.
        out += (k % 16 == 15) ? secrets[(k / 16) % secrets.size()] : ordinary[k % ordinary.size()];
        if (k % 160 == 159) out += key;
    }
    return out;
}

// The reference: one output string, the gaps and a constant per match.
std::string replace_all(const RE2& re, const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const re2::StringPiece input(text);
    re2::StringPiece m;
    size_t done = 0;
    while (done < text.size() && re.Match(input, done, text.size(), RE2::UNANCHORED, &m, 1)) {
        const size_t begin = static_cast<size_t>(m.data() - text.data());
        out.append(text, done, begin - done);
        out += "***";
        done = begin + std::max<size_t>(m.size(), 1);
    }
    if (done < text.size()) out.append(text, done, std::string::npos);
    return out;
}

double cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The best of the rounds in CPU time of this thread: on a shared, busy machine the wall time says
// more about the neighbours than about the code.
struct Best {
    double seconds = 1e100;
    template <class F>
    void run(F&& f) {
        const double t0 = cpu_now();
        f();
        seconds = std::min(seconds, cpu_now() - t0);
    }
};

}  // namespace

int main() {
    using velmora::automation::post_session::redact_secrets;
    using velmora::automation::post_session::redaction_pattern;
    const std::string log = mixed_log(10 * 1024 * 1024);
    const double mb = static_cast<double>(log.size()) / (1024.0 * 1024.0);
    size_t sink = 0;
    (void)redact_secrets("warm up: API_TOKEN=x");
    const RE2 reference(redaction_pattern());
    if (!reference.ok()) {
        std::fprintf(stderr, "reference: %s\n", reference.error().c_str());
        return 1;
    }
    sink += replace_all(reference, log.substr(0, 1 << 20)).size();
    // The contenders take turns, so a busy spell of the machine falls on all of them alike.
    Best copy, ref, global, redact;
    for (int round = 0; round < 9; ++round) {
        copy.run([&] {
            std::string c(log);
            sink += c.size() + static_cast<unsigned char>(c[c.size() / 2]);
        });
        ref.run([&] { sink += replace_all(reference, log).size(); });
        if (round < 3)
            global.run([&] {
                std::string c(log);
                sink += static_cast<size_t>(RE2::GlobalReplace(&c, reference, "***")) + c.size();
            });
        redact.run([&] { sink += redact_secrets(log).size(); });
    }
    std::printf("log: %.1f MB; figures in CPU time, best of the rounds\n", mb);
    std::printf("plain copy: %.0f MB/s\n", mb / copy.seconds);
    std::printf("one RE2 alternation of the rules, match by match: %.1f MB/s\n", mb / ref.seconds);
    std::printf("the same alternation through RE2::GlobalReplace: %.1f MB/s\n", mb / global.seconds);
    std::printf("redact_secrets: %.1f MB/s\n", mb / redact.seconds);
    std::printf("ratio (redact_secrets time / alternation time): %.2f\n", redact.seconds / ref.seconds);
    return sink == 0;
}
