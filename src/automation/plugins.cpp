/*
 * Turns a plugin reference as typed into a local checkout, and finds the skills folder inside a
 * checkout. The reference is split into a URL and a ref, the transport is checked, and the two are
 * hashed into a cache folder; under that folder's lock the repository is then cloned or, when a
 * checkout is already there, refreshed. The git runs share one helper that sets the time limit,
 * the output limit and the allowed transports. The table of folder locks is the only state kept
 * between calls.
 */
#include "automation/plugins.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "automation/post_session.hpp"
#include "core/async_sync.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/git.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::automation::plugins {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// "file://", "ssh://", "git://", ...: a URL of its own, never an owner/repository shorthand.
bool has_url_scheme(std::string_view t) {
    const size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
    return std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

// The order of the tests matters: aliases first, then complete URLs, and the owner/repository
// shorthand last, since URLs contain slashes too. "me/tool" gets the code host in front and ".git"
// behind, while a single word that is no alias is returned trimmed but otherwise unchanged.
std::string resolve_plugin_spec(std::string_view spec) {
    const std::string_view t = core::trim_unicode(spec);
    if (t.empty()) return {};
    if (t == "omc" || t == "oh-my-claudecode") return std::string(kOmcUrl);
    if (t == "omx") return std::string(kOmxUrl);
    if (t == "superpowers") return std::string(kSuperpowersUrl);
    if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("git@") || has_url_scheme(t))
        return std::string(t);
    if (t.find('/') != std::string_view::npos && t.find(' ') == std::string_view::npos)
        return fmt::format("https://{}/{}.git", kCodeHost, t);
    return std::string(t);
}

// The last "@" starts a ref only when no slash follows it. "me/tool@v2" gives the ref "v2", and
// "omc@v2" the alias's URL with that ref; in "git@host:me/tool" the slash comes after the "@", so
// the whole text is the address and there is no ref.
PluginRef parse_plugin_ref(std::string_view spec) {
    const std::string_view t = core::trim_unicode(spec);
    const std::size_t at = t.rfind('@');
    const std::size_t slash = t.rfind('/');
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash > at))
        return {resolve_plugin_spec(t), std::nullopt};
    const std::string_view ref = core::trim_unicode(t.substr(at + 1));
    PluginRef r{resolve_plugin_spec(t.substr(0, at)), std::nullopt};
    // "me/tool@" is treated like "me/tool": an empty ref stays unset, so both share one cache
    // folder.
    if (!ref.empty()) r.git_ref = std::string(ref);
    return r;
}

core::Result<fs::path> cache_dir_for_ref(std::string_view url, const std::optional<std::string>& git_ref) {
    // The ref is part of the key, so two refs of one repository get separate folders and neither
    // checkout moves the other.
    const std::string key_text = git_ref ? fmt::format("{}@{}", url, *git_ref) : std::string(url);
    auto home = core::home_dir();
    if (!home) return core::fail("could not resolve home dir for plugin cache");
    return *home / ".velmora" / "plugins" / core::short_key(key_text);
}

core::Result<fs::path> cache_dir_for(std::string_view url) { return cache_dir_for_ref(url, std::nullopt); }

// Both sides are resolved, so a root that is itself reached through a link still compares
// correctly. canonical needs an existing path; a missing path or any other error answers false.
bool resolves_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return false;
    return core::path_within(target, base);
}

std::optional<fs::path> locate_skills_dir(const fs::path& checkout) {
    // The order is the precedence. A candidate that is missing or refused does not end the search;
    // the next one is tried.
    for (const char* rel : {"skills", ".claude/skills", ".codex/skills", ".cursor/skills"}) {
        std::error_code ec;
        const fs::path candidate = checkout / rel;
        if (!fs::is_directory(candidate, ec)) continue;
        // A plugin's "skills" (or ".claude") may be a link; one that leaves the checkout would copy
        // whatever it names (the home folder, say) into the workspace.
        if (!resolves_inside(candidate, checkout)) {
            spdlog::warn("plugin skills folder links outside the checkout; ignored{}", core::kv("path", candidate.string()));
            continue;
        }
        return candidate;
    }
    return std::nullopt;
}

namespace {

// One clone or refresh per cache folder at a time.
std::shared_ptr<core::AsyncMutex> folder_lock(const fs::path& dir) {
    // The plain mutex covers only the table lookup and is released before anyone waits on the
    // folder's own lock. Entries are not removed: dropping one while a clone holds it would hand
    // the next caller a different lock for the same folder.
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<core::AsyncMutex>> locks;
    std::lock_guard lock(mu);
    auto& m = locks[dir.string()];
    if (!m) m = std::make_shared<core::AsyncMutex>();
    return m;
}

// There are three outcomes: not started (error says why), started without an exit code (a timeout,
// for example), and finished with a code. Only code 0 is ok, as an empty code does not compare
// equal to 0.
struct GitRun {
    bool started = false;
    std::optional<int> code;
    std::string error;  // why it did not start
    bool ok() const { return started && code == 0; }
};

// git in `where`, running none of the programs the checkout's settings name.
asio::awaitable<GitRun> git(fs::path where, std::vector<std::string> args) {
    GitRun out;
    auto made = co_await core::git::command_for(where);
    if (!made) {
        out.error = made.error().full();
        co_return out;
    }
    auto cmd = std::move(*made);
    // Whatever the user's git configuration allows (or an insteadOf rewrites a URL to), a plugin clone speaks
    // only these transports: no plain http, no "ext::" command, no other remote helper.
    cmd.args(args).new_session(true).env("GIT_ALLOW_PROTOCOL", std::string(kAllowedTransports));
    core::CaptureOptions opts;
    opts.time_limit = kGitTimeLimit;
    opts.max_bytes = 16 * 1024;
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
    if (!r) {
        out.error = r.error().full();
        co_return out;
    }
    out.started = true;
    // After a timeout the code stays empty, so callers treat the run as failed and print "None"
    // for it.
    if (!r->timed_out) out.code = r->status.code();
    co_return out;
}

// A ".git" that is a file, or that cannot be examined, does not count, and the folder is then
// cloned anew.
bool has_git_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / ".git", ec);
}

