// The session queries with a step of their own before the runtime manager: one view, and the stored events
// of one session. Stop, input, the answers to open requests and the list are bound to the manager's methods
// in their rows.
#include <algorithm>
#include <limits>

#include "automation/session_log.hpp"
#include "commands/session_commands.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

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
