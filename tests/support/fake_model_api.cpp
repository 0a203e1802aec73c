/*
 * Runs the fake provider on a loopback server whose connection coroutines read HTTP requests in a
 * loop. Each request is parsed to JSON, recorded under a lock and routed by method and path to a
 * Messages or Gemini answer. No conversation state is kept: the turn is judged from the last
 * message of the request itself, so a replayed request gets the same kind of answer. The record is
 * shared between the server's thread and the test's, which reads copies of it.
 */
#include "support/fake_model_api.hpp"

#include "support/loopback_server.hpp"

#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace velmora::test_support {

struct FakeModelApi::Impl {
    // Points at the owning FakeModelApi's replies_, which is declared ahead of impl_ and so
    // outlives this struct and its server thread.
    const FakeModelReplies* replies = nullptr;

    mutable std::mutex mutex;
    std::vector<ModelRequest> recorded;
    uint64_t answers = 0;  // numbers the message and tool-use ids

    // Every request takes a number, not just those answered with a message, so ids can skip: a
    // token count that comes first takes 1 and the message after it is msg_fake_2. Storing and
    // numbering under one lock makes request n the element n - 1 of `recorded`.
    uint64_t record(ModelRequest r) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(r));
        return ++answers;
    }

    // Last, so that it stops before the state its connections use goes.
    std::optional<LoopbackServer> server;
};

namespace {

bool carries_tool_result(const json& message) {
    // A message's content may also be a plain string; that holds no blocks and counts as no tool
    // result.
    const json* content = message.is_object() && message.contains("content") ? &message["content"] : nullptr;
    if (!content || !content->is_array()) return false;
    for (const auto& block : *content)
        if (block.is_object() && block.value("type", "") == "tool_result") return true;
    return false;
}

bool offers_bash(const json& body) {
    if (!body.contains("tools") || !body["tools"].is_array()) return false;
    for (const auto& tool : body["tools"])
        if (tool.is_object() && tool.value("name", "") == "Bash") return true;
    return false;
}

// The content block of the answer: a Bash call until the conversation's last message holds its result.
json answer_block(const json& body, const FakeModelReplies& replies, uint64_t n) {
    // The lookup is guarded because operator[] on a const json must not be given a missing key.
    // The conditional yields a temporary, which the reference keeps alive to the end of the
    // function.
    const json& messages = body.contains("messages") ? body["messages"] : json::array();
    const bool after_tool = messages.is_array() && !messages.empty() && carries_tool_result(messages.back());
    if (!after_tool && offers_bash(body))
        return {{"type", "tool_use"},
                {"id", fmt::format("toolu_fake_{}", n)},
                {"name", "Bash"},
                {"input", {{"command", replies.command}, {"description", replies.description}}}};
    return {{"type", "text"}, {"text", replies.answer}};
}

json usage() { return {{"input_tokens", 10}, {"output_tokens", 5}}; }

json message_of(const json& body, const json& block, uint64_t n) {
    // The stop reason follows the block: "tool_use" tells the client to run the tool and send its
    // result, "end_turn" ends the turn.
    return {{"id", fmt::format("msg_fake_{}", n)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", body.value("model", "fake-model")},
            {"content", json::array({block})},
            {"stop_reason", block["type"] == "tool_use" ? "tool_use" : "end_turn"},
            {"stop_sequence", nullptr},
            {"usage", usage()}};
}

// One server-sent event, closed by the blank line. dump() escapes line breaks inside strings, so
// the data stays on a single line.
void add_event(std::string& out, const json& event) {
    out += fmt::format("event: {}\ndata: {}\n\n", event["type"].get<std::string>(), event.dump());
}

// The message as the streaming API sends it: start, one block (its input as one JSON delta), stop.
std::string event_stream(const json& message) {
    const json& block = message["content"][0];
    // The opening event carries the message with no content and no stop reason yet; both follow in
    // later events.
    json start = message;
    start["content"] = json::array();
    start["stop_reason"] = nullptr;
    std::string out;
    add_event(out, {{"type", "message_start"}, {"message", start}});
    if (block["type"] == "tool_use") {
        // The block opens with an empty input. The real one follows as JSON text inside a JSON
        // string, by default {"command":"echo hi","description":"Say hi"}, which the client has to
        // parse again.
        json empty = block;
        empty["input"] = json::object();
        add_event(out, {{"type", "content_block_start"}, {"index", 0}, {"content_block", empty}});
        add_event(out, {{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}}}});
    } else {
        add_event(out, {{"type", "content_block_start"},
                        {"index", 0},
                        {"content_block", {{"type", "text"}, {"text", ""}}}});
        add_event(out, {{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", {{"type", "text_delta"}, {"text", block["text"]}}}});
    }
    add_event(out, {{"type", "content_block_stop"}, {"index", 0}});
    add_event(out, {{"type", "message_delta"},
                    {"delta", {{"stop_reason", message["stop_reason"]}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", 5}}}});
    add_event(out, {{"type", "message_stop"}});
    return out;
}

// The defaults are the answer to requests no route takes: `return {}` in answer() sends an empty
// JSON object.
struct Reply {
    std::string content_type = "application/json";
    std::string body = "{}";
};

// ---- The Gemini API ----

bool carries_function_response(const json& content) {
    if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) return false;
    for (const auto& part : content["parts"])
        if (part.is_object() && part.contains("functionResponse")) return true;
    return false;
}

json gemini_response(const json& parts) {
    return {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}},
                                         {"finishReason", "STOP"},
                                         {"index", 0}}})},
            {"usageMetadata", {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}}}};
}

