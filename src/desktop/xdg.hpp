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

// $XDG_DATA_HOME/applications/velmora.desktop with MimeType=x-scheme-handler/velmora, made the default
// handler of the scheme in $XDG_CONFIG_HOME/mimeapps.list when no other handler is set.
core::Result<void> install_url_handler();

// The text of a desktop entry that starts `exe` (quoted as the entry format wants) with `args`.
std::string desktop_entry(const std::filesystem::path& exe, std::string_view args, bool scheme_handler);

}  // namespace velmora::desktop
