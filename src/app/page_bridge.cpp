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

// The address the checks go by: the sending document's, when it is of the origin the window committed; else
// none, which no grant matches.
std::string checked_address(const PageCall& call) {
    return same_origin(call.url, call.committed) ? call.url : std::string();
}

// " repeated=N" when earlier warnings were held back.
std::string held_back(uint64_t n) { return n ? core::kv("repeated", std::to_string(n)) : std::string(); }

}  // namespace

std::optional<uint64_t> RepeatedWarnings::admit(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = seen_.try_emplace(key, Seen{now, 0});
    if (fresh) return 0;
    if (now - it->second.logged < every_) {
        ++it->second.held;
        return std::nullopt;
    }
    const uint64_t held = it->second.held;
    it->second = Seen{now, 0};
    return held;
}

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
    const auto origin = page_origin(checked_address(call));
    // The program's events carry terminals' input and output and the sessions' envelopes: only a page that
    // may call the commands hears them, and every such page says what it listens to, since a window is sent
    // nothing else (the configured service's own address is outside the framework's table).
    const bool listening = *op == "event:listen" || *op == "event:unlisten";
    auto refused = listening ? std::nullopt : permissions_.refuse_operation(*op, call.window, origin);
    if (!refused && op->starts_with("event:") && !permissions_.commands_allowed(call.window, origin))
        refused = fmt::format("Command {} not allowed by ACL", *op);
    if (refused || !operations_) {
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
    const std::string address = checked_address(call);
    const auto origin = page_origin(address);
    if (!call.top_frame || !permissions_.commands_allowed(call.window, origin)) {
        const std::string shown = origin.local ? std::string("(embedded)") : address.empty() ? call.url + " (not the window's page)" : address;
        if (auto held = shared_->warnings.admit(fmt::format("refused\n{}\n{}\n{}", call.window, *name, shown)))
            spdlog::warn("desktop: command refused{}{}{}{}", core::kv("command", *name), core::kv("window", call.window),
                         core::kv("url", shown), held_back(*held));
        reply(false, fmt::format("command {} not allowed from this page", *name));
        return;
    }
    const core::json::Value* args = message.find("args");
    if (args && !args->is_null() && !args->is_object()) {
        reply(false, "command arguments must be an object");
        return;
    }
    {
        std::unique_lock lock(shared_->mu);
        size_t& busy = shared_->in_flight[call.window];
        if (busy >= kWindowCommandsInFlight) {
            lock.unlock();
            if (auto held = shared_->warnings.admit("busy\n" + call.window))
                spdlog::warn("desktop: command refused, too many in flight{}{}{}", core::kv("command", *name),
                             core::kv("window", call.window), held_back(*held));
            reply(false, fmt::format("command {} refused: this window has {} commands under way", *name,
                                     kWindowCommandsInFlight));
            return;
        }
        ++busy;
    }
    invoker_(*name, args ? *args : core::json::Value(), noting(shared_, call.window, *name, args, std::move(reply)));
}

Reply PageBridge::noting(std::shared_ptr<Shared> shared, const std::string& window, const std::string& name,
                         const core::json::Value* args, Reply reply) {
    // The tab registration names its tab window; a terminal's id comes with the spawn's answer.
    std::string tab_window;
    if (name == "terminal_register_tab" && args && args->is_object())
        if (const core::json::Value* a = args->find("args"); a && a->is_object())
            if (const std::string* w = name_in(*a, "window_id")) tab_window = *w;
    const bool spawn = name == "pty_spawn";
    uint64_t life = 0;
    {
        std::lock_guard lock(shared->mu);
        life = shared->lives[window];
    }
    return [shared = std::move(shared), window, life, spawn, tab_window = std::move(tab_window),
            reply = std::move(reply)](bool ok, std::string text) {
        WindowTerminals started;
        if (ok && spawn) {
            auto answer = core::json::parse(text);
            if (answer && answer->is_object())
                if (const std::string* id = name_in(*answer, "pty_id")) started.ptys.push_back(*id);
        }
        if (ok && !tab_window.empty()) started.tab_windows.push_back(tab_window);
        bool gone = false;
        {
            std::lock_guard lock(shared->mu);
            --shared->in_flight[window];
            gone = shared->lives[window] != life;
            if (!gone && !started.empty()) {
                auto& kept = shared->started[window];
                kept.ptys.insert(kept.ptys.end(), started.ptys.begin(), started.ptys.end());
                kept.tab_windows.insert(kept.tab_windows.end(), started.tab_windows.begin(), started.tab_windows.end());
            }
        }
        if (gone && !started.empty() && shared->ender) shared->ender(std::move(started));
        reply(ok, std::move(text));
    };
}

void PageBridge::window_closed(const std::string& window) const {
    WindowTerminals started;
    {
        std::lock_guard lock(shared_->mu);
        ++shared_->lives[window];
        if (auto it = shared_->started.find(window); it != shared_->started.end()) {
            started = std::move(it->second);
            shared_->started.erase(it);
        }
    }
    if (!started.empty() && shared_->ender) shared_->ender(std::move(started));
}

}  // namespace velmora::app
