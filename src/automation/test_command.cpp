/*
 * Picks the words of a test command without running it. The rules are tried in a fixed order and
 * the first that holds ends the search, so a workspace with both a usable package.json and a
 * Cargo.toml gets the JavaScript runner. A file that is absent, unreadable or malformed only makes
 * its rule fail, and the search goes on to the next one.
 */
#include "automation/test_command.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/lenient_json.hpp"
#include "core/text.hpp"

namespace velmora::automation::post_session {

namespace fs = std::filesystem;

namespace {

// Any entry whose metadata can be read, a dangling link excepted.
bool present(const fs::path& p) {
    std::error_code ec;
    // status follows links, so a dangling one reads as not found. An entry whose attributes can't
    // be read may still pass exists, which is why ec is tested too.
    return fs::exists(fs::status(p, ec)) && !ec;
}

// What the repository holds there, read as a file it may have planted: a link to a device, a FIFO or a huge file
// is logged and counts as no runner.
std::optional<std::string> planted_file(const fs::path& file) {
    constexpr size_t kLimit = 4 * 1024 * 1024;
    auto text = core::read_file_bounded(file, kLimit);
    if (!text) {
        spdlog::warn("test command detection: file not read{}{}", core::kv("path", file.string()),
                     core::kv("error", text.error().full()));
        return std::nullopt;
    }
    return std::move(*text);
}

bool has_test_script(const fs::path& file) {
    auto text = planted_file(file);
    if (!text) return false;
    auto v = core::lenient::parse(*text, "package.json");
    if (!v || !v->is_object()) return false;
    auto scripts = v->find("scripts");
    if (scripts == v->end() || !scripts->is_object()) return false;
    auto test = scripts->find("test");
    if (test == scripts->end() || !test->is_string()) return false;
    // A script of "  " trims to nothing and doesn't count, so the later rules still get their
    // turn.
    return !core::trim_unicode(test->get_ref<const std::string&>()).empty();
}

bool mentions_pytest(const fs::path& file) {
    auto text = planted_file(file);
    if (!text) return false;
    // Searched as plain text, with no TOML parsing: a line such as pytest = "^8.0" matches the
    // third marker.
    constexpr std::array<std::string_view, 4> markers = {"[tool.pytest.ini_options]",
                                                         "[tool.poetry.dependencies.pytest]", "pytest =", "pytest="};
    for (auto m : markers)
        if (text->find(m) != std::string::npos) return true;
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> detect_test_command(const fs::path& workspace,
                                                            const std::optional<std::string>& override_cmd) {
    using Words = std::vector<std::string>;
    if (override_cmd) {
        // "make  check" gives {"make", "check"}; a blank override gives no words and falls through
        // to detection.
        auto words = core::split_unicode_ws(*override_cmd);
        if (!words.empty()) return Words(words.begin(), words.end());
    }
    if (present(workspace / "package.json") && has_test_script(workspace / "package.json")) {
        // Tested before yarn.lock, so pnpm wins when both lock files are there.
        if (present(workspace / "pnpm-lock.yaml")) return Words{"pnpm", "test"};
        if (present(workspace / "yarn.lock")) return Words{"yarn", "test", "--silent"};
        return Words{"npm", "test", "--silent"};
    }
    if (present(workspace / "pyproject.toml") && mentions_pytest(workspace / "pyproject.toml")) {
        if (present(workspace / "poetry.lock")) return Words{"poetry", "run", "pytest", "-q"};
        return Words{"pytest", "-q"};
    }
    if (present(workspace / "Cargo.toml")) return Words{"cargo", "test"};
    if (present(workspace / "go.mod")) return Words{"go", "test", "./..."};
    return std::nullopt;
}

}  // namespace velmora::automation::post_session
