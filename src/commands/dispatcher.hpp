#pragma once
// The pages' command surface: a fixed table of named commands, each reading its arguments from one JSON
// object and answering one JSON value or one plain error text. The desktop layer calls `invoke`; so do tests.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/api_client.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hooks/claude_hooks.hpp"
#include "shell/app_handle.hpp"
#include "shell/session.hpp"
#include "updates/updater.hpp"

namespace velmora::runtime {
class RuntimeManager;
}
namespace velmora::workbench {
class PtyManager;
class FolderPicker;
}  // namespace velmora::workbench
namespace velmora::policy {
class WorkbenchRegistry;
}
namespace velmora::memory {
class MemoryService;
}

namespace velmora::commands {

// A command's answer: its JSON value, or the plain text the page's call is rejected with.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The device daemon as the commands reach it; empty until the daemon is wired in.
struct DaemonPort {
    std::function<boost::asio::awaitable<void>()> start;
    std::function<boost::asio::awaitable<void>()> stop;
    std::function<boost::asio::awaitable<bool>()> is_running;
    // {running, last_error, runtimes, registered_runtime_ids} as the pages see it.
    std::function<boost::asio::awaitable<nlohmann::ordered_json>()> status;
    // Scan, store the rows and register the device; the cloud's answer.
    std::function<boost::asio::awaitable<core::Result<cloud::RegisterResponse>>()> force_rescan;

    explicit operator bool() const { return start && stop && is_running && status && force_rescan; }
};

// The windows as the window commands reach them; they live above this folder, and start-up points this at the
// desktop. Each answers nothing or the window creation's error.
class WindowPort {
public:
    virtual ~WindowPort() = default;
    // The main window shown, restored and focused.
    virtual boost::asio::awaitable<core::Result<void>> focus_main() = 0;
    // The main window on the dashboard (else the server address).
    virtual boost::asio::awaitable<core::Result<void>> show_online() = 0;
    // The supervisor window brought forward, the main window hidden.
    virtual boost::asio::awaitable<core::Result<void>> show_supervisor() = 0;
    // The terminal window shown, created when missing.
    virtual boost::asio::awaitable<core::Result<void>> open_terminal() = 0;
};

// The shared values the commands read; start-up's `app::Services` holds them beside what only it keeps. A
// missing one makes the commands that need it answer the "state not managed" refusal, which a later call
// repeats successfully once set-up has placed it.
struct Context {
    // "state"
    cloud::SharedConfig config;
    shell::SharedAuthSession auth;
    std::shared_ptr<cloud::ApiClient> api;
    DaemonPort daemon;
    // "manager"
    std::shared_ptr<runtime::RuntimeManager> runtime;
    std::shared_ptr<workbench::PtyManager> pty;
    // "registry"
    std::shared_ptr<policy::WorkbenchRegistry> workbench;
    // "app"
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<WindowPort> windows;
    // The start-at-login entry on or off; the error text of the facility.
    std::function<core::Result<void>(bool enabled)> set_os_autostart;
    // An operating-system toast.
    std::function<void(std::string_view title, std::string_view body)> toast;
    std::shared_ptr<workbench::FolderPicker> folder_picker;

    std::shared_ptr<memory::MemoryService> memory;
    hooks::SharedSecret hook_secret;
    // What an update replaces, and how it reaches the release host.
    updates::UpdateHost update_host;
    updates::UpdateOptions update_options;
    // Every load-change-save of config.json holds it, so two of them never lose each other's change.
    std::shared_ptr<core::AsyncMutex> settings_file_lock = std::make_shared<core::AsyncMutex>();
};

// ---- The refusals of the boundary ----

std::string command_not_found(std::string_view command);
std::string missing_key(std::string_view key, std::string_view command);
std::string invalid_arg(std::string_view key, std::string_view command, std::string_view reader_message);
std::string state_not_managed(std::string_view key, std::string_view command);
std::string not_available_yet(std::string_view command);

// Error texts: the outermost line alone, or the whole chain.
inline std::string outer(const core::Error& e) { return e.outermost(); }
inline std::string chain(const core::Error& e) { return e.full(); }

// One call as a body sees it: its name, the page's argument object and the shared values.
class Call {
public:
    Call(std::string name, core::json::Value args, std::shared_ptr<const Context> ctx)
        : name_(std::move(name)), args_(std::move(args)), ctx_(std::move(ctx)) {}

