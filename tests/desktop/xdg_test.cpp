// The desktop entries under the user's XDG folders (the HOME here is the temporary one of scripts/with-display).
#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "desktop/xdg.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::desktop {
namespace {

// The two flags and arguments that matter here are the field code, put after the quoted path, and
// the last argument, which decides whether the entry names the link scheme it handles.
TEST(DesktopEntries, QuoteTheProgramPathAsTheEntryFormatWants) {
    // A lone percent sign would start a field code, so it is doubled: 100% becomes 100%%. The
    // quote in vel"mora ends up behind two backslashes, one for the Exec quoting and one more
    // because a key file's strings have their own backslash escapes.
    const auto text = desktop_entry("/opt/my apps/100%/vel\"mora", "%u", true);
    EXPECT_NE(text.find("Exec=\"/opt/my apps/100%%/vel\\\\\"mora\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/velmora;\n"), std::string::npos);
    EXPECT_EQ(desktop_entry("/usr/bin/velmora", "", false).find("MimeType"), std::string::npos);
}

// GLib reads the entry as the desktop does: a path holding a line break, a carriage return, a tab or the entry's
// own syntax adds no key, and the program the entry starts is that path, whole.
TEST(DesktopEntries, APathWithALineBreakAddsNoKeyAndStaysTheProgram) {
    // The first path tries to bring in a second Exec, a NoDisplay and a whole group. The third
    // holds the characters that keep a meaning inside double quotes: the quote, the dollar sign,
    // the backtick and the backslash.
    const char* paths[] = {
        "/opt/velmora\nExec=/tmp/evil\nNoDisplay=false\n[Desktop Action x]\nExec=/tmp/evil",
        "/opt/vel\rmora\tapp/velmora",
        "/opt/a \"b\" $c `d` \\e/velmora",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const std::string text = desktop_entry(path, "%u", true);
        GKeyFile* file = g_key_file_new();
        GError* err = nullptr;
        ASSERT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE, &err))
            << (err ? err->message : "") << "\n" << text;
        gsize groups = 0, keys = 0;
        // Just the count is wanted, so the returned names are freed at once. A second group would
        // mean that the path's "[Desktop Action x]" was read as a header.
        g_strfreev(g_key_file_get_groups(file, &groups));
        EXPECT_EQ(groups, 1u) << text;
        gchar** names = g_key_file_get_keys(file, "Desktop Entry", &keys, nullptr);
        // The names are copied into strings before the GLib array is freed. The comparison below
        // is exact, so a key added to desktop_entry, or moved, has to be changed here too.
        std::vector<std::string> got(names, names + keys);
        g_strfreev(names);
        EXPECT_EQ(got, (std::vector<std::string>{"Type", "Name", "Comment", "Exec", "Icon", "Terminal", "Categories",
                                                 "NoDisplay", "MimeType"}))
            << text;
        // This undoes the first layer, the key file's own escapes. The shell-like quoting is still
        // in the string, and g_shell_parse_argv takes that off next.
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        // The Exec key's own quoting, as GLib's launcher reads it (the field code aside).
        ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
        // Two words, the program and its field code: a space that escaped the quotes would split
        // the path into more. It is an ASSERT because argv[1] is read below.
        ASSERT_EQ(argc, 2) << exec;
        // None of these paths holds a percent sign, as the shell parser would leave a doubled one
        // doubled and the comparison would fail.
        EXPECT_EQ(std::string(argv[0]), std::string(path));
        EXPECT_STREQ(argv[1], "%u");
        EXPECT_TRUE(g_key_file_get_boolean(file, "Desktop Entry", "NoDisplay", nullptr));
        g_strfreev(argv);
        g_free(exec);
        g_key_file_free(file);
    }
}

TEST(DesktopEntries, TheLinkHandlerJoinsTheUsersDefaultsWithoutReplacingThem) {
    test_support::TempHome home;
    // With both variables unset, the folders fall back to .config and .local/share under the
    // temporary HOME, where the checks look for them.
    test_support::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt), data("XDG_DATA_HOME", std::nullopt);
    std::filesystem::create_directories(home.path() / ".config");
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the handler is installed.
    std::ofstream(home.path() / ".config" / "mimeapps.list")
        << "[Default Applications]\ntext/html=browser.desktop\n[Added Associations]\nx=y.desktop\n";
    ASSERT_TRUE(install_url_handler());
    // A second install must succeed and change nothing: the expected text below has the handler's
    // line once, directly under its group's header, with the user's lines kept in order.
    ASSERT_TRUE(install_url_handler());
    EXPECT_EQ(core::read_file(home.path() / ".config" / "mimeapps.list").value_or(""),
              "[Default Applications]\nx-scheme-handler/velmora=velmora.desktop\ntext/html=browser.desktop\n"
              "[Added Associations]\nx=y.desktop\n");
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/applications/velmora.desktop"));
}

// Width and height from a PNG file's header.
std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& path) {
    // A missing file reads as empty and gives {0, 0}, which matches no expected size. The 24 bytes
    // are the 8-byte signature, the first chunk's length and type, then width and height.
    auto bytes = core::read_file(path).value_or("");
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be = [&](size_t at) {
        // The cast to uint8_t comes first because char may be signed: 0x80 would otherwise widen
        // to 0xFFFFFF80. The bytes 00 00 02 00 give 512.
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    return {be(16), be(20)};
}

TEST(DesktopEntries, TheProgramsIconsAreInstalledWithTheEntries) {
    test_support::TempHome home;
    test_support::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt), data("XDG_DATA_HOME", std::nullopt);
    // Installing the link handler is also what puts the icons in place; no other call is made for
    // them.
    ASSERT_TRUE(install_url_handler());
    const auto icons = home.path() / ".local/share/icons/hicolor";
    EXPECT_EQ(png_size(icons / "32x32/apps/velmora.png"), (std::pair<uint32_t, uint32_t>{32, 32}));
    EXPECT_EQ(png_size(icons / "512x512/apps/velmora-tray.png"), (std::pair<uint32_t, uint32_t>{512, 512}));
    // The folder returned is the one above hicolor, not the theme's own.
    EXPECT_EQ(*icon_theme_dir(), home.path() / ".local/share/icons");
    const auto entry = core::read_file(home.path() / ".local/share/applications/velmora.desktop").value_or("");
    // The entry names the icon without folder or extension, which has to match the base name of
    // the installed velmora.png. The leading line break ties the match to the start of a line.
    EXPECT_NE(entry.find("\nIcon=velmora\n"), std::string::npos) << entry;
}

TEST(DesktopEntries, StartAtLoginIsAnAutostartEntry) {
    test_support::TempHome home;
    // Nothing here creates cfg, so turning autostart on has to work while its folder is still
    // missing.
    test_support::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(*autostart_location(), home.path() / "cfg/autostart/tolvek-agent.desktop");
    EXPECT_FALSE(autostart_enabled());
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(autostart_enabled());
    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(autostart_enabled());
    // Turning it off when it is off already counts as success.
    ASSERT_TRUE(set_autostart(false));
}

}  // namespace
}  // namespace velmora::desktop
