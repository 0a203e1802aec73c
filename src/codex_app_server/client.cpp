/*
 * Talks JSON-RPC, one JSON object per line, with a `codex app-server` child process. A detached
 * reader splits the child's output into lines, classifies them and either completes the waiting
 * request with the same id or broadcasts the message to inbound subscribers. Requests register in
 * a pending map before they are written, and a lock on stdin keeps their lines whole. When the
 * output ends, the client is marked dead, waiting requests are failed and the child is killed. On
 * top of this, a slot keeps one live client and replaces a dead one, and a user turn is sent as a
 * resume followed by a start.
 */
#include "codex_app_server/client.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/async_runtime.hpp"
#include "core/async_time.hpp"
#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "model/event_rules.hpp"

namespace velmora::codex_app_server {

namespace asio = boost::asio;
namespace lenient = core::lenient;
using lenient::member;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Text the server sent us may hold torn characters; it goes back replaced, never thrown on.
std::string compact_line(const json& j) { return lenient::compact(j) + "\n"; }

// "20s", or "1.5s" for limits that are not whole seconds.
std::string seconds_text(milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

// The pool underneath a task's strand: the reader gets a strand of its own rather than its spawner's.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    // Both strand types have to be tried because target matches the exact stored type; an executor
    // that is neither is returned unchanged.
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

milliseconds remaining(std::optional<Clock::time_point> deadline, milliseconds cap) {
    if (!deadline) return cap;
    auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
    if (left < milliseconds(0)) return milliseconds(0);
    return std::min(left, cap);
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// The text is taken by value so that it lives in this coroutine's frame until the write ends; the
// asio buffer merely points at it. An error comes back as a value instead of an exception.
asio::awaitable<boost::system::error_code> write_all(core::Child::Stream& s, std::string text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Lines and notifications

LineClass classify_line(std::string_view line) {
    // The presence of an id and a method decides the class: {"id":7,"method":"m"} is a Request,
    // {"id":7,"result":{}} a Response and {"method":"m"} a Notification. Blank text, text that
    // does not parse, a non-object and an object with neither key all become Other.
    auto text = core::trim_unicode(line);
    if (text.empty()) return {LineClass::Other{}};
    auto parsed = lenient::parse(text, "codex app-server line");
    if (!parsed || !parsed->is_object()) return {LineClass::Other{}};
    const json& j = *parsed;

    // Non-negative integers alone count as an id. With "id":-1 or "id":"a" the field stays empty,
    // so the line becomes a Notification if it has a method and Other if it has none.
    std::optional<uint64_t> id;
    if (auto it = j.find("id"); it != j.end()) {
        if (it->is_number_unsigned()) id = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0) id = static_cast<uint64_t>(it->get<int64_t>());
    }
    std::optional<std::string> method;
    if (auto it = j.find("method"); it != j.end() && it->is_string()) method = it->get<std::string>();
    json params = lenient::member_or_null(j, "params");

    if (id && method) return {LineClass::Request{*id, std::move(*method), std::move(params)}};
    if (id) {
        // The error key is looked at before the result, so a line that carries both is a failed
        // Response.
        if (auto err = j.find("error"); err != j.end()) {
            std::string message;
            // An error without a usable message is reported as its whole compact JSON, so the
            // caller still sees what the server sent.
            if (auto m = lenient::string_member(*err, "message"))
                message = std::move(*m);
            else
                message = lenient::compact(*err);
            return {LineClass::Response{*id, std::unexpected(std::move(message))}};
        }
        // A missing result is still a success, with null as its value.
        json result = lenient::member_or_null(j, "result");
        return {LineClass::Response{*id, std::move(result)}};
    }
    if (method) return {LineClass::Notification{std::move(*method), std::move(params)}};
    return {LineClass::Other{}};
}

// The two empty answers differ: nullopt means the notification has no translation here, while an
// empty list means it was recognised but yields no event, as for "turn/started" or a command
// without text. The events of one call share a single timestamp.
std::optional<std::vector<model::SessionEvent>> translate_codex_notification(std::string_view session_id,
                                                                             std::string_view method,
                                                                             const json& params) {
    std::string sid(session_id);
    std::string at = core::now_rfc3339();
    using Events = std::vector<model::SessionEvent>;

    if (method == "turn/event" || method == "item/agentMessage") {
        // The text is looked for in event.text, then text, then content, and the first one found
        // decides. If event.text is the number 5, the result is nullopt even when params also has
        // a string under text.
        const json* found = nullptr;
        if (const json* ev = member(params, "event")) found = member(*ev, "text");
        if (!found) found = member(params, "text");
        if (!found) found = member(params, "content");
        if (!found || !found->is_string()) return std::nullopt;
        return Events{model::Stdout{sid, found->get<std::string>(), at}};
    }
    if (method == "item/commandExecution") {
        // The key "cmd" is tried when "command" is not found. A value that is not a string, or is
        // empty, gives no event rather than a tool call with nothing to show.
        const json* cmd = member(params, "command");
        if (!cmd) cmd = member(params, "cmd");
        if (!cmd || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return Events{};
        return Events{model::ToolCall{sid, "Bash", json{{"command", *cmd}}, at}};
    }
    if (method == "item/fileChange") {
        const json* path = member(params, "path");
        if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) return Events{};
        const json* kind = member(params, "kind");
        // A file change whose kind is missing or not a string is reported as "modified".
        std::string change = kind && kind->is_string() ? kind->get<std::string>() : "modified";
        return Events{model::FileChanged{sid, path->get<std::string>(), std::move(change), at}};
    }
    if (method == "turn/completed") return Events{model::Completed{sid, 0, at}};
    if (method == "turn/failed") {
        // This text stands unless params.error.message is a string, so a failed turn has a message
        // even when the server gives no usable one.
        std::string message = "codex turn failed";
        if (const json* err = member(params, "error"))
            if (const json* m = member(*err, "message"); m && m->is_string()) message = m->get<std::string>();
        return Events{model::Failed{sid, std::move(message), at}};
    }
    if (method == "turn/started") return Events{};
    return std::nullopt;
}

// Keeps the order of the items. An item of type InputText with text "hi" becomes
// {"type":"text","text":"hi"}; an item of another type becomes an image whose url is the item's
// text.
json turn_input_json(const std::vector<model::TurnInputItem>& input) {
    // The server's own item form: it refuses the "input_text"/"input_image" names of the thread records.
    json out = json::array();
    for (const auto& item : input) {
        if (item.type == model::TurnInputItem::Type::InputText)
            out.push_back(json{{"type", "text"}, {"text", core::utf8_lossy(item.text)}});
        else
            out.push_back(json{{"type", "image"}, {"url", core::utf8_lossy(item.text)}});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Client

core::Command SpawnOptions::default_command() {
    core::Command cmd("codex");
    cmd.arg("app-server");
    return cmd;
}

CodexAppServerClient::CodexAppServerClient(core::Child child, core::Child::Stream in, milliseconds call_limit)
    : call_limit_(call_limit), child_(std::move(child)), stdin_(std::move(in)) {}

// Destroying the child kills its group and reaps it in the background.
CodexAppServerClient::~CodexAppServerClient() = default;

asio::awaitable<core::Result<CodexAppServerClient::Ptr>> CodexAppServerClient::spawn(SpawnOptions opts) {
    auto limit = opts.call_limit;
    co_return co_await spawn(std::move(opts), limit);
}

// Starts the child, takes its output and input pipes, starts the reader and then runs the
// initialize handshake; the client is returned only after the server has answered it. The early
// returns for a missing pipe drop the local child, which stops the process.
asio::awaitable<core::Result<CodexAppServerClient::Ptr>> CodexAppServerClient::spawn(SpawnOptions opts,
                                                                                      milliseconds handshake_limit) {
    auto ex = base_executor(co_await asio::this_coro::executor);
    core::Command cmd = std::move(opts.command);
    // Stdout carries the protocol and stdin the requests, so both are piped. Stderr is inherited:
    // what the server prints there goes where this process's own stderr goes and never reaches the
    // line parser.
    cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::inherit);
    auto child = core::spawn(ex, cmd);
    if (!child) co_return std::unexpected(std::move(child.error()).context("failed to spawn `codex app-server`"));
    auto out = child->take_stdout();
    if (!out) co_return core::fail("codex stdout pipe missing");
    auto in = child->take_stdin();
    if (!in) co_return core::fail("codex stdin pipe missing");

    Ptr client(new CodexAppServerClient(std::move(*child), std::move(*in), opts.call_limit));
    // The reader has to run before the handshake, because the answer to "initialize" arrives
    // through it. It takes the client as a weak pointer, so it does not keep the client alive, and
    // it owns the output stream itself.
    core::spawn_detached(ex, read_loop(client, std::move(*out), opts.line_cap), "codex app-server reader");

    json params = {{"capabilities", {{"experimentalApi", true}}},
                   {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
    // The shorter limit wins: with 5 s left for the handshake and a call limit of 20 s, the answer
    // is awaited for 5 s.
    auto init = co_await client->request("initialize", std::move(params),
                                         std::min(handshake_limit, opts.call_limit));
    if (!init) {
        // A server that does not finish its handshake is of no use; it must not linger either.
        client->kill_child();
        co_return std::unexpected(std::move(init).error().context("codex app-server initialize handshake failed"));
    }
    co_return client;
}

asio::awaitable<core::Result<json>> CodexAppServerClient::call(std::string method, json params) {
    co_return co_await request(std::move(method), std::move(params), call_limit_);
}

// Registers a channel under a fresh id, writes the request and waits for handle_line or
// on_output_end to fill the channel. Failures carry a kind the caller can act on: not_sent when
// the client is dead or the write failed, refused when the server answered with an error, and
// no_answer when the request was written but its fate is unknown.
asio::awaitable<core::Result<json>> CodexAppServerClient::request(std::string method, json params, milliseconds limit,
                                                                   std::optional<milliseconds> write_within) {
    auto failure = [](CallFailure how, std::string message) {
        return std::unexpected(core::Error(how, std::move(message)));
    };
    // One place is enough: whoever answers first takes the sender out of the pending map, so a
    // request gets at most one message and try_send finds room.
    auto [tx, rx] = core::make_channel<PendingAnswer>(1);
    uint64_t id = 0;
    {
        // The dead check and the registration share one lock with on_output_end. A request
        // therefore either sees dead_ or is in the map when that method empties it; with two
        // separate locks it could register after the sweep and wait out its full limit.
        std::lock_guard lock(pending_mu_);
        if (dead_) co_return failure(CallFailure::not_sent, "codex app-server not running");
        id = next_id_++;
        pending_.emplace(id, std::move(tx));
    }
    json req = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    // write_within can shorten the write limit but not extend it: with a call limit of 20 s, 3 s
    // gives 3 s and 60 s gives 20 s.
    const milliseconds write_limit = write_within ? std::min(*write_within, call_limit_) : call_limit_;
    if (auto w = co_await write_line(compact_line(req), write_limit); !w) {
        // Nobody will wait on this id any more, so its entry goes. If on_output_end has already
        // emptied the map, the erase finds nothing and does no harm.
        std::lock_guard lock(pending_mu_);
        pending_.erase(id);
        co_return failure(CallFailure::not_sent, fmt::format("failed to write to codex stdin: {}", w.error().full()));
    }

    // This limit starts once the line is written, so a whole request may take the write limit and
    // the answer limit one after the other.
    auto got = co_await core::with_timeout(rx.recv(), limit);
    // An empty outer value means the time ran out. The entry is removed so that pending_ does not
    // grow, and an answer that arrives later finds no match and is dropped.
    if (!got) {
        std::lock_guard lock(pending_mu_);
        pending_.erase(id);
        co_return failure(CallFailure::no_answer,
                          fmt::format("codex rpc {} timed out after {}", method, seconds_text(limit)));
    }
    // Here the wait ended in time but the channel closed without a message.
    if (!*got) co_return failure(CallFailure::no_answer, "codex rpc channel closed");
    PendingAnswer& answer = **got;
    if (answer.outcome) co_return std::move(*answer.outcome);
    // The outcome holds an error both when the server rejected the call and when it exited. The
    // flag set by on_output_end separates them, since after an exit the server may already have
    // acted on the request.
    co_return failure(answer.server_exited ? CallFailure::no_answer : CallFailure::refused,
                      fmt::format("codex rpc {} error: {}", method, answer.outcome.error()));
}

// Answers a request the server made, under the id that came with its InboundRpc. Nothing is
// registered in pending_, because the server sends no reply to a reply; success means the line was
// written.
asio::awaitable<core::Result<void>> CodexAppServerClient::respond(uint64_t id, json result) {
    json msg = {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
    auto w = co_await write_line(compact_line(msg), call_limit_);
    if (!w) co_return core::failf("respond write: {}", w.error().full());
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> CodexAppServerClient::respond_error(uint64_t id, int32_t code, std::string message) {
    json msg = {{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
    auto w = co_await write_line(compact_line(msg), call_limit_);
    if (!w) co_return core::failf("respond_error write: {}", w.error().full());
    co_return core::Result<void>{};
}

// Turns false when on_output_end runs and never turns back. After kill_child it can stay true for
// a moment, until the reader sees the end of the output.
bool CodexAppServerClient::is_alive() const {
    std::lock_guard lock(pending_mu_);
    return !dead_;
}

core::BroadcastReceiver<InboundRpc> CodexAppServerClient::subscribe_inbound() { return inbound_.subscribe(); }

// Empty once kill_child has taken the child out, so a caller does not get the number of a process
// that was already given up.
std::optional<pid_t> CodexAppServerClient::pid() const {
    std::lock_guard lock(child_mu_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

std::size_t CodexAppServerClient::pending_requests() const {
    std::lock_guard lock(pending_mu_);
    return pending_.size();
}

// Holds the stdin lock until the whole line is written, so lines from concurrent callers cannot
// mix. The wait for the lock is not part of the limit, which covers the write alone.
asio::awaitable<core::Result<void>> CodexAppServerClient::write_line(std::string line, milliseconds limit) {
    auto guard = co_await stdin_.lock();
    // The stream is gone after an earlier write timed out; later writers fail here at once.
    if (!*guard) co_return core::fail("the pipe is closed");
    auto ec = co_await core::with_timeout(write_all(**guard, std::move(line)), limit);
    if (!ec) {
        // Part of the line may be in the pipe: nothing written after it could be read as sent.
        guard->reset();
        kill_child();
        co_return core::failf("the write did not finish within {}", seconds_text(limit));
    }
    if (*ec) co_return core::fail(ec->message());
    co_return core::Result<void>{};
}

// Takes the child out under the lock and lets it be destroyed after the lock is released, so pid()
// is not held up by the kill. A second call finds the member empty and does nothing, which lets
// the write timeout, a failed handshake and the end of output each call it freely.
void CodexAppServerClient::kill_child() {
    std::optional<core::Child> child;
    {
        std::lock_guard lock(child_mu_);
        child = std::exchange(child_, std::nullopt);
    }
    // Destroying it kills the whole group and reaps it.
}

// Reads until the end of output, a read error or a line that is not UTF-8, and then reports the
// end through on_output_end. Lines are handled one after another, so answers and notifications are
// processed in the order the server wrote them, and the next read waits until the current lines
// are done.
asio::awaitable<void> CodexAppServerClient::read_loop(std::weak_ptr<CodexAppServerClient> weak,
                                                       core::Child::Stream out, std::size_t line_cap) {
    // Invalid bytes are left in the line so that the UTF-8 check below can see them; replacing
    // them here would hide the damage.
    model::LineSplitter splitter(line_cap, /*replace_invalid=*/false);
    std::array<char, 8192> chunk;
    for (bool reading = true; reading;) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        std::vector<std::string> lines;
        if (ec) {
            if (ec != asio::error::eof)
                spdlog::warn("codex app-server read error{}", core::kv("error", ec.message()));
            // The last line may end without a line feed; it is a line all the same (more than one when
            // what is left is longer than the cap).
            else
                while (auto rest = splitter.take_rest()) lines.push_back(std::move(*rest));
            reading = false;
        } else {
            lines = splitter.feed(std::string_view(chunk.data(), n));
        }
        for (auto& line : lines) {
            // A line that is not UTF-8 ends the connection: the remaining lines are not handled
            // and the loop's exit leads to on_output_end, which fails the waiting requests and
            // stops the server.
            if (!core::is_valid_utf8(line)) {
                spdlog::warn("codex app-server read error{}", core::kv("error", "stream did not contain valid UTF-8"));
                reading = false;
                break;
            }
            // Held per line only: a client nobody else holds goes away between reads.
            auto self = weak.lock();
            // The client has been destroyed, so there is no pending map left to clean up and
            // on_output_end is not needed.
            if (!self) co_return;
            co_await self->handle_line(std::move(line));
        }
    }
    if (auto self = weak.lock()) self->on_output_end();
}

// Routes one line by its class. Just a Request without subscribers makes this method write, and
// the reader then waits for that reply for as long as the write takes.
asio::awaitable<void> CodexAppServerClient::handle_line(std::string line) {
    auto cls = classify_line(line);
    if (std::holds_alternative<LineClass::Other>(cls.value)) {
        // Blank lines are skipped silently. Others are logged, cut to 512 bytes so that a huge
        // line does not flood the log.
        if (!core::trim_unicode(line).empty())
            spdlog::warn("codex: malformed / unclassified line{}", core::kv("line", core::utf8_prefix(line, 512)));
        co_return;
    }
    if (auto* r = std::get_if<LineClass::Response>(&cls.value)) {
        // The sender is moved out and its entry erased under the lock, but the answer is sent
        // after the lock is released. An id without an entry, from a request that timed out or was
        // already answered, leaves tx empty and the line is ignored.
        std::optional<core::Sender<PendingAnswer>> tx;
        {
            std::lock_guard lock(pending_mu_);
            if (auto it = pending_.find(r->id); it != pending_.end()) {
                tx.emplace(std::move(it->second));
                pending_.erase(it);
            }
        }
        if (tx) tx->try_send(PendingAnswer{std::move(r->outcome), false});
        co_return;
    }
    if (auto* q = std::get_if<LineClass::Request>(&cls.value)) {
        uint64_t id = q->id;
        // Copied first, because the send moves the original away and the warning below still needs
        // the name.
        std::string method = q->method;
        // A result above zero means a subscriber received the request, and answering it through
        // respond or respond_error is now that subscriber's task. With zero nobody would answer,
        // so an error reply is sent to keep the server from waiting.
        if (inbound_.send(InboundRpc{id, std::move(q->method), std::move(q->params)}) > 0) co_return;
        spdlog::warn("codex inbound request had no subscribers — auto-replying with error{}{}{}",
                     core::kv("method", method), core::kv("id", id), core::kv("error", "no receivers"));
        if (auto r = co_await respond_error(id, kNoConsumerCode, "no inbound consumer"); !r)
            spdlog::warn("auto-error reply failed{}", core::kv("error", r.error().full()));
        co_return;
    }
    auto& n = std::get<LineClass::Notification>(cls.value);
    // Copied for the log line, as the send moves the name. A notification has no id, so one
    // without subscribers is dropped without a reply.
    std::string method = n.method;
    if (inbound_.send(InboundRpc{std::nullopt, std::move(n.method), std::move(n.params)}) == 0)
        spdlog::debug("codex notification dropped{}", core::kv("method", method));
}

// Runs once, as the reader's last step. Marking the client dead and taking over the waiting
// senders happen under one lock, so no request can slip in between. With three requests waiting,
// all three end as no_answer straight away instead of waiting for their limits.
void CodexAppServerClient::on_output_end() {
    std::map<uint64_t, core::Sender<PendingAnswer>> waiting;
    {
        std::lock_guard lock(pending_mu_);
        dead_ = true;
        waiting.swap(pending_);
    }
    // Works on the local map after the lock is released; the true flag is what makes request
    // report no_answer rather than refused.
    for (auto& [id, tx] : waiting) tx.try_send(PendingAnswer{std::unexpected(std::string("codex app-server exited")), true});
    inbound_.close();
    // The server closed its output: it is gone or going. Stop it for certain and reap it now rather than
    // leave a zombie until the next start.
    kill_child();
}

// ---------------------------------------------------------------------------------------------------
// Slot and turns

ClientSlot::ClientSlot(SpawnOptions opts) : opts_(std::move(opts)) {}

std::shared_ptr<ClientSlot> ClientSlot::process() {
    // Never destroyed: its client's pipes belong to the runtime, which is gone by the time statics go. The
    // server sees its input close when this process ends.
    static auto* slot = new std::shared_ptr<ClientSlot>(std::make_shared<ClientSlot>());
    return *slot;
}

// Returns the slot's live client or starts a new one. The lock is held through the start, so
// callers arriving meanwhile wait and then share the new client instead of starting a second
// server.
asio::awaitable<core::Result<CodexAppServerClient::Ptr>> ClientSlot::get_or_spawn(
    std::optional<Clock::time_point> deadline) {
    std::optional<core::Mutexed<CodexAppServerClient::Ptr>::Guard> guard;
    if (deadline) {
        // Another caller may hold the lock for a whole handshake, so this wait counts against the
        // deadline too.
        guard = co_await core::with_timeout(client_.lock(), remaining(deadline, milliseconds::max()));
        if (!guard) co_return core::fail("codex app-server start did not finish in time");
    } else {
        guard.emplace(co_await client_.lock());
    }
    // A reference into the guarded value: it may be used only while guard is alive, and assigning
    // to it changes what later callers find.
    auto& slot = **guard;
    if (slot && slot->is_alive()) co_return slot;
    // Checked after the live client is returned, so a late caller can still get a running server
    // but does not start a new one.
    if (passed(deadline)) co_return core::fail("codex app-server start did not finish in time");
    // The handshake gets what is left: with 4 s to the deadline and a call limit of 20 s it has 4
    // s.
    auto fresh = co_await CodexAppServerClient::spawn(opts_, remaining(deadline, opts_.call_limit));
    // The slot is left as it was, so the next call sees no live client and tries again.
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    slot = *fresh;
    co_return slot;
}

asio::awaitable<core::Result<CodexAppServerClient::Ptr>> get_or_spawn() {
    co_return co_await ClientSlot::process()->get_or_spawn();
}

// Gets a client, resumes the thread and starts the turn. On failure the error's kind is a TurnFate
// telling the caller what became of the turn: not_sent and timed_out mean it was not submitted,
// refused means the server rejected it, and unconfirmed means it was written without a known
// answer, so sending it again could run it twice.
asio::awaitable<core::Result<void>> send_user_turn(ClientSlot& slot, std::string thread_id,
                                                   std::optional<std::filesystem::path> cwd,
                                                   std::vector<model::TurnInputItem> input,
                                                   std::optional<milliseconds> submit_within) {
    // One deadline covers starting the server, the resume and writing "turn/start". Without
    // submit_within it stays empty and each step is bound by the call limit alone.
    std::optional<Clock::time_point> deadline;
    if (submit_within) deadline = Clock::now() + *submit_within;
    // For failures before the turn was written. The clock at that moment picks the kind: the same
    // error is timed_out once the deadline has passed and not_sent before it.
    auto not_sent = [&](core::Error e) {
        const TurnFate fate = passed(deadline) ? TurnFate::timed_out : TurnFate::not_sent;
        return std::unexpected(std::move(e).with_kind(fate));
    };

    auto client = co_await slot.get_or_spawn(deadline);
    if (!client) co_return not_sent(std::move(client.error()));

    json resume = {{"persistExtendedHistory", true}, {"threadId", thread_id}};
    if (cwd) resume["cwd"] = core::utf8_lossy(cwd->string());
    const milliseconds resume_limit = remaining(deadline, (*client)->call_limit());
    // The limit is passed twice, for the answer and for the write, so that a blocked pipe cannot
    // use up more than the time left. A failed resume is logged and does not end the attempt; the
    // result of "turn/start" decides.
    auto resumed = co_await (*client)->request("thread/resume", std::move(resume), resume_limit, resume_limit);
    if (!resumed) spdlog::debug("codex thread/resume failed{}", core::kv("error", resumed.error().full()));
    // Once the time to submit is up the caller goes another way; a late "turn/start" would send the turn twice.
    if (passed(deadline)) co_return not_sent(core::Error("codex app-server did not take the turn in time"));

    json params;
    try {
        params = {{"input", turn_input_json(input)}, {"threadId", thread_id}};
    } catch (const std::exception& e) {
        co_return not_sent(core::Error(fmt::format("serialize turn input: {}", e.what())));
    }
    // Getting it written counts against the time to submit; its answer gets the whole call limit.
    const milliseconds submit_left = remaining(deadline, (*client)->call_limit());
    // With 5 s to submit and 3.8 s already used, the line has 1.2 s to be written, and after that
    // the answer may take the full call limit.
    auto started = co_await (*client)->request("turn/start", std::move(params), (*client)->call_limit(), submit_left);
    if (started) co_return core::Result<void>{};
    const std::optional<CallFailure> how = started.error().kind_as<CallFailure>();
    // The write failed or the client was dead, so this counts as a failure before submission and
    // the clock again chooses between timed_out and not_sent.
    if (how == CallFailure::not_sent) co_return not_sent(std::move(started).error());
    // Refused, or written and never answered: then the server may run it.
    const TurnFate fate = how == CallFailure::refused ? TurnFate::refused : TurnFate::unconfirmed;
    co_return std::unexpected(std::move(started).error().with_kind(fate));
}

asio::awaitable<core::Result<void>> send_user_turn(std::string thread_id, std::optional<std::filesystem::path> cwd,
                                                   std::vector<model::TurnInputItem> input,
                                                   std::optional<milliseconds> submit_within) {
    co_return co_await send_user_turn(*ClientSlot::process(), std::move(thread_id), std::move(cwd), std::move(input),
                                      submit_within);
}

}  // namespace velmora::codex_app_server
