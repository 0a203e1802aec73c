#pragma once
// The desktop entries this program keeps under the user's XDG folders: the start-at-login entry and the
// handler of "velmora" links.
#include <filesystem>

#include "core/error.hpp"

namespace velmora::desktop {

// $XDG_CONFIG_HOME/autostart/tolvek-agent.desktop (else ~/.config/...); fails without a home folder.
core::Result<std::filesystem::path> autostart_location();
// Writes or removes the start-at-login entry for this executable.
core::Result<void> set_autostart(bool enabled);
bool autostart_enabled();

// The icon names the entries and the tray use, installed in the user's icon theme folder.
inline constexpr const char* kIconName = "velmora";
inline constexpr const char* kTrayIconName = "velmora-tray";

// $XDG_DATA_HOME/icons (else ~/.local/share/icons): the folder the program's icons are installed in.
core::Result<std::filesystem::path> icon_theme_dir();
// Writes the program's own images there: hicolor/32x32/apps/velmora.png (the windows' icon) and
// hicolor/512x512/apps/velmora-tray.png (the tray's image).
core::Result<void> install_icons();

// The icons above, and $XDG_DATA_HOME/applications/velmora.desktop with MimeType=x-scheme-handler/velmora, made
// the default handler of the scheme in $XDG_CONFIG_HOME/mimeapps.list when no other handler is set.
core::Result<void> install_url_handler();

// The text of a desktop entry that starts `exe` (quoted as the entry format wants) with `args`.
std::string desktop_entry(const std::filesystem::path& exe, std::string_view args, bool scheme_handler);

}  // namespace velmora::desktop
