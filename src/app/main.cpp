// Start-up: PATH, logging, settings. The windows and services join as they are built.
#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/version.hpp"
#include "shell/config.hpp"
#include "shell/path_env.hpp"

int main() {
    using namespace velmora;
    core::init_crypto();
    shell::path_env::augment_process_path();
    core::init_logging();
    core::ignore_sigpipe();

    auto loaded = shell::AppConfig::load();
    if (!loaded) spdlog::warn("failed to load config; using defaults{}", core::kv("error", loaded.error().full()));
    // A failed load does not stop start-up: the error is only logged above, and a
    // default-constructed AppConfig takes its place. Everything after this line can therefore read
    // cfg without asking whether the load worked, and main returns 0 either way.
    const shell::AppConfig cfg = loaded ? std::move(*loaded) : shell::AppConfig();
    spdlog::info("velmora {} started{}{}", core::kVersion, core::kv("daemon_id", cfg.daemon_id), core::kv("server_url", cfg.server_url));
    return 0;
}
