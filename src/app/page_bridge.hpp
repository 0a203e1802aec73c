#pragma once
// The pages' way to native code: a message {"cmd": name, "args": {...}} from a page becomes one call of the
// command invoker, and its answer goes back to that page's promise. Only the program's own pages (the embedded
// ones and the allowed origins, in the top frame of one of its windows) are heard.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop.hpp"
#include "app/permissions.hpp"
#include "cloud/api_client.hpp"

namespace velmora::app {

// ok: `text` is the answer's JSON text; else it is the error text the page's promise is rejected with.
using Reply = std::function<void(bool ok, std::string text)>;
// Runs the named command with its argument JSON text and calls `reply` once, from any thread.
using Invoker = std::function<void(std::string name, std::string args_json, Reply reply)>;

struct PageCall {
    std::string window;  // the label of the calling window
    std::string url;     // the web view's current address
    bool top_frame = true;
    std::string message;  // the page's JSON text
};

class PageBridge {
public:
    PageBridge(PermissionTable permissions, Invoker invoker)
        : permissions_(std::move(permissions)), invoker_(std::move(invoker)) {}

    // Calls `reply` exactly once: a refusal or malformed message at once, else the invoker's answer.
    void handle(const PageCall& call, Reply reply) const;

    const PermissionTable& permissions() const { return permissions_; }

private:
    PermissionTable permissions_;
    Invoker invoker_;
};

}  // namespace velmora::app
