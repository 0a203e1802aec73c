#pragma once
// The fixed description of the program that the desktop layer is built from: identity, the windows it
// knows, the scheme that serves the embedded pages, and the page permission table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/permissions.hpp"
#include "core/error.hpp"
#include "core/semver.hpp"
#include "core/version.hpp"

namespace velmora::app {

inline constexpr std::string_view kProductName = "tolvek-agent";
inline constexpr std::string_view kIdentifier = "com.tolvek.velmora";
inline constexpr std::string_view kDeepLinkScheme = "velmora";
// The scheme the web views load the embedded pages from; never the deep-link scheme.
inline constexpr std::string_view kAssetScheme = "velmora-app";
inline constexpr size_t kContextStackSize = 8 * 1024 * 1024;
// The name of the thread that builds the context (at most 15 characters, as the kernel keeps them).
inline constexpr std::string_view kContextThreadName = "velmora-context";

struct WindowSpec {
    std::string label;
    std::string title;
    std::string page;  // embedded page key, or an absolute address
    int width = 0;     // 0: the preferred bounds
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// The window the program opens at start-up: the embedded start page at 1280 x 800, no smaller than 960 x 600.
WindowSpec main_window_spec();
// The terminal window: VELMORA_TERMINAL_URL when it is an absolute address, else the embedded workbench.
WindowSpec terminal_window_spec();
// The supervisor window; its size comes from the preferred bounds when it is shown.
WindowSpec supervisor_window_spec();

// The address of an embedded page ("terminal/index.html" -> "velmora-app://localhost/terminal/index.html").
std::string asset_url(std::string_view page);

// What the pages' application-information operations answer, and the start-at-login entry's name.
struct PackageInfo {
    std::string name;
    core::SemVer version;
    std::string authors;
    std::string description;
    std::string internal_name;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowSpec main_window;
    PackageInfo package;
    PermissionTable permissions;
};

// The built-in values the context is made of; each must parse. Tests break one to follow a failure.
struct ContextSource {
    std::string_view version = core::kVersion;
    std::vector<std::string> windows = {"main", "supervisor", "terminal"};
    std::vector<std::string> origins = allowed_origin_patterns();
};

// Parses the version and compiles every window pattern and origin pattern; a value that does not parse is an
// error here, before any window.
core::Result<AppContext> build_context(const ContextSource& source = {});

// Builds the context on a thread of its own (named kContextThreadName, with `stack_size` bytes of stack) and
// waits for it. A thread that cannot be started or a context that fails to build ends the process with status
// 101 after one line on standard error, as nothing can run without it.
AppContext build_context_on_own_thread(ContextSource source = {}, size_t stack_size = kContextStackSize);

// The answer, as JSON text, of a framework operation that asks about the program ("app:name", "app:version");
// nothing for any other operation.
std::optional<std::string> app_info_answer(const AppContext& context, std::string_view op);

}  // namespace velmora::app
