#pragma once
// The editors a workbench folder can be opened in: a fixed table, found on PATH, started detached.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::commands::ide_launcher {

struct IdeRow {
    std::string_view id;
    std::string_view display_name;
    std::string_view command;
};
inline constexpr std::array<IdeRow, 6> kIdes = {{
    {"code", "VS Code", "code"},
    {"cursor", "Cursor", "cursor"},
    {"windsurf", "Windsurf", "windsurf"},
    {"zed", "Zed", "zed"},
    {"sublime", "Sublime Text", "subl"},
    {"idea", "IntelliJ IDEA", "idea"},
}};

struct IdeInfo {
    std::string id;
    std::string display_name;
};
nlohmann::ordered_json to_json(const IdeInfo& i);

// The rows whose command is on PATH, in table order.
std::vector<IdeInfo> detect_installed_ides();

// Starts the editor on `path` and does not wait for it. The editor runs in a session of its own, inherits no
// descriptor but null standard streams, and is reaped by the process layer's reaper, so it neither becomes a
// zombie nor ends with the program. A path beginning with "-" is
// refused, since the editor would read it as an option.
std::expected<void, std::string> open_in_ide(std::string_view id, const std::string& path);

}  // namespace velmora::commands::ide_launcher
