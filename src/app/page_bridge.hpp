#pragma once
// The pages' way to native code. A page's message is {"cmd": name, "args": {...}} for one of the program's
// commands, or {"op": name, "args": {...}} for one of the framework's operations; each is read once, by the
// bounded reader, and handed on as the value read. A command reaches the invoker only from the program's own
// pages (the embedded ones and the configured origins, in the top frame of one of its windows); an operation
// only where the page permission table grants it. Either answer goes back to that page's promise.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/permissions.hpp"
#include "core/json.hpp"

namespace velmora::app {

// ok: `text` is the answer's JSON text; else it is the error text the page's promise is rejected with.
using Reply = std::function<void(bool ok, std::string text)>;
// Runs the named command with its argument object (null: none) and calls `reply` once, from any thread.
using Invoker = std::function<void(std::string name, core::json::Value args, Reply reply)>;

struct PageCall {
    std::string window;  // the label of the calling window
    std::string url;     // the web view's current address
    bool top_frame = true;
    std::string message;  // the page's JSON text
};

// Runs a framework operation the table granted to the calling page, with its argument object, and calls
// `reply` once.
using Operations = std::function<void(const PageCall& call, std::string op, core::json::Value args, Reply reply)>;

class PageBridge {
public:
    PageBridge(PermissionTable permissions, Invoker invoker, Operations operations = {})
        : permissions_(std::move(permissions)), invoker_(std::move(invoker)), operations_(std::move(operations)) {}

    // Calls `reply` exactly once: a refusal or malformed message at once, else the invoker's or the
    // operation's answer.
    void handle(const PageCall& call, Reply reply) const;

    const PermissionTable& permissions() const { return permissions_; }

private:
    void operation(const PageCall& call, const core::json::Value& message, Reply reply) const;
    void command(const PageCall& call, const core::json::Value& message, Reply reply) const;

    PermissionTable permissions_;
    Invoker invoker_;
    Operations operations_;
};

}  // namespace velmora::app
