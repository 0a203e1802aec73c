// The window commands: their work lives with the desktop side, reached through the injected callable.
#include "commands/groups.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

namespace {

asio::awaitable<Answer> window(const Call& c, bool with_state) {
    if (with_state) {
        CMD_TRY_VOID(c.app_state());
    }
    CMD_TRY(auto run, c.state("app", c.ctx().windows));
    std::string name = c.name();
    auto r = co_await run(std::move(name));
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return null_answer();
}

}  // namespace

void register_window_commands(CommandTable& t) {
    t.add("focus_main_window", [](const Call& c) { return window(c, false); });
    t.add("show_online_window", [](const Call& c) { return window(c, true); });
    t.add("show_supervisor_window", [](const Call& c) { return window(c, true); });
    t.add("open_terminal_window", [](const Call& c) { return window(c, false); });
}

}  // namespace velmora::commands