    const std::string& name() const { return name_; }
    const Context& ctx() const { return *ctx_; }

    // A required page argument read as T.
    template <class T>
    std::expected<T, std::string> arg(std::string_view key) const {
        const core::json::Value* v = find(key);
        if (!v) return std::unexpected(missing_key(key, name_));
        return read_as<T>(key, *v);
    }
    // An optional one: a missing key and null both mean absent.
    template <class T>
    std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
        const core::json::Value* v = find(key);
        if (!v || v->is_null()) return std::optional<T>();
        auto r = read_as<T>(key, *v);
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<T>(std::move(*r));
    }
    // A shared value: present, or the refusal naming its parameter key.
    template <class P>
    std::expected<P, std::string> state(std::string_view key, const P& value) const {
        if (!value) return std::unexpected(state_not_managed(key, name_));
        return value;
    }
    // "state": the live settings, the sign-in session and the cloud client all placed.
    std::expected<void, std::string> app_state() const;

private:
    const core::json::Value* find(std::string_view key) const;
    template <class T>
    std::expected<T, std::string> read_as(std::string_view key, const core::json::Value& v) const {
        auto r = core::json::read<T>(v);
        if (!r) return std::unexpected(invalid_arg(key, name_, r.error().full()));
        return std::move(*r);
    }

    std::string name_;
    core::json::Value args_;
    std::shared_ptr<const Context> ctx_;
};

using AsyncBody = std::function<boost::asio::awaitable<Answer>(const Call&)>;
using SyncBody = std::function<Answer(const Call&)>;

// One command of the table: its name and its body, which runs as a task or, given as a SyncBody, on the main
// thread.
struct Row {
    Row(std::string_view name, AsyncBody body) : name(name), body(std::move(body)) {}
    Row(std::string_view name, SyncBody body) : name(name), sync(true), sync_body(std::move(body)) {}

    std::string_view name;
    bool sync = false;
    AsyncBody body;
    SyncBody sync_body;
};

// The table: the rows in registration order. A name given twice, or a row without a body, is a programming
// error and throws.
class CommandTable {
public:
    explicit CommandTable(std::vector<Row> rows);

    using Entry = Row;
    // Exact, case-sensitive match; null for a name that is not in the table.
    const Entry* find(std::string_view name) const;
    const std::vector<Entry>& entries() const { return entries_; }
    // The names in registration order.
    std::vector<std::string_view> names() const;

private:
    std::vector<Entry> entries_;
};

// The 86 rows, in registration order.
CommandTable build_table();

class Dispatcher {
public:
    explicit Dispatcher(Context ctx = {}, CommandTable table = build_table());

    // Places (or replaces) the shared values; calls made before see the "state not managed" refusal.
    void manage(Context ctx);

    // The row of a name, looked up once per call; null for a name that is not in the table.
    const Row* find(std::string_view name) const { return table_.find(name); }
    // Runs a row of this table with the page's argument object (null: none): its answer as a JSON value or its
    // error text. A row marked synchronous runs on the calling thread.
    boost::asio::awaitable<Answer> run(const Row& row, core::json::Value args) const;
    Answer run_sync(const Row& row, core::json::Value args) const;

    // The same by name.
    boost::asio::awaitable<Answer> invoke(std::string name, core::json::Value args) const;
    // For a command marked synchronous, run on the calling thread.
    Answer invoke_sync(std::string name, core::json::Value args) const;
    // True for the commands that run on the main thread.
    bool is_sync(std::string_view name) const;

    const CommandTable& table() const { return table_; }

private:
    Call prepare(const Row& row, core::json::Value args) const;

    CommandTable table_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Context> ctx_;
};

}  // namespace velmora::commands
