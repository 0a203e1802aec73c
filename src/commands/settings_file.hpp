#pragma once
// The one road for a load-change-save of config.json from the commands: the live settings' write lock,
// then the file lock, in that order everywhere, so no change is lost to another and no two orders deadlock.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "commands/dispatcher.hpp"

namespace velmora::commands {

// Loads config.json afresh, applies `change` to it, saves it, and only after a successful save applies the
// same change to the live settings. Errors are the outermost message of the load or save.
boost::asio::awaitable<std::expected<void, std::string>> change_settings_file(
    const Context& ctx, std::function<void(shell::AppConfig&)> change);

}  // namespace velmora::commands

namespace velmora::commands {

// Saves the live settings, whose write lock the caller holds, under the file lock.
boost::asio::awaitable<std::expected<void, std::string>> save_live_settings(const Context& ctx,
                                                                            const shell::AppConfig& live);

}  // namespace velmora::commands
