#pragma once
// The requests that a `codex app-server` child sends on its own (command and file-change approvals, MCP
// elicitations) become pending approvals of the session that owns the codex thread, and their answers go back
// as the JSON-RPC results the server expects. Its notifications of such a thread become session events.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "codex_app_server/client.hpp"
#include "runtime/approvals.hpp"
#include "runtime/manager.hpp"

namespace velmora::runtime {

inline constexpr std::string_view kCodexElicitationMethod = "mcpServer/elicitation/request";
// The JSON-RPC code of the answer to a server request that the router does not handle.
inline constexpr int32_t kCodexMethodNotFound = -32601;

// The server methods that the router turns into pending requests.
bool is_codex_approval_method(std::string_view method);

// The question shown for one request of the server.
std::string codex_approval_prompt(std::string_view method, const nlohmann::json& params);

// The result that answers a request of `method` with an option id: an elicitation's action, or the
// decision of the current ("accept", ...) or the older ("approved", ...) approval methods.
nlohmann::json codex_decision_wire(std::string_view option_id, std::string_view method);

// Answers one JSON-RPC request of the app-server; each answer is written by a task of its own.
class CodexApprovalResponder final : public ApprovalResponder {
public:
    CodexApprovalResponder(boost::asio::any_io_executor ex, std::string method,
                           codex_app_server::CodexAppServerClient::Ptr client, uint64_t rpc_id);

    void respond_decision(std::string option_id) override;
    void respond_denied() override;
    void spawn_respond(nlohmann::json result);

    // "CodexApprovalResponder { rpc_id: 7, method: \"...\", .. }": the client is left out.
    std::string debug() const;

    const std::string& method() const { return method_; }
    uint64_t rpc_id() const { return rpc_id_; }

private:
    boost::asio::any_io_executor ex_;
    std::string method_;
    codex_app_server::CodexAppServerClient::Ptr client_;
    uint64_t rpc_id_ = 0;
};

// Starts the one router of the manager over the client's inbound messages; a second call does nothing,
// even with another client. The router ends when the client's output ends or the manager is gone.
void start_codex_approval_router(std::shared_ptr<RuntimeManager> manager,
                                 codex_app_server::CodexAppServerClient::Ptr client);

}  // namespace velmora::runtime
