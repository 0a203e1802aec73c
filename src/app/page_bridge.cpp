#include "app/page_bridge.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"

namespace velmora::app {

namespace {

// The message's member `key` when it is a text that is not empty.
const std::string* name_in(const core::json::Value& message, std::string_view key) {
    const core::json::Value* v = message.find(key);
    return v && v->is_string() && !v->as_string().empty() ? &v->as_string() : nullptr;
}

}  // namespace

void PageBridge::handle(const PageCall& call, Reply reply) const {
    // The bounded reader, and only it: a message nested past its depth limit is refused here, before anything
    // walks it recursively (a copy, a writer) and exhausts the main thread's stack.
    auto message = core::json::parse(call.message);
    if (!message) {
        reply(false, fmt::format("malformed page message: {}", message.error().full()));
        return;
    }
    if (message->is_object() && message->find("op") && !message->find("cmd")) {
        operation(call, *message, std::move(reply));
        return;
    }
    command(call, *message, std::move(reply));
}

void PageBridge::operation(const PageCall& call, const core::json::Value& message, Reply reply) const {
    const std::string* op = name_in(message, "op");
    if (!op) {
        reply(false, "malformed operation message");
        return;
    }
    if (auto refused = permissions_.refuse_operation(*op, call.window, page_origin(call.url)); refused || !operations_) {
        reply(false, refused.value_or(fmt::format("Command {} not allowed by ACL", *op)));
        return;
    }
    const core::json::Value* args = message.find("args");
    operations_(call, *op, args && args->is_object() ? *args : core::json::Value::object({}), std::move(reply));
}

void PageBridge::command(const PageCall& call, const core::json::Value& message, Reply reply) const {
    const std::string* name = message.is_object() ? name_in(message, "cmd") : nullptr;
    if (!name) {
        reply(false, "malformed command message");
        return;
    }
    const auto origin = page_origin(call.url);
    if (!call.top_frame || !permissions_.commands_allowed(call.window, origin)) {
        spdlog::warn("desktop: command refused{}{}{}", core::kv("command", *name), core::kv("window", call.window),
                     core::kv("url", origin.local ? std::string("(embedded)") : call.url));
        reply(false, fmt::format("command {} not allowed from this page", *name));
        return;
    }
    const core::json::Value* args = message.find("args");
    if (args && !args->is_null() && !args->is_object()) {
        reply(false, "command arguments must be an object");
        return;
    }
    invoker_(*name, args ? *args : core::json::Value(), std::move(reply));
}

}  // namespace velmora::app
