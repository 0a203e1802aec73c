#pragma once
// The workbench layout file, "terminal-workbench.json" in the configuration folder: the page's terminal
// windows, its sidebar folders and its workbench-wide approval mode. The native side checks the shape,
// fills defaults and writes back what the page sent. Also the folder picker the page uses to add a folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::workbench {

enum class AutoIntervention { auto_, manual, inherit };
constexpr auto describe(const AutoIntervention*) {
    return core::json::unit_enum<AutoIntervention>("auto", "manual", "inherit").expecting("enum AutoIntervention");
}

// Every kind the workbench page can create a window with.
enum class LaunchKind { shell, claude, custom, codex, grok };
constexpr auto describe(const LaunchKind*) {
    return core::json::unit_enum<LaunchKind>("shell", "claude", "custom", "codex", "grok")
        .expecting("enum LaunchKind");
}

struct LaunchConfig {
    LaunchKind kind = LaunchKind::shell;
    std::optional<std::string> command;
    std::vector<std::string> args;
    bool operator==(const LaunchConfig&) const = default;
};

struct LayoutInfo {
    std::string group;
    std::string split;
    uint64_t order = 0;
    bool operator==(const LayoutInfo&) const = default;
};

struct LocalDir {
    std::string name;
    std::string path;
    bool operator==(const LocalDir&) const = default;
};

struct WindowConfig {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> repo_name;
    std::string cwd;
    std::string title;
    LaunchConfig launch;
    AutoIntervention auto_intervention = AutoIntervention::auto_;
    uint16_t cols = 0;
    uint16_t rows = 0;
    LayoutInfo layout;
    std::optional<std::string> last_claude_session_id;
    bool operator==(const WindowConfig&) const = default;
};

struct WorkbenchState {
    uint32_t version = 1;
    AutoIntervention global_auto_intervention = AutoIntervention::auto_;
    std::vector<LocalDir> local_dirs;
    std::vector<WindowConfig> windows;
    bool operator==(const WorkbenchState&) const = default;
};

nlohmann::ordered_json to_json(const WorkbenchState& s);

// ~/.velmora/terminal-workbench.json
core::Result<std::filesystem::path> workbench_path();

// The layout file is read only when it is a regular file of at most this size, as "config.json" is.
inline constexpr size_t kMaxLayoutBytes = 1 << 20;

// No file: the default state. Anything there that does not load (a file that does not parse or is too large,
// a folder) is set aside at once as "terminal-workbench.json.corrupt-<unix ms>", logged, and the error says
// so: "the layout could not be read and was set aside as {aside}: {reading|parsing {path}: cause}".
core::Result<WorkbenchState> terminal_workbench_load();
// Writes the whole state, pretty, through a temporary file, so that a crash or a load at the same time
// never sees half a layout. A file there that does not load is first kept aside as
// "terminal-workbench.json.corrupt-<unix ms>". A failure is logged.
core::Result<void> terminal_workbench_save(const WorkbenchState& state);

// The platform's folder dialog; the desktop layer fills it.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // Shows the picker with its defaults and calls `done` once, from any thread: the chosen folder, or
    // nothing when the user cancels. A picker that ends without an answer drops `done` uncalled.
    virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// The chosen folder as text (invalid UTF-8 replaced), or nothing when cancelled or when there is no picker
// (no display). "channel closed" when the picker ends without answering.
boost::asio::awaitable<core::Result<std::optional<std::string>>> terminal_pick_directory(FolderPicker* picker);

}  // namespace velmora::workbench

VELMORA_DECLARE_READERS(velmora::workbench, LaunchConfig, LayoutInfo, LocalDir, WindowConfig, WorkbenchState)
