/*
 * Writes the per-user files that tie the program to a freedesktop.org desktop: an autostart entry,
 * icons, and an application entry that handles the program's own URL scheme. Paths start from
 * xdg_dir, the entries' text comes from desktop_entry with the running program's path, and
 * write_entry puts the files in place. The first failed write ends the call; files written before
 * it stay.
 */
#include "desktop/xdg.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "desktop/icons.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

// Only an absolute path counts, as the XDG base directory rules ask. Unset, empty or relative, the
// variable gives way to the fallback under the home directory.
core::Result<fs::path> xdg_dir(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && *v == '/') return fs::path(v);
    VTRY(auto home, core::home_dir());
    return home / fallback;
}

// When the link cannot be read, the bare name is returned, which the desktop looks up in PATH.
fs::path self_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("velmora") : p;
}

// The Exec key's quoting: the whole path in double quotes, with ", `, $ and \ escaped and % doubled. A line
// break, a carriage return or a tab is written as the key file's escape: raw, a line break would end the value
// and begin a key of the path's choosing.
std::string exec_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
            // A single % would begin a field code, as in the %u of the URL handler's entry; a
            // directory named 50% is written 50%%.
            if (c == '%') out += '%';
            out += c;
        }
    }
    return out + "\"";
}

core::Result<void> write_entry(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(fmt::format("creating {}: {}", path.parent_path().string(), ec.message()));
    return core::write_file_atomic(path, text);
}

}  // namespace

std::string desktop_entry(const fs::path& exe, std::string_view args, bool scheme_handler) {
    std::string text = "[Desktop Entry]\nType=Application\nName=Velmora\nComment=Velmora desktop shell\n";
    // args stay outside the quotes, where the desktop replaces %u with the address it opens.
    text += fmt::format("Exec={}{}{}\n", exec_quote(exe.string()), args.empty() ? "" : " ", args);
    text += fmt::format("Icon={}\nTerminal=false\nCategories=Development;\n", kIconName);
    if (scheme_handler) text += "NoDisplay=true\nMimeType=x-scheme-handler/velmora;\n";
    return text;
}

core::Result<fs::path> autostart_location() {
    VTRY(auto dir, xdg_dir("XDG_CONFIG_HOME", ".config"));
    return dir / "autostart" / "tolvek-agent.desktop";
}

// Enabling writes the entry anew each time, so it follows a program that has moved. Disabling what
// is not enabled succeeds, as remove reports no error for a missing file.
core::Result<void> set_autostart(bool enabled) {
    VTRY(auto path, autostart_location());
    if (!enabled) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return core::fail(fmt::format("removing {}: {}", path.string(), ec.message()));
        return {};
    }
    return write_entry(path, desktop_entry(self_exe(), "", false));
}

bool autostart_enabled() {
    auto path = autostart_location();
    std::error_code ec;
    return path && fs::exists(*path, ec);
}

core::Result<fs::path> icon_theme_dir() {
    VTRY(auto data, xdg_dir("XDG_DATA_HOME", ".local/share"));
    return data / "icons";
}

core::Result<void> install_icons() {
    VTRY(auto icons, icon_theme_dir());
    const auto write_png = [&](const char* size, std::string_view name, const unsigned char* bytes, size_t n) {
        const auto path = icons / "hicolor" / size / "apps" / fmt::format("{}.png", name);
        return write_entry(path, std::string(reinterpret_cast<const char*>(bytes), n));
    };
    VTRY_VOID(write_png("32x32", kIconName, kWindowIconPng, sizeof kWindowIconPng));
    return write_png("512x512", kTrayIconName, kTrayIconPng, sizeof kTrayIconPng);
}

core::Result<void> install_url_handler() {
    VTRY(auto data, xdg_dir("XDG_DATA_HOME", ".local/share"));
    VTRY_VOID(install_icons());
    VTRY_VOID(write_entry(data / "applications" / "velmora.desktop", desktop_entry(self_exe(), "%u", true)));
    VTRY(auto config, xdg_dir("XDG_CONFIG_HOME", ".config"));
    const fs::path list = config / "mimeapps.list";
    std::string text;
    std::error_code ec;
    if (fs::exists(list, ec)) {
        VTRY(text, core::read_file(list));
    }
    // A list that already names a handler for the scheme is left alone, so another choice survives
    // and a second run adds no duplicate.
    if (text.find("x-scheme-handler/velmora=") != std::string::npos) return {};
    const std::string line = "x-scheme-handler/velmora=velmora.desktop\n";
    auto section = text.find("[Default Applications]");
    if (section == std::string::npos) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += "[Default Applications]\n" + line;
    } else {
        // The line goes directly under the heading, so it belongs to that section whatever
        // follows. A heading that ends the file without a line break gets one first.
        auto eol = text.find('\n', section);
        if (eol == std::string::npos) text += "\n" + line;
        else text.insert(eol + 1, line);
    }
    return write_entry(list, text);
}

}  // namespace velmora::desktop
