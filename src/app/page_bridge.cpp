#include "app/page_bridge.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace velmora::app {

void PageBridge::handle(const PageCall& call, Reply reply) const {
    nlohmann::json msg = nlohmann::json::parse(call.message, nullptr, false);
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
