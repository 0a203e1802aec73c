#pragma once
// Plugin references: a plugin is a git repository that carries skills. A reference as a person typed
// it (an alias, owner/repo, or a clone URL, with an optional "@ref") becomes a clone URL and ref; the
// repository is kept as a shallow checkout under ~/.velmora/plugins/<key>.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::automation::plugins {

// The public code host of owner/repo shorthands and the built-in aliases' repositories.
inline constexpr std::string_view kCodeHost = "github.com";
inline constexpr std::string_view kOmcUrl = "https://github.com/velmora-plugins/oh-my-claudecode.git";
inline constexpr std::string_view kOmxUrl = "https://github.com/velmora-plugins/oh-my-codex.git";
inline constexpr std::string_view kSuperpowersUrl = "https://github.com/velmora-plugins/superpowers.git";
// The only git transports a plugin clone or refresh may use (git's GIT_ALLOW_PROTOCOL form); file serves
// local repositories.
inline constexpr std::string_view kAllowedTransports = "https:ssh:file";
// No clone or fetch may hang a task's start for good.
inline constexpr std::chrono::seconds kGitTimeLimit{600};

struct PluginRef {
    std::string url;
    std::optional<std::string> git_ref;
    bool operator==(const PluginRef&) const = default;
};

std::string resolve_plugin_spec(std::string_view spec);
PluginRef parse_plugin_ref(std::string_view spec);

// ~/.velmora/plugins/<first 16 hex digits of SHA-256 over url or url@ref>. Creates nothing.
core::Result<std::filesystem::path> cache_dir_for_ref(std::string_view url, const std::optional<std::string>& git_ref);
core::Result<std::filesystem::path> cache_dir_for(std::string_view url);

// Makes sure the reference's cache folder holds a checkout and returns it. A fresh clone goes into a
// temporary folder beside the cache folder and is renamed into place only once complete, so a clone
// that failed half-way is never taken for a checkout; calls for the same folder run one at a time.
// An existing checkout is refreshed; a failed refresh keeps it as it was.
// A URL of another transport (http://, git://, "ext::" and other remote helpers) is refused before git runs.
boost::asio::awaitable<core::Result<std::filesystem::path>> ensure_cached(std::string spec);

// Refuses a URL whose scheme is not https, ssh or file, or that names a remote helper ("ext::…").
core::Result<void> check_transport(std::string_view url);

// The first of skills, .claude/skills, .codex/skills, .cursor/skills that is a directory and, with every link
// on the way resolved, lies inside the checkout.
std::optional<std::filesystem::path> locate_skills_dir(const std::filesystem::path& checkout);

// `path`, with every link resolved, exists and lies inside `root` (resolved too).
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace velmora::automation::plugins
