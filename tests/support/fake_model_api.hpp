#pragma once
// A fake model provider on 127.0.0.1 (any free port) that answers the Messages API, so that the real
// Claude Code CLI runs a whole turn offline: the first answer asks for the Bash tool, the answer to the
// tool's result is a text. Streamed (server-sent events) or whole, as each request asks; token counting
// and any other request get a small valid reply. It answers the Gemini API's content generation too, for the
// real Gemini CLI: a thought and a call of its list_directory tool first, then the text. Every request is
// recorded.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::test_support {

struct FakeModelReplies {
    // The Bash call a conversation gets while its last message carries no tool result.
    std::string command = "echo hi";
    std::string description = "Say hi";
    // The text that answers a tool result (and any request that offers no Bash tool).
    std::string answer = "All done.";
    // The Gemini CLI's thought ahead of its tool call (a subject in bold, then the description).
    std::string thought_subject = "Looking around";
    std::string thought = "I will list the folder first.";
};

struct ModelRequest {
    std::string method;
    std::string path;     // without the query
    nlohmann::json body;  // null when the body is not JSON
};

class FakeModelApi {
public:
    explicit FakeModelApi(FakeModelReplies replies = {});
    ~FakeModelApi();
    FakeModelApi(const FakeModelApi&) = delete;
    FakeModelApi& operator=(const FakeModelApi&) = delete;

    // "http://127.0.0.1:<port>": the value for ANTHROPIC_BASE_URL and GOOGLE_GEMINI_BASE_URL.
    std::string url() const;
    const FakeModelReplies& replies() const { return replies_; }

    std::vector<ModelRequest> requests() const;
    // The POST /v1/messages requests only, in arrival order.
    std::vector<ModelRequest> message_requests() const;

    struct Impl;

private:
    FakeModelReplies replies_;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace velmora::test_support
