#pragma once
// Our git runs on a workspace. Its .git/config, .gitattributes and .gitmodules are written by whoever writes the
// workspace (an agent, a cloned repository), and git starts programs they name: filters, diff and merge drivers,
// the file-system monitor, hooks, ssh, credential helpers, signing programs, editors, pagers. Every git run of
// ours on a workspace starts from the command made here, which sets each of those back to a value that runs
// nothing of the repository's (the user's own system and global values stay), through git's environment
// configuration, so the git processes that git or gh start themselves get it as well.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/process_command.hpp"

namespace velmora::core::git {

// One entry of `git config -z --list --show-scope`.
struct ConfigEntry {
    std::string scope;  // "system", "global", "local", "worktree", "command"
    std::string key;    // section and name lower case, a subsection as written
    std::string value;
    bool operator==(const ConfigEntry&) const = default;
};

// The "-z" listing: "key\nvalue\0" entries (a key alone when it has no value), each after "scope\0" when the
// listing shows scopes.
std::vector<ConfigEntry> parse_config_list(std::string_view text, bool with_scope);

struct Setting {
    std::string key, value;
    bool operator==(const Setting&) const = default;
};

// What goes over the configuration `config` (a workspace's, all scopes) so that git runs no program the
// repository names. `submodules` are the names its .gitmodules gives.
std::vector<Setting> neutral_settings(const std::vector<ConfigEntry>& config,
                                      const std::vector<std::string>& submodules);

// The protocols our runs on a workspace may use: no "ext::" command and no remote helper, whatever the
// repository's protocol settings allow.
inline constexpr std::string_view kWorkspaceProtocols = "file:http:https:ssh";

// The settings of one workspace, ready to go on any command that runs git there (gh included).
class Guard {
public:
    explicit Guard(std::vector<Setting> settings) : settings_(std::move(settings)) {}
    const std::vector<Setting>& settings() const { return settings_; }
    // The settings as GIT_CONFIG_COUNT entries after those this process already has, the protocol list,
    // and no terminal prompt.
    void apply(Command& cmd) const;
    // `git --no-pager` in `dir`, with apply().
    Command command(const std::filesystem::path& dir) const;

private:
    std::vector<Setting> settings_;
};

// Reads the configuration of the repository at `dir` (git's own reading, includes and conditions as git
// takes them; reading runs nothing) and its submodule names. A folder outside any repository gets the
// settings for the user's configuration alone. A folder in a watched workspace whose repository changed is
// refused (check_workspace).
boost::asio::awaitable<Result<Guard>> guard_for(std::filesystem::path dir);
// guard_for(dir), then its command.
boost::asio::awaitable<Result<Command>> command_for(std::filesystem::path dir);

// Whether git takes a remote address as a folder on this machine (a path or file://), not ssh or a URL.
bool is_local_url(std::string_view url);
// The "--receive-pack=" argument of a push to `push_urls`. The receiving side of a push to a folder on this
// machine runs here: without that repository's hooks and without updating its checkout. Elsewhere it is git's
// own program, whatever the workspace's remote settings name.
std::string receive_pack_argument(const std::vector<std::string>& push_urls);

// ---- What a sandboxed session could change ----
// The agent of a sandboxed session writes its workspace, and the repository's configuration is read by our git
// runs outside the sandbox (the post-session push holds the user's credentials). What the workspace names as its
// repository is recorded as the session starts; a run of ours on that workspace is refused once it differs.

// The repository that git finds from a folder.
struct Repository {
    bool present = false;  // the folder is in a work tree
    std::string git_dir;   // the git folder's real path, and the folder itself
    dev_t dev = 0;
    ino_t ino = 0;
    std::string dot_git;  // the work tree's ".git" entry: "folder", "file <content>", "link <target>", "other"
    std::vector<std::string> fetch_urls, push_urls;  // origin's, as git resolves them
    std::string branch;                             // HEAD's branch ("refs/heads/…"), empty when detached
    // SHA-256 of the configuration files (the repository's and the work tree's own) and of the repository's
    // entries as git reads them, includes followed.
    std::string config_hash;
    bool operator==(const Repository&) const = default;
};

boost::asio::awaitable<Result<Repository>> read_repository(std::filesystem::path dir);
// The first difference that matters, in words ("origin's URL changed"); nothing when there is none. The
// branch is not compared: the agent may switch it.
std::optional<std::string> what_changed(const Repository& was, const Repository& now);

// At a sandboxed session's start: records the workspace's repository, held by `holder` (the session's id). A
// workspace that another session already watches keeps its first record (checked against the present one). A
// folder where git cannot run at all counts as no repository.
boost::asio::awaitable<Result<void>> watch_workspace(std::filesystem::path workspace, std::string holder);
// At its end, after the last run of ours for it: once no session holds it the workspace is no longer watched,
// unless its repository changed, which keeps every later run refused while this process lives.
void release_workspace(std::string_view holder);
// The record of a watched workspace (the same folder).
std::optional<Repository> watched(const std::filesystem::path& workspace);
// For a folder in a watched workspace: the refusal, when its repository is no longer the recorded one ("refused:
// the repository of … changed during a sandboxed session: …"). guard_for asks it first.
boost::asio::awaitable<Result<void>> check_workspace(std::filesystem::path dir);

}  // namespace velmora::core::git
