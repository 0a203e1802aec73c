#include "app/page_bridge.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace velmora::app {

void PageBridge::handle(const PageCall& call, Reply reply) const {
    // The bounded parser: a page's message nested past its depth limit is refused here, before any
    // recursive walk over it (writing it out again) could exhaust the main thread's stack.
    auto parsed = core::json::parse(call.message);
    nlohmann::json msg = parsed ? parsed->to_generic() : nlohmann::json();
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string() ||
        msg["cmd"].get_ref<const std::string&>().empty()) {
        reply(false, "malformed command message");
        return;
    }
    const std::string name = msg["cmd"].get<std::string>();
    const auto origin = page_origin(call.url);
    if (!call.top_frame || !permissions_.commands_allowed(call.window, origin)) {
        spdlog::warn("desktop: command refused{}{}{}", core::kv("command", name), core::kv("window", call.window),
                     core::kv("url", origin.local ? std::string("(embedded)") : call.url));
        reply(false, fmt::format("command {} not allowed from this page", name));
        return;
    }
    std::string args = "{}";
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
        if (!a->is_object()) {
            reply(false, "command arguments must be an object");
            return;
        }
        args = core::json::compact(*a);
    }
    invoker_(name, std::move(args), std::move(reply));
}

}  // namespace velmora::app
