#include "app/page_bridge.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/window_commands.hpp"
#include "core/async_runtime.hpp"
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

namespace {

void answer(const Reply& reply, const core::Result<void>& r) {
    if (r) reply(true, "null");
    else reply(false, r.error().outermost());
}

boost::asio::awaitable<void> online_window(std::shared_ptr<Desktop> desktop, cloud::SharedConfig config, Reply reply) {
    auto r = co_await show_online_window(*desktop, config);
    answer(reply, r);
}

}  // namespace

Invoker window_command_invoker(std::shared_ptr<Desktop> desktop, cloud::SharedConfig config,
                               boost::asio::any_io_executor ex) {
    return [desktop, config, ex](std::string command, std::string, Reply reply) {
        const std::string_view name = command;
        if (name == "focus_main_window") return answer(reply, focus_main_window(*desktop));
        if (name == "show_supervisor_window") return answer(reply, show_supervisor_window(*desktop));
        if (name == "open_terminal_window") return answer(reply, open_terminal_window(*desktop));
        if (name == "show_online_window" && config) {
            core::spawn_detached(ex, online_window(desktop, config, std::move(reply)), "show_online_window");
            return;
        }
        reply(false, fmt::format("unknown command: {}", name));
    };
}

}  // namespace velmora::app
