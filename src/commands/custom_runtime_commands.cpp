// The user's hand-described runtimes: saved to runtime_custom.json and registered with the manager at once.
#include "commands/groups.hpp"
#include "commands/records.hpp"
#include "discovery/custom_config.hpp"
#include "runtime/manager.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

asio::awaitable<Answer> save_custom(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    // The record is read whole from the key "config", unlike the delete command, which takes its
    // record from "args".
    CMD_TRY(auto config, c.arg<discovery::CustomCliConfig>("config"));
    auto r = co_await manager->save_custom(std::move(config));
    if (!r) co_return std::unexpected(outer(r.error()));
    // Answers with what the manager returned for the saved runtime, not with the record the page
    // sent.
    co_return runtime::to_json(*r);
}

// The runtime to delete is named by its kind alone; success carries no data, so the page gets a
// null answer.
asio::awaitable<Answer> delete_custom(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeDeleteCustomArgs>("args"));
    auto r = co_await manager->delete_custom(std::move(args.kind));
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return null_answer();
}

asio::awaitable<Answer> list_custom(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    auto list = co_await manager->list_custom();
    // Started as an array so that a user without custom runtimes gets [] and not null, which a
    // default-constructed JSON value would give.
    ordered_json out = ordered_json::array();
    for (const auto& cfg : list) out.push_back(discovery::to_json(cfg));
    co_return out;
}

}  // namespace

void register_custom_runtime_commands(CommandTable& t) {
    t.add("runtime_save_custom_runtime", save_custom);
    t.add("runtime_delete_custom_runtime", delete_custom);
    t.add("runtime_list_custom_runtimes", list_custom);
}

}  // namespace velmora::commands
