/*
 * Gives a tool's roles their default behaviour and routes each RuntimeAdapter operation to the
 * role object that handles it. Thread calls go through store(), which puts an empty store in place
 * of a missing one, while parsing and sending check their own role for null and fall back to the
 * default parser or to an error. ThreadStore builds its delta and its status on read_thread, so a
 * store has to supply only listing and reading. The remaining functions shape what goes to a
 * tool's standard input and the command that starts it.
 */
#include "adapters/adapter.hpp"

#include "model/thread_hints.hpp"

namespace velmora::adapters {

AdapterDetection AdapterDetection::unavailable(std::string reason) {
    AdapterDetection d;
    d.error = std::move(reason);
    return d;
}

AdapterDetection AdapterDetection::found(std::string path) {
    AdapterDetection d;
    d.available = true;
    d.binary_path = std::move(path);
    return d;
}

// Only the last byte is looked at: "y" becomes "y\n", while "y\n" and "y\r\n" stay as they are.
std::string with_line_feed(std::string_view text) {
    std::string out(text);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

// Every call is a full re-read: the identity and offset are not used.
boost::asio::awaitable<core::Result<model::ThreadDelta>> ThreadStore::read_thread_delta(
    std::string thread_id, std::optional<std::string> cwd, std::optional<model::ThreadIdentity>, uint64_t) const {
    // The id is passed as a copy because the delta needs it after the read; the folder has its
    // last use here and is moved.
    auto items = co_await read_thread(thread_id, std::move(cwd));
    if (!items) co_return std::unexpected(std::move(items.error()));
    model::ThreadDelta d;
    d.thread_id = std::move(thread_id);
    d.identity = model::ThreadIdentity::fallback();
    d.items = model::envelop_all(std::move(*items));
    // The items are the whole thread and not an addition to what the caller holds, hence the
    // reset.
    d.reset = true;
    co_return d;
}

boost::asio::awaitable<core::Result<model::ThreadStatus>> ThreadStore::classify_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    // Costs a full read of the thread. A failed read is handed on as an error and never turned
    // into a status.
    auto items = co_await read_thread(std::move(thread_id), std::move(cwd));
    if (!items) co_return std::unexpected(std::move(items.error()));
    co_return model::infer_status_from_items(*items);
}

namespace {

// The threads of a tool that keeps none: always empty.
class NoThreads final : public ThreadStore {
public:
    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string>) const override {
        co_return std::vector<model::ThreadInfo>{};
    }
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string, std::optional<std::string>) const override {
        co_return std::vector<model::ThreadItem>{};
    }
};

// A coroutine of its own because send_turn is a plain function returning an awaitable; the error
// appears once that awaitable is awaited.
boost::asio::awaitable<core::Result<void>> no_turns() {
    co_return core::fail("adapter does not support sending into an external thread");
}

}  // namespace

const ThreadStore& RuntimeAdapter::store() const {
    // One stateless instance for all adapters. Being static, it outlives the coroutines started on
    // the reference returned here.
    static const NoThreads none;
    const auto* s = thread_store();
    return s ? *s : none;
}

std::vector<SessionEventPartial> RuntimeAdapter::parse_line(uint8_t stream, std::string_view line) const {
    // Only a missing parser leads to the default one; an empty list from the tool's own parser
    // stands, and the line gives no events.
    if (const auto* p = stream_parser()) return p->parse_line(stream, line);
    return model::default_parse_line(stream, line);
}

std::string RuntimeAdapter::encode_input(std::string_view text) const { return with_line_feed(text); }

// The request id is dropped, so the answer is the bare option: "allow" is sent as "allow\n".
std::string RuntimeAdapter::encode_approval_response(std::string_view, std::string_view option_id) const {
    return with_line_feed(option_id);
}

boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> RuntimeAdapter::list_threads(
    std::optional<std::string> cwd) const {
    return store().list_threads(std::move(cwd));
}

boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> RuntimeAdapter::read_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    return store().read_thread(std::move(thread_id), std::move(cwd));
}

boost::asio::awaitable<core::Result<void>> RuntimeAdapter::send_turn(std::string thread_id,
                                                                     std::optional<std::string> cwd,
                                                                     std::vector<model::TurnInputItem> input,
                                                                     Confine confine) const {
    if (const auto* t = turn_sender())
        return t->send_turn(std::move(thread_id), std::move(cwd), std::move(input), std::move(confine));
    return no_turns();
}

boost::asio::awaitable<core::Result<model::ThreadDelta>> RuntimeAdapter::read_thread_delta(
    std::string thread_id, std::optional<std::string> cwd, std::optional<model::ThreadIdentity> identity,
    uint64_t from_offset) const {
    return store().read_thread_delta(std::move(thread_id), std::move(cwd), std::move(identity), from_offset);
}

boost::asio::awaitable<core::Result<model::ThreadStatus>> RuntimeAdapter::classify_thread(
    std::string thread_id, std::optional<std::string> cwd) const {
    return store().classify_thread(std::move(thread_id), std::move(cwd));
}

CommandSpec build_stdin_command(std::string_view tool, const SessionContext& ctx) {
    // The override is looked up in the session's environment, not in that of this process, and the
    // loop below leaves it out of what it sets on the command.
    auto bin = ctx.env.find(std::string(kRuntimeBinEnv));
    CommandSpec cmd(bin != ctx.env.end() ? bin->second : std::string(tool));
    cmd.args(ctx.extra_args);
    cmd.cwd(ctx.cwd);
    cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    for (const auto& [k, v] : ctx.env)
        if (k != kRuntimeBinEnv) cmd.env(k, v);
    return cmd;
}

}  // namespace velmora::adapters
