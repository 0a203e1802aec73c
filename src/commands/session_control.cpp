// Control and queries of the sessions the runtime manager knows: stop, input, the answers to open requests,
// the list, one view, and the stored events of one session.
#include <algorithm>
#include <limits>

#include "automation/session_log.hpp"
#include "commands/session_commands.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

asio::awaitable<core::Result<runtime::SessionPublic>> runtime_stop_session(runtime::RuntimeManager& manager,
                                                                          RuntimeStopArgs args) {
    co_return co_await manager.stop_session(std::move(args.session_id));
}

asio::awaitable<core::Result<void>> runtime_send_input(runtime::RuntimeManager& manager, RuntimeSendInputArgs args) {
    co_return co_await manager.send_input(std::move(args.session_id), std::move(args.text));
}

asio::awaitable<core::Result<void>> runtime_resolve_approval(runtime::RuntimeManager& manager,
                                                             RuntimeResolveApprovalArgs args) {
    co_return co_await manager.resolve_approval(std::move(args.session_id), std::move(args.request_id),
                                                std::move(args.option_id));
}

asio::awaitable<core::Result<void>> runtime_resolve_elicitation(runtime::RuntimeManager& manager,
                                                                RuntimeResolveElicitationArgs args) {
    co_return co_await manager.resolve_elicitation(std::move(args.session_id), std::move(args.request_id),
                                                   std::move(args.value));
}

asio::awaitable<std::vector<runtime::SessionPublic>> runtime_list_sessions(
    runtime::RuntimeManager& manager, std::optional<runtime::ListSessionsFilter> filter) {
    co_return co_await manager.list_sessions(std::move(filter));
}

asio::awaitable<core::Result<runtime::SessionPublic>> runtime_get_session(runtime::RuntimeManager& manager,
                                                                         RuntimeGetSessionArgs args) {
    VCO_TRY_VOID(runtime::RuntimeManager::validate_session_id(args.session_id));
    co_return co_await manager.get_session(std::move(args.session_id));
}

asio::awaitable<core::Result<std::vector<model::SessionEvent>>> runtime_read_session_log(
    runtime::RuntimeManager& manager, ReadLogArgs args) {
    VCO_TRY_VOID(runtime::RuntimeManager::validate_session_id(args.session_id));
    // Counts beyond what memory can index read as "all of it", which is what they mean.
    const auto count = [](std::optional<uint64_t> n) -> std::optional<std::size_t> {
        if (!n) return std::nullopt;
        return static_cast<std::size_t>(std::min<uint64_t>(*n, std::numeric_limits<std::size_t>::max()));
    };
    std::filesystem::path base = manager.base_dir();
    std::optional<std::size_t> offset = count(args.offset);
    std::optional<std::size_t> limit = count(args.limit);
    co_return co_await automation::session_log::read_events(std::move(base), std::move(args.session_id), offset,
                                                            limit);
}

nlohmann::ordered_json events_to_json(const std::vector<model::SessionEvent>& events) {
    std::string text = "[";
    for (size_t i = 0; i < events.size(); ++i) {
        if (i) text += ',';
        model::append_text(text, events[i]);
    }
    text += ']';
    return nlohmann::ordered_json::parse(text);
}

}  // namespace velmora::commands
