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

asio::awaitable<Answer> rows::window_command(const Call& c) { return window(c, false); }
asio::awaitable<Answer> rows::window_command_with_state(const Call& c) { return window(c, true); }

}  // namespace velmora::commands
