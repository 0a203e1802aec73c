// The bodies of the session, page-event and Claude Code settings commands that do a step of their own
// between the page and the service; the rest are bound straight to their service in the table.
#include "commands/binders.hpp"
#include "commands/groups.hpp"
#include "commands/session_commands.hpp"

namespace velmora::commands {
namespace {

// Wraps the envelope so that Call::arg has a FromJson reader to pick; the envelope's own reader is
// a static member function instead.
struct EnvelopeArg {
    shell::BridgeEnvelope envelope;
};

}  // namespace
}  // namespace velmora::commands

// Defines a member of a specialization the header already declares, hence no "template <>" here.
// The read options are ignored, and an error of the runtime's reader is passed on.
velmora::core::Result<velmora::commands::RuntimeCreateSessionPayload>
velmora::core::json::FromJson<velmora::commands::RuntimeCreateSessionPayload>::read(const Value& v,
                                                                                   const ReadOptions&) {
    VTRY(auto args, velmora::runtime::read_create_session_payload(v));
    return velmora::commands::RuntimeCreateSessionPayload{std::move(args)};
}

// Must stand before the first c.arg<EnvelopeArg> below: the language wants a specialization
// declared before a use that would instantiate the general template.
template <>
struct velmora::core::json::FromJson<velmora::commands::EnvelopeArg> {
    static velmora::core::Result<velmora::commands::EnvelopeArg> read(const Value& v, const ReadOptions&) {
        VTRY(auto e, velmora::shell::BridgeEnvelope::read(v));
        return velmora::commands::EnvelopeArg{std::move(e)};
    }
};

namespace velmora::commands::handlers {

namespace asio = boost::asio;

asio::awaitable<Answer> runtime_read_session_log(const Call& c) {
    CMD_TRY(auto manager, binders::UsesManager::of(c));
    CMD_TRY(auto args, c.arg<ReadLogArgs>("args"));
    // The commands:: prefix is needed, as the plain name would find this handler itself; the same
    // holds for the handlers below.
    auto r = co_await commands::runtime_read_session_log(*manager, std::move(args));
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return events_to_json(*r);
}

asio::awaitable<Answer> notify_frontend(const Call& c) {
    CMD_TRY(auto event, c.arg<std::string>("event"));
    CMD_TRY(auto payload, c.arg<nlohmann::json>("payload"));
    // A null app pointer is accepted: the emit to the pages is then skipped.
    co_return binders::answer(commands::notify_frontend(c.ctx().app.get(), event, payload), outer);
}

asio::awaitable<Answer> report_bridge_event(const Call& c) {
    // Only an envelope that cannot be read fails the command. After that the answer is null,
    // whether or not a toast was shown.
    CMD_TRY(auto arg, c.arg<EnvelopeArg>("envelope"));
    commands::report_bridge_event(c.ctx().toast, arg.envelope);
    co_return null_answer();
}

asio::awaitable<Answer> ext_bridge_status(const Call&) {
    std::string url(kExtBridgeStatusUrl);
    // A companion that does not answer is a normal result with connected false; an error here
    // means that an answer came but could not be read.
    auto r = co_await commands::ext_bridge_status(std::move(url));
    co_return binders::answer(std::move(r), chain);
}

asio::awaitable<Answer> install_claude_hooks(const Call& c) {
    hooks::SharedSecret holder = c.ctx().hook_secret;
    auto r = co_await commands::install_claude_hooks(std::move(holder));
    co_return binders::answer(std::move(r), chain);
}

}  // namespace velmora::commands::handlers
