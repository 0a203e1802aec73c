// Signed self-updates, as the dashboard offers them.
#include "commands/groups.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

namespace {

// Looks up the app first, so that a call made without one ends with that error before the updater
// is touched; the value itself is not needed afterwards.
asio::awaitable<Answer> check(const Call& c) {
    CMD_TRY(auto app, c.state("app", c.ctx().app));
    (void)app;
    // Local copies are made because both are moved into the updater below; moving from the shared
    // context would leave nothing for the next call.
    updates::UpdateHost host = c.ctx().update_host;
    updates::UpdateOptions opts = c.ctx().update_options;
    auto r = co_await updates::check_for_updates(std::move(host), std::move(opts));
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return updates::to_json(*r);
}

// Takes the same steps as check, including the early app lookup, and differs in the updater
// function it awaits.
asio::awaitable<Answer> install(const Call& c) {
    CMD_TRY(auto app, c.state("app", c.ctx().app));
    (void)app;
    updates::UpdateHost host = c.ctx().update_host;
    updates::UpdateOptions opts = c.ctx().update_options;
    auto r = co_await updates::install_update(std::move(host), std::move(opts));
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return updates::to_json(*r);
}

}  // namespace

void register_update_commands(CommandTable& t) {
    t.add("check_for_updates", check);
    t.add("install_update", install);
}

}  // namespace velmora::commands
