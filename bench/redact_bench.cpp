// Redaction throughput on a 10 MB mixed log (build output, test lines, a few secrets of each kind),
// next to a plain copy of the same bytes in the same run, so the figure reads as a ratio that
// holds from machine to machine. A plain program: prints MB/s for both and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "automation/redact.hpp"

namespace {

std::string mixed_log(size_t bytes) {
    const std::vector<std::string> lines = {
        "   Compiling velmora-core v0.1.5 (/home/dev/src/velmora/crates/core)\n",
        "test session::tests::round_trip ... ok\n",
        "npm WARN deprecated inflight@1.0.6: This module is not supported\n",
        "    at Object.<anonymous> (/home/dev/src/app/test/api.test.js:12:5)\n",
        "export GITHUB_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd\n",
        "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N' api\n",
        "aws configure set aws_access_key_id AKIAIOSFODNN7EXAMPLE\n",
        "remote: https://deploy:s3cr3t-pass@git.example.test/org/repo.git\n",
        "\u00e9t\u00e9 \u2014 r\u00e9sum\u00e9 of the run: 42 passed, 0 failed\n",
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA1234567890abcdef\n-----END RSA PRIVATE KEY-----\n",
    };
    std::string out;
    out.reserve(bytes + 256);
    for (size_t k = 0; out.size() < bytes; ++k) {
        // Mostly ordinary output; a secret line every 16 lines.
        const size_t i = (k % 16 == 15) ? 4 + (k / 16) % 4 : (k % 4 == 3 ? 8 : k % 4);
        out += lines[i];
        if (k % 160 == 159) out += lines[9];
    }
    return out;
}

template <class F>
double best_seconds(int rounds, F&& f) {
    double best = 1e100;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string log = mixed_log(10 * 1024 * 1024);
    const double mb = static_cast<double>(log.size()) / (1024.0 * 1024.0);
    size_t sink = 0;
    (void)velmora::automation::post_session::redact_secrets("warm up: API_TOKEN=x");
    const double copy = best_seconds(5, [&] {
        std::string c(log);
        sink += c.size() + static_cast<unsigned char>(c[c.size() / 2]);
    });
    const double redact = best_seconds(5, [&] {
        std::string r = velmora::automation::post_session::redact_secrets(log);
        sink += r.size();
    });
    std::printf("log: %.1f MB\n", mb);
    std::printf("plain copy: %.0f MB/s\n", mb / copy);
    std::printf("redact_secrets: %.1f MB/s\n", mb / redact);
    std::printf("ratio (redaction time / copy time): %.0f\n", redact / copy);
    return sink == 0;
}
