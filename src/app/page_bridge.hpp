#pragma once
// The pages' way to native code. A page's message is {"cmd": name, "args": {...}} for one of the program's
// commands, or {"op": name, "args": {...}} for one of the framework's operations; each is read once, by the
// bounded reader, and handed on as the value read. A command reaches the invoker only from the program's own
// pages (the embedded ones and the configured origins, in the top frame of one of its windows); an operation
// only where the page permission table grants it. Either answer goes back to that page's promise.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/permissions.hpp"
#include "core/json.hpp"

namespace velmora::app {

// ok: `text` is the answer's JSON text; else it is the error text the page's promise is rejected with.
using Reply = std::function<void(bool ok, std::string text)>;
// Runs the named command with its argument object (null: none) and calls `reply` once, from any thread.
using Invoker = std::function<void(std::string name, core::json::Value args, Reply reply)>;

struct PageCall {
    std::string window;  // the label of the calling window
    std::string url;     // the address of the document that sent the message, as the relay read it
    bool top_frame = true;
    std::string message;  // the page's JSON text
    // The address of the document the window last committed. While the window loads another page the web
    // view already reports the new address and the old document still runs: a message whose document is not
    // of the committed origin counts as coming from no page of ours.
    std::string committed;
};

// Runs a framework operation the table granted to the calling page, with its argument object, and calls
// `reply` once.
using Operations = std::function<void(const PageCall& call, std::string op, core::json::Value args, Reply reply)>;

// What one window may have in flight at once: past it a command is refused at once, so that a page calling at
// full speed cannot queue ahead of every other window's commands. A workbench opening a large layout starts a few
// commands per tab at once, well below it.
inline constexpr size_t kWindowCommandsInFlight = 128;
// The same warning (one refusal, from one window) is logged at most this often, with the count held back.
inline constexpr std::chrono::seconds kRepeatedWarningEvery{10};

// A warning given again and again is let through once per period. Thread-safe.
class RepeatedWarnings {
public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatedWarnings(Clock::duration every = kRepeatedWarningEvery) : every_(every) {}
    // The number of times it was held back since it was last let through, when it is let through now.
    std::optional<uint64_t> admit(const std::string& key, Clock::time_point now = Clock::now());

private:
    struct Seen {
        Clock::time_point logged;
        uint64_t held = 0;
    };
    Clock::duration every_;
    std::mutex mu_;
    std::map<std::string, Seen> seen_;
};

// What a window's page started that ends with the window: its terminals and the tab windows it registered.
struct WindowTerminals {
    std::vector<std::string> ptys;
    std::vector<std::string> tab_windows;
    bool empty() const { return ptys.empty() && tab_windows.empty(); }
};
// Ends them, as a tab's "x" does; called from any thread.
using TerminalsEnder = std::function<void(WindowTerminals)>;

class PageBridge {
public:
    PageBridge(PermissionTable permissions, Invoker invoker, Operations operations = {}, TerminalsEnder ender = {})
        : permissions_(std::move(permissions)),
          invoker_(std::move(invoker)),
          operations_(std::move(operations)),
          shared_(std::make_shared<Shared>()) {
        shared_->ender = std::move(ender);
    }

    // Calls `reply` exactly once: a refusal or malformed message at once, else the invoker's or the
    // operation's answer.
    void handle(const PageCall& call, Reply reply) const;

    // The window has gone: what its page started is ended, and what a command still under way starts later
    // is ended once it is answered.
    void window_closed(const std::string& window) const;

    const PermissionTable& permissions() const { return permissions_; }

private:
    struct Shared {
        std::mutex mu;
        std::map<std::string, size_t> in_flight;
        // Each window's life: a command started in an earlier one belongs to a window that has gone.
        std::map<std::string, uint64_t> lives;
        std::map<std::string, WindowTerminals> started;
        RepeatedWarnings warnings;
        TerminalsEnder ender;
    };

    void operation(const PageCall& call, const core::json::Value& message, Reply reply) const;
    void command(const PageCall& call, const core::json::Value& message, Reply reply) const;
    // A command's answer, with what it started noted for its window (or ended, the window gone).
    static Reply noting(std::shared_ptr<Shared> shared, const std::string& window, const std::string& name,
                        const core::json::Value* args, Reply reply);

    PermissionTable permissions_;
    Invoker invoker_;
    Operations operations_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::app
