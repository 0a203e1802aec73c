/*
 * Turns a command name and its JSON arguments into a run of the matching row's body, or into an
 * error text. An invocation finds its row in the table, joins the arguments with the current
 * shared context in a Call and hands that to the row's plain or coroutine body. A table built from
 * rows is checked at once for missing bodies and repeated names. The context can be replaced later
 * under the mutex, while a call keeps the one it began with.
 */
#include "commands/dispatcher.hpp"

#include <stdexcept>

namespace velmora::commands {

namespace asio = boost::asio;

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

// For the key `config` of `runtime_save_custom_runtime` the text ends in "command
// runtime_save_custom_runtime missing required key config".
std::string missing_key(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                       command, key);
}

std::string invalid_arg(std::string_view key, std::string_view command, std::string_view reader_message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reader_message);
}

std::string state_not_managed(std::string_view key, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. The state must be registered with the application "
        "before this command is used",
        key, command);
}

std::string not_available_yet(std::string_view command) { return fmt::format("{} is not available yet", command); }

const core::json::Value* Call::find(std::string_view key) const {
    // Arguments that are not an object, such as an array or a number, hold no keys: each lookup
    // gives null instead of failing.
    return args_.is_object() ? args_.find(key) : nullptr;
}

std::expected<void, std::string> Call::app_state() const {
    const Context& c = *ctx_;
    // Settings, sign-in and API client count as one state: if one of them is absent, the whole is
    // refused under the key "state".
    if (!c.config || !c.auth || !c.api) return std::unexpected(state_not_managed("state", name_));
    return {};
}

// ---- Table ----

CommandTable::CommandTable(std::vector<Row> rows) : entries_(std::move(rows)) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        // The sync flag decides which of the two bodies must be set, because running a row picks
        // its body by that flag alone. Throwing here stops a faulty table at construction, before
        // a page can call it.
        if (e.sync ? !e.sync_body : !e.body) throw std::logic_error(fmt::format("command {} has no body", e.name));
        for (size_t j = 0; j < i; ++j)
            if (entries_[j].name == e.name) throw std::logic_error(fmt::format("command {} registered twice", e.name));
    }
}

std::vector<std::string_view> CommandTable::names() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
}

// The pointer leads into the table's own rows, so it holds only while the table lives and its rows
// stay in place.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(Context ctx, CommandTable table)
    : table_(std::move(table)), ctx_(std::make_shared<const Context>(std::move(ctx))) {}

// The new context is built before the lock is taken, which then covers just the pointer swap.
// Calls already prepared go on with the old context, kept alive by their shared pointer.
void Dispatcher::manage(Context ctx) {
    auto next = std::make_shared<const Context>(std::move(ctx));
    std::lock_guard lock(mutex_);
    ctx_ = std::move(next);
}

bool Dispatcher::is_sync(std::string_view name) const {
    const auto* e = table_.find(name);
    return e && e->sync;
}

Call Dispatcher::prepare(const Row& row, core::json::Value args) const {
    // No object is an empty argument object. The arguments are never logged: they can hold notes, prompts and
    // tokens.
    if (args.is_null()) args = core::json::Value::object({});
    std::shared_ptr<const Context> ctx;
    {
        std::lock_guard lock(mutex_);
        ctx = ctx_;
    }
    return Call(std::string(row.name), std::move(args), std::move(ctx));
}

asio::awaitable<Answer> Dispatcher::run(const Row& row, core::json::Value args) const {
    // The call is a local of this coroutine, so the reference given to the body stays valid across
    // its suspensions.
    Call call = prepare(row, std::move(args));
    if (row.sync) co_return row.sync_body(call);
    co_return co_await row.body(call);
}

Answer Dispatcher::run_sync(const Row& row, core::json::Value args) const {
    // A coroutine row can't be awaited from here, so it is refused instead of run.
    if (!row.sync) return std::unexpected(fmt::format("command {} does not run on the main thread", row.name));
    return row.sync_body(prepare(row, std::move(args)));
}

asio::awaitable<Answer> Dispatcher::invoke(std::string name, core::json::Value args) const {
    // The row is used by reference until the body ends, so the dispatcher has to outlive the
    // invocation.
    const Row* row = find(name);
    if (!row) co_return std::unexpected(command_not_found(name));
    co_return co_await run(*row, std::move(args));
}

Answer Dispatcher::invoke_sync(std::string name, core::json::Value args) const {
    const Row* row = find(name);
    if (!row) return std::unexpected(command_not_found(name));
    return run_sync(*row, std::move(args));
}

}  // namespace velmora::commands
