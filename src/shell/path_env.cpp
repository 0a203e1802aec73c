/*
 * Rebuilds PATH from its present entries followed by the extra folders, so commands already found
 * keep their precedence. well_known_dirs lists candidates without checking that they exist;
 * augmented_path merges them, using normalized only to compare. The result is written to the
 * environment, which the whole process shares, so no other thread may be reading it meanwhile.
 */
#include "shell/path_env.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/files.hpp"

namespace velmora::shell::path_env {

namespace {

// Paths compare component by component: repeated and trailing separators and "." parts make no
// difference; letter case does.
std::string normalized(std::string_view entry) {
    std::string out;
    size_t i = 0;
    const bool absolute = !entry.empty() && entry.front() == '/';
    while (i < entry.size()) {
        size_t j = entry.find('/', i);
        if (j == std::string_view::npos) j = entry.size();
        std::string_view part = entry.substr(i, j - i);
        // "/usr//local/./bin/" becomes "/usr/local/bin". ".." is kept and links are not resolved,
        // so two spellings of one folder can still differ.
        if (!part.empty() && part != ".") {
            if (!out.empty() || absolute) out += '/';
            out += part;
        }
        i = j + 1;
    }
    // A path of separators alone has no parts and would otherwise end up empty.
    if (out.empty() && absolute) out = "/";
    return out;
}

}  // namespace

std::vector<std::string> well_known_dirs(const std::optional<std::string>& home,
                                         const std::optional<std::string>& npm_prefix) {
    std::vector<std::string> dirs;
    if (home && !home->empty()) {
        const std::filesystem::path h(*home);
        dirs.push_back((h / ".local/bin").string());
        dirs.push_back((h / ".npm-global/bin").string());
        dirs.push_back((h / ".cargo/bin").string());
        dirs.push_back((h / ".bun/bin").string());
    }
    // The npm global prefix as the user configured it (npm_config_prefix), e.g. ~/.local/share/npm.
    if (npm_prefix && !npm_prefix->empty()) dirs.push_back((std::filesystem::path(*npm_prefix) / "bin").string());
    // Where system-wide installs of node and git land outside the distribution's folders.
    dirs.push_back("/usr/local/bin");
    return dirs;
}

std::string augmented_path(const std::optional<std::string>& path, const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    if (path) {
        size_t i = 0;
        // The bound includes size() so that the text after the last colon is taken; j + 1 then
        // passes it and ends the loop.
        while (i <= path->size()) {
            size_t j = path->find(':', i);
            if (j == std::string::npos) j = path->size();
            entries.emplace_back(path->substr(i, j - i));
            i = j + 1;
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());

    std::vector<std::string> kept_keys;
    std::string out;
    for (const auto& e : entries) {
        // An empty entry in PATH means the current folder; dropping it ends that lookup.
        if (e.empty()) continue;
        std::string key = normalized(e);
        if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
        kept_keys.push_back(std::move(key));
        if (!out.empty()) out += ':';
        // The entry keeps its own spelling: "/a/:/b" with extra "/a" gives "/a/:/b".
        out += e;
    }
    return out;
}

void augment_process_path() {
    std::optional<std::string> path;
    if (const char* p = std::getenv("PATH")) path = p;
    std::optional<std::string> npm_prefix;
    if (const char* p = std::getenv("npm_config_prefix")) npm_prefix = p;
    auto home = core::home_dir();
    const std::string joined =
        augmented_path(path, well_known_dirs(home ? std::optional(home->string()) : std::nullopt, npm_prefix));
    ::setenv("PATH", joined.c_str(), 1);
}

}  // namespace velmora::shell::path_env