asio::awaitable<core::Result<void>> fresh_clone(const PluginRef& ref, const fs::path& dir) {
    // The clone goes to a folder of its own and becomes the cache folder only when it is complete.
    const fs::path tmp = dir.parent_path() / fmt::format(".{}.clone-{}", dir.filename().string(), core::uuid_v4());
    // "--" ends the options, so an address that begins with a dash is not read as one. The target
    // lies beside the cache folder, which lets a plain rename put it in place.
    std::vector<std::string> clone = {"clone", "--depth", "1", "--", ref.url, tmp.string()};
    fs::path parent = dir.parent_path();
    auto c = co_await git(std::move(parent), std::move(clone));
    // Called on each failure path after the clone was tried. It has its own error code, so the
    // rename's error further down is still there for the message.
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    };
    if (!c.started) {
        cleanup();
        co_return std::unexpected(core::Error(c.error).context("spawning git clone"));
    }
    if (!c.ok()) {
        cleanup();
        co_return core::failf("git clone {} failed (exit {})", ref.url, post_session::exit_code_text(c.code));
    }
    if (ref.git_ref) {
        // The shallow clone brought only the tip of the default branch, so the wanted ref is
        // fetched separately and checked out from FETCH_HEAD, without making a local branch.
        std::vector<std::string> fetch = {"fetch", "--depth", "1", "--", "origin", *ref.git_ref};
        fs::path in = tmp;
        auto f = co_await git(std::move(in), std::move(fetch));
        if (!f.ok()) {
            cleanup();
            if (!f.started) co_return std::unexpected(core::Error(f.error).context("git fetch ref"));
            co_return core::failf("git fetch {} from {} failed (exit {})", *ref.git_ref, ref.url,
                                  post_session::exit_code_text(f.code));
        }
        std::vector<std::string> checkout = {"checkout", "--detach", "FETCH_HEAD"};
        fs::path at = tmp;
        auto k = co_await git(std::move(at), std::move(checkout));
        if (!k.ok()) {
            cleanup();
            if (!k.started) co_return std::unexpected(core::Error(k.error).context("git checkout ref"));
            co_return core::failf("git checkout {} failed (exit {})", *ref.git_ref, post_session::exit_code_text(k.code));
        }
    }
    std::error_code ec;
    // A folder without ".git" (left by an older build, say) is no checkout: it makes way.
    fs::remove_all(dir, ec);
    // The result of the removal is not looked at by itself: if files are left in the old folder,
    // this rename fails and reports it.
    fs::rename(tmp, dir, ec);
    if (ec) {
        cleanup();
        co_return core::failf("moving plugin clone into {}: {}", dir.string(), ec.message());
    }
    co_return core::Result<void>{};
}

// Without a ref the checkout is reset to the newly fetched tip, which drops local changes to
// tracked files; with one, the fetched ref is checked out detached. Both results are ignored, so a
// machine without a network still gets to use the existing checkout.
asio::awaitable<void> refresh(const PluginRef& ref, const fs::path& dir) {
    std::vector<std::string> fetch = {"fetch", "--depth", "1"};
    std::vector<std::string> move;
    if (ref.git_ref) {
        fetch.insert(fetch.end(), {"--", "origin", *ref.git_ref});
        move = {"checkout", "--detach", "FETCH_HEAD"};
    } else {
        move = {"reset", "--hard", "FETCH_HEAD"};
    }
    fs::path in = dir;
    (void)co_await git(in, std::move(fetch));
    (void)co_await git(std::move(in), std::move(move));
}

}  // namespace

core::Result<void> check_transport(std::string_view url) {
    const auto refused = [&] {
        return core::failf("plugin {}: only https, ssh and file URLs are allowed", url);
    };
    // "<helper>::<address>" hands the address to a remote helper ("ext::" runs a command).
    const auto helper = url.find("::");
    if (helper != std::string_view::npos && url.substr(0, helper).find('/') == std::string_view::npos) return refused();
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};  // user@host:path (ssh) or a local path (file)
    std::string scheme(url.substr(0, scheme_end));
    // Schemes are compared in lower case, so "HTTPS" passes as "https" does.
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "https" || scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git" || scheme == "file") return {};
    return refused();
}

asio::awaitable<core::Result<fs::path>> ensure_cached(std::string spec) {
    const PluginRef ref = parse_plugin_ref(spec);
    // The transport is checked before any folder is created, so a refused reference leaves nothing
    // on disk.
    if (auto ok = check_transport(ref.url); !ok) co_return std::unexpected(std::move(ok).error());
    auto dir = cache_dir_for_ref(ref.url, ref.git_ref);
    if (!dir) co_return std::unexpected(std::move(dir).error());
    if (auto r = core::create_dirs(dir->parent_path()); !r)
        co_return std::unexpected(std::move(r).error().context("creating plugin cache parent"));

    // The lock is taken before looking for ".git" and held until the return. Otherwise two calls
    // could both find no checkout and both clone, the second replacing the folder that the first
    // had already returned.
    auto mutex = folder_lock(*dir);
    auto guard = co_await mutex->lock();
    if (!has_git_dir(*dir)) {
        if (auto r = co_await fresh_clone(ref, *dir); !r) co_return std::unexpected(std::move(r).error());
    } else {
        co_await refresh(ref, *dir);
    }
    co_return *dir;
}

}  // namespace velmora::automation::plugins
