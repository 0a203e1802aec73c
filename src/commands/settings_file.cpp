/*
 * Saves settings in two ways under one file lock: by changing the file and then memory, or by
 * writing out live settings the caller has already changed. Both take the lock on the live
 * settings before the file lock; the opposite order could deadlock.
 */
#include "commands/settings_file.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> change_settings_file(const Context& ctx,
                                                                       std::function<void(shell::AppConfig&)> change) {
    // Stays empty when the context has no live settings; then only the file changes.
    std::optional<core::AsyncRwLock<shell::AppConfig>::WriteGuard> live;
    if (ctx.config) {
        auto g = co_await ctx.config->write();
        live.emplace(std::move(g));
    }
    auto file_guard = co_await ctx.settings_file_lock->lock();
    auto loaded = co_await shell::AppConfig::load_async();
    if (!loaded) co_return std::unexpected(outer(loaded.error()));
    change(*loaded);
    auto saved = co_await loaded->save_async();
    if (!saved) co_return std::unexpected(outer(saved.error()));
    // The second run comes only after a successful save, so a failed one leaves memory as it was.
    // The change must therefore give the same result twice and not move from its captures.
    if (live) change(**live);
    co_return std::expected<void, std::string>{};
}

}  // namespace velmora::commands

namespace velmora::commands {

// Callers hold the write guard of these settings, so this must not lock them again.
boost::asio::awaitable<std::expected<void, std::string>> save_live_settings(const Context& ctx,
                                                                            const shell::AppConfig& live) {
    auto file_guard = co_await ctx.settings_file_lock->lock();
    auto saved = co_await live.save_async();
    if (!saved) co_return std::unexpected(outer(saved.error()));
    co_return std::expected<void, std::string>{};
}

}  // namespace velmora::commands