// The conversation's answer: a thought and a list_directory call until the last content holds the tool's
// response, then the text. Side requests (the CLI's routing and checks) come whole and get "{}" as text.
Reply gemini_answer(const std::string& path, const json& body, const FakeModelReplies& replies) {
    // The path has lost its query by now, so the suffix names the operation.
    // ":streamGenerateContent" matches neither suffix, since the colon and the capital G differ,
    // and falls through to the conversation's answer below.
    if (path.ends_with(":countTokens")) return {"application/json", json{{"totalTokens", 10}}.dump()};
    if (path.ends_with(":generateContent"))
        return {"application/json", gemini_response(json::array({{{"text", "{}"}}})).dump()};
    const json& contents = body.is_object() && body.contains("contents") ? body["contents"] : json::array();
    const bool after_tool = contents.is_array() && !contents.empty() && carries_function_response(contents.back());
    json parts = after_tool ? json::array({{{"text", replies.answer}}})
                            : json::array({{{"text", fmt::format("**{}**\n{}", replies.thought_subject, replies.thought)},
                                            {"thought", true}},
                                           {{"functionCall", {{"name", "list_directory"}, {"args", {{"dir_path", "."}}}}}}});
    // The whole response goes out as a single event, with no deltas.
    return {"text/event-stream", fmt::format("data: {}\r\n\r\n", gemini_response(parts).dump())};
}

Reply answer(FakeModelApi::Impl* impl, const std::string& method, const std::string& path, const json& body) {
    // Recorded before any routing and before the reply is written, so a client that has its answer
    // can already find its request in requests().
    const uint64_t n = impl->record({method, path, body});
    if (method != "POST") return {};
    if (path.starts_with("/v1beta/models/")) return gemini_answer(path, body, *impl->replies);
    if (path == "/v1/messages/count_tokens") return {"application/json", json{{"input_tokens", 10}}.dump()};
    // A body that was not JSON arrives here as null, and value() throws on anything but an object,
    // so such requests leave with the default reply.
    if (path != "/v1/messages" || !body.is_object()) return {};
    json message = message_of(body, answer_block(body, *impl->replies, n), n);
    if (body.value("stream", false)) return {"text/event-stream", event_stream(message)};
    return {"application/json", message.dump()};
}

// Serves one connection until the client closes it, an error occurs or a request declines
// keep-alive. The socket is owned by the coroutine and closes when it returns.
asio::awaitable<void> serve(FakeModelApi::Impl* impl, tcp::socket socket) {
    // Lives across requests, because a read may take in bytes of the next request that must not be
    // lost.
    beast::flat_buffer buffer;
    for (;;) {
        // A Beast parser reads one message only, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);  // the tool's requests carry its whole system prompt
        // as_tuple hands errors back as values, so a client hanging up ends the loop without an
        // exception.
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto req = parser.release();
        std::string target(req.target());
        const std::string path = target.substr(0, target.find('?'));
        // Parses without exceptions and allows comments. Bad or empty text gives a discarded
        // value, which the next line turns into the null that ModelRequest promises.
        json body = json::parse(req.body(), nullptr, false, true);
        if (body.is_discarded()) body = nullptr;
        Reply reply = answer(impl, std::string(req.method_string()), path, body);
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, reply.content_type);
        res.keep_alive(req.keep_alive());
        res.body() = std::move(reply.body);
        // Sets Content-Length from the body, so it has to follow the body's assignment; without it
        // a client on a kept connection could not tell where the answer ends.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
    }
}

}  // namespace

FakeModelApi::FakeModelApi(FakeModelReplies replies) : replies_(std::move(replies)), impl_(std::make_unique<Impl>()) {
    // Has to be set before the server is created: its thread starts in the constructor and may
    // serve a request at once.
    impl_->replies = &replies_;
    Impl* raw = impl_.get();
    impl_->server.emplace([raw](tcp::socket socket, size_t) { return serve(raw, std::move(socket)); });
    port_ = impl_->server->port();
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it.
FakeModelApi::~FakeModelApi() = default;

std::string FakeModelApi::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<ModelRequest> FakeModelApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<ModelRequest> FakeModelApi::message_requests() const {
    std::vector<ModelRequest> out;
    // The loop works on the copy requests() returned, so moving elements out leaves the record
    // intact. The exact path match keeps token counts out.
    for (auto& r : requests())
        if (r.method == "POST" && r.path == "/v1/messages") out.push_back(std::move(r));
    return out;
}

}  // namespace velmora::test_support
