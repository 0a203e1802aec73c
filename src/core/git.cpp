#include "core/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/process_capture.hpp"
#include "core/text.hpp"

namespace velmora::core::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct KeyParts {
    std::string_view section, subsection, name;
};

// "section.sub.section.name": the subsection is everything between the first and the last dot.
KeyParts split_key(std::string_view key) {
    KeyParts p;
    const auto first = key.find('.');
    const auto last = key.rfind('.');
    if (first == std::string_view::npos) {
        p.section = key;
        return p;
    }
    p.section = key.substr(0, first);
    p.name = key.substr(last + 1);
    if (last > first) p.subsection = key.substr(first + 1, last - first - 1);
    return p;
}

// The user's own configuration: the machine's, the home folder's and what our environment sets.
bool users_own(const ConfigEntry& e) { return e.scope == "system" || e.scope == "global" || e.scope == "command"; }

// Settings whose value is the same whatever the user configured: none of them is ever needed by our runs.
struct Fixed {
    std::string_view key, value;
};
constexpr Fixed kAlways[] = {
    {"core.fsmonitor", ""},           // no monitor program, no daemon left behind
    {"core.hookspath", "/dev/null"},  // no hook of any kind
    {"core.editor", ":"},             // git's own "no editor"
    {"sequence.editor", ":"},
    {"core.pager", "cat"},
    {"core.askpass", ""},
    // A submodule's git runs read its own configuration, which the settings here do not name.
    {"submodule.recurse", "false"},
    {"push.recursesubmodules", "no"},
    {"fetch.recursesubmodules", "false"},
    {"diff.ignoresubmodules", "dirty"},
};

// Settings that name a program: back to git's default, then the user's own values again, so a value only the
// repository set is gone and the user's still holds.
constexpr Fixed kUsersOnly[] = {
    {"diff.external", ""},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.ssh.defaultkeycommand", ""},
    {"commit.gpgsign", "false"},
    {"tag.gpgsign", "false"},
    {"push.gpgsign", "false"},
};

// Drivers are named by the repository's attributes and defined under any name: each one its configuration
// defines goes back to nothing. A filter marked required then fails the run instead of storing unfiltered
// content.
bool names_a_driver_program(const KeyParts& k) {
    if (k.subsection.empty()) return false;
    if (k.section == "filter") return k.name == "clean" || k.name == "smudge" || k.name == "process";
    if (k.section == "diff") return k.name == "textconv" || k.name == "command";
    if (k.section == "merge") return k.name == "driver";
    return false;
}

std::string ssh_default() {
    // What git falls back to without core.sshCommand.
    if (const char* s = std::getenv("GIT_SSH"); s && *s && is_valid_utf8(s)) return s;
    return "ssh";
}

Command scan_command(const fs::path& dir) {
    Command cmd("git");
    // Reading an index may start the monitor; nothing here needs it.
    cmd.args({"--no-pager", "-c", "core.fsmonitor=", "-c", "core.hooksPath=/dev/null"});
    cmd.cwd(dir).env("LC_ALL", "C").env("GIT_TERMINAL_PROMPT", "0").new_session(true);
    return cmd;
}

constexpr std::chrono::seconds kScanTimeLimit{60};

asio::awaitable<Result<Captured>> scan(const fs::path& dir, std::vector<std::string> args) {
    auto cmd = scan_command(dir);
    cmd.args(args);
    CaptureOptions opts;
    opts.time_limit = kScanTimeLimit;
    opts.max_bytes = 16 * 1024 * 1024;
    auto ex = co_await asio::this_coro::executor;
    co_return co_await run_capture(ex, std::move(cmd), std::move(opts));
}

bool finished(const Result<Captured>& r) { return r && !r->timed_out && r->status.success(); }

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (auto line = text.substr(0, nl); !line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The submodule names a .gitmodules listing gives.
void add_submodule_names(const std::vector<ConfigEntry>& entries, std::vector<std::string>& names) {
    for (const auto& e : entries) {
        const auto k = split_key(e.key);
        if (k.section != "submodule" || k.subsection.empty()) continue;
        std::string name(k.subsection);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
}

// The folder holding the ".git" (a repository folder, or a "gitdir:" file) that git finds first from `dir`
// upwards: the work tree a repository has unless its configuration names another.
std::optional<fs::path> dot_git_holder(const fs::path& dir) {
    std::error_code ec;
    fs::path at = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    for (;;) {
        const fs::path entry = at / ".git";
        struct stat st {};
        if (::stat(entry.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode) && fs::exists(entry / "HEAD", ec)) return at;
            if (S_ISREG(st.st_mode)) {
                auto head = read_file_bounded(entry, 8192);  // "gitdir: <path>\n"
                if (head && head->starts_with("gitdir:")) return at;
            }
        }
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
}

// A repository's core.worktree (its own configuration, or a folder that is a repository itself) can name any
// folder as the work tree: our add, checkout or stash there would read or write files outside the workspace.
Result<void> check_work_tree(const fs::path& dir, std::string_view toplevel) {
    std::error_code ec;
    const fs::path git_says = fs::weakly_canonical(fs::path(toplevel), ec);
    const auto holder = dot_git_holder(dir);
    if (holder && !ec && git_says == *holder) return {};
    return failf("the repository sets its work tree to {} (core.worktree), not the folder that holds its .git",
                 std::string(toplevel));
}

}  // namespace

std::vector<ConfigEntry> parse_config_list(std::string_view text, bool with_scope) {
    std::vector<ConfigEntry> out;
    auto next = [&text]() -> std::optional<std::string_view> {
        if (text.empty()) return std::nullopt;
        const auto end = text.find('\0');
        const std::string_view item = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        return item;
    };
    while (!text.empty()) {
        ConfigEntry e;
        if (with_scope) {
            auto scope = next();
            if (!scope) break;
            e.scope = std::string(*scope);
        }
        auto item = next();
        if (!item) break;
        const auto nl = item->find('\n');
        e.key = std::string(item->substr(0, nl));
        if (nl != std::string_view::npos) e.value = std::string(item->substr(nl + 1));
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<Setting> neutral_settings(const std::vector<ConfigEntry>& config,
                                      const std::vector<std::string>& submodules) {
    std::vector<Setting> out;
    auto users_again = [&](const std::string& key) {
        for (const auto& e : config)
            if (users_own(e) && e.key == key) out.push_back({key, e.value});
    };
    for (const auto& f : kAlways) out.push_back({std::string(f.key), std::string(f.value)});
    for (const auto& f : kUsersOnly) {
        const std::string key(f.key);
        out.push_back({key, std::string(f.value)});
        users_again(key);
    }
    out.push_back({"core.sshcommand", ssh_default()});
    users_again("core.sshcommand");
    // Credential helpers form one list, an empty value clearing what came before: clear it all, then the
    // user's own helpers in their order, whatever address each is for.
    out.push_back({"credential.helper", ""});
    for (const auto& e : config) {
        const auto k = split_key(e.key);
        if (users_own(e) && k.section == "credential" && k.name == "helper") out.push_back({e.key, e.value});
    }
    std::vector<std::string> drivers;
    for (const auto& e : config) {
        if (users_own(e) || !names_a_driver_program(split_key(e.key))) continue;
        if (std::find(drivers.begin(), drivers.end(), e.key) == drivers.end()) drivers.push_back(e.key);
    }
    for (const auto& key : drivers) {
        out.push_back({key, ""});
        users_again(key);
    }
    // A submodule's own settings could ask for its content to be checked, which runs git in it.
    std::vector<std::string> names = submodules;
    add_submodule_names(config, names);
    for (const auto& name : names) out.push_back({"submodule." + name + ".ignore", "dirty"});
    return out;
}

void Guard::apply(Command& cmd) const {
    std::size_t base = 0;
    if (const char* count = std::getenv("GIT_CONFIG_COUNT"); count && *count) {
        const std::string_view c(count);
        std::size_t n = 0;
        if (auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), n); ec == std::errc() && p == c.data() + c.size())
            base = n;
    }
    for (std::size_t i = 0; i < settings_.size(); ++i) {
        cmd.env(fmt::format("GIT_CONFIG_KEY_{}", base + i), settings_[i].key);
        cmd.env(fmt::format("GIT_CONFIG_VALUE_{}", base + i), settings_[i].value);
    }
    cmd.env("GIT_CONFIG_COUNT", std::to_string(base + settings_.size()));
    cmd.env("GIT_ALLOW_PROTOCOL", std::string(kWorkspaceProtocols));
    cmd.env("GIT_TERMINAL_PROMPT", "0");
}

Command Guard::command(const fs::path& dir) const {
    Command cmd("git");
    cmd.arg("--no-pager").cwd(dir);
    apply(cmd);
    return cmd;
}

asio::awaitable<Result<Guard>> guard_for(fs::path dir) {
    VCO_TRY_VOID(co_await check_workspace(dir));
    // The top level and the index's or HEAD's .gitmodules, for when the work tree has none (git reads those
    // then); outside a work tree this fails and there are no submodules.
    std::vector<std::string> where{"rev-parse", "--show-toplevel", "--revs-only", ":.gitmodules", "HEAD:.gitmodules"};
    auto located = co_await scan(dir, std::move(where));
    std::vector<std::string> list{"config", "-z", "--list", "--show-scope"};
    auto listed = co_await scan(dir, std::move(list));
    if (!listed) co_return std::unexpected(std::move(listed).error().context("reading the git configuration"));
    if (listed->timed_out) co_return fail("reading the git configuration timed out");
    if (!listed->status.success())
        co_return failf("reading the git configuration: {}", trim_unicode(utf8_lossy(listed->err)));
    const auto config = parse_config_list(listed->out, true);

    std::vector<std::string> submodules;
    if (finished(located)) {
        const auto lines = lines_of(located->out);
        std::vector<std::string> read;
        if (!lines.empty()) {
            VCO_TRY_VOID(check_work_tree(dir, lines.front()));
            struct stat st {};
            const fs::path file = fs::path(lines.front()) / ".gitmodules";
            if (::lstat(file.c_str(), &st) == 0)
                read = {"config", "-z", "--list", "--file", file.string()};
            else if (lines.size() > 1)
                read = {"config", "-z", "--list", "--blob", lines[1]};
        }
        if (!read.empty()) {
            auto modules = co_await scan(dir, std::move(read));
            if (finished(modules)) add_submodule_names(parse_config_list(modules->out, false), submodules);
        }
    }
    co_return Guard(neutral_settings(config, submodules));
}

asio::awaitable<Result<Command>> command_for(fs::path dir) {
    auto guard = co_await guard_for(dir);
    if (!guard) co_return std::unexpected(std::move(guard).error());
    co_return guard->command(dir);
}

namespace {

// What a `.git` entry is, without following it.
std::string dot_git_form(const fs::path& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return "missing";
    if (S_ISDIR(st.st_mode)) return "folder";
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return "link " + fs::read_symlink(entry, ec).string();
    }
    if (S_ISREG(st.st_mode)) {
        auto text = read_file_bounded(entry, 8192);
        return "file " + (text ? *text : text.error().full());
    }
    return "other";
}

// A configuration file's bytes (or why there are none) for the hash.
std::string config_file_text(const fs::path& file) {
    struct stat st {};
    // git reads an empty file as none; the sandbox makes a missing per-worktree file empty to bind it read-only.
    if (::lstat(file.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) return "missing";
    if (!S_ISREG(st.st_mode)) return "not a file";
    auto text = read_file_bounded(file, 4 * 1024 * 1024);
    return text ? "file " + *text : text.error().full();
}

fs::path absolute_from(const fs::path& dir, std::string_view printed) {
    fs::path p{std::string(printed)};
    return p.is_absolute() ? p : dir / p;
}

asio::awaitable<std::vector<std::string>> origin_urls(const fs::path& dir, bool push) {
    std::vector<std::string> args{"remote", "get-url", "--all"};
    if (push) args.insert(args.begin() + 2, "--push");
    args.push_back("origin");
    auto got = co_await scan(dir, std::move(args));
    co_return finished(got) ? lines_of(got->out) : std::vector<std::string>{};
}

struct Watch {
    fs::path workspace;  // canonical
    Repository repository;
    std::vector<std::string> holders;
    std::optional<std::string> changed;
};

struct Watches {
    std::mutex mu;  // never held across an await
    std::vector<Watch> list;
};

Watches& watches() {
    static Watches w;
    return w;
}

fs::path key_of(const fs::path& dir) {
    std::error_code ec;
    auto c = fs::weakly_canonical(dir, ec);
    return ec ? dir.lexically_normal() : c;
}

bool lies_within(const fs::path& dir, const fs::path& root) {
    auto d = dir.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++d) {
        if (r->empty()) continue;
        if (d == dir.end() || *d != *r) return false;
    }
    return true;
}

std::string refusal(const fs::path& workspace, std::string_view why) {
    return fmt::format("refused: the repository of {} changed during a sandboxed session: {}", workspace.string(), why);
}

}  // namespace

asio::awaitable<Result<Repository>> read_repository(fs::path dir) {
    Repository r;
    std::vector<std::string> where{"rev-parse", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"};
    auto located = co_await scan(dir, std::move(where));
    if (!located) co_return r;  // no git to run here, nor for any later run of ours
    if (located->timed_out) co_return fail("locating the repository timed out");
    const auto lines = lines_of(located->out);
    if (!located->status.success() || lines.size() < 3) co_return r;  // no work tree here
    r.present = true;
    std::error_code ec;
    const fs::path git_dir = fs::canonical(fs::path(lines[0]), ec);
    if (ec) co_return failf("the git folder {}: {}", lines[0], ec.message());
    r.git_dir = git_dir.string();
    struct stat st {};
    if (::stat(git_dir.c_str(), &st) == 0) {
        r.dev = st.st_dev;
        r.ino = st.st_ino;
    }
    const fs::path common = absolute_from(dir, lines[1]);
    r.dot_git = dot_git_form(fs::path(lines[2]) / ".git");
    r.fetch_urls = co_await origin_urls(dir, false);
    r.push_urls = co_await origin_urls(dir, true);
    std::vector<std::string> head{"symbolic-ref", "-q", "HEAD"};
    if (auto branch = co_await scan(dir, std::move(head)); finished(branch)) {
        const auto name = lines_of(branch->out);
        if (!name.empty()) r.branch = name.front();
    }
    std::vector<std::string> list{"config", "-z", "--list", "--show-scope"};
    auto listed = co_await scan(dir, std::move(list));
    if (!finished(listed)) co_return fail("reading the git configuration failed");
    std::string hashed = "config\n" + config_file_text(common / "config") + "\nworktree\n" +
                         config_file_text(git_dir / "config.worktree") + "\nentries\n";
    for (const auto& e : parse_config_list(listed->out, true)) {
        if (users_own(e)) continue;
        hashed += e.scope;
        hashed += '\0';
        hashed += e.key;
        hashed += '\n';
        hashed += e.value;
        hashed += '\0';
    }
    r.config_hash = sha256_hex(hashed);
    co_return r;
}

std::optional<std::string> what_changed(const Repository& was, const Repository& now) {
    if (was.present != now.present)
        return was.present ? "the workspace is no longer in a git work tree" : "the workspace became a git repository";
    if (!was.present) return std::nullopt;
    if (was.git_dir != now.git_dir || was.dev != now.dev || was.ino != now.ino)
        return fmt::format("its git folder is now {} (was {})", now.git_dir, was.git_dir);
    if (was.dot_git != now.dot_git) return std::string("its .git entry was replaced");
    if (was.fetch_urls != now.fetch_urls || was.push_urls != now.push_urls) return std::string("origin's URL changed");
    if (was.config_hash != now.config_hash) return std::string("its git configuration changed");
    return std::nullopt;
}

asio::awaitable<Result<void>> watch_workspace(fs::path workspace, std::string holder) {
    const fs::path key = key_of(workspace);
    auto now = co_await read_repository(key);
    if (!now) co_return std::unexpected(std::move(now).error().context("recording the workspace's repository"));
    auto& w = watches();
    std::lock_guard l(w.mu);
    for (auto& watch : w.list) {
        if (watch.workspace != key) continue;
        watch.holders.push_back(std::move(holder));
        if (!watch.changed) watch.changed = what_changed(watch.repository, *now);
        co_return Result<void>{};
    }
    w.list.push_back(Watch{key, std::move(*now), {std::move(holder)}, std::nullopt});
    co_return Result<void>{};
}

void release_workspace(std::string_view holder) {
    auto& w = watches();
    std::lock_guard l(w.mu);
    for (auto& watch : w.list) std::erase(watch.holders, holder);
    std::erase_if(w.list, [](const Watch& watch) { return watch.holders.empty() && !watch.changed; });
}

std::optional<Repository> watched(const fs::path& workspace) {
    const fs::path key = key_of(workspace);
    auto& w = watches();
    std::lock_guard l(w.mu);
    for (const auto& watch : w.list)
        if (watch.workspace == key) return watch.repository;
    return std::nullopt;
}

asio::awaitable<Result<void>> check_workspace(fs::path dir) {
    std::vector<Watch> found;
    {
        auto& w = watches();
        std::lock_guard l(w.mu);
        if (w.list.empty()) co_return Result<void>{};
        const fs::path key = key_of(dir);
        for (const auto& watch : w.list)
            if (lies_within(key, watch.workspace)) found.push_back(watch);
    }
    for (const auto& watch : found) {
        if (watch.changed) co_return fail(refusal(watch.workspace, *watch.changed));
        auto now = co_await read_repository(watch.workspace);
        std::optional<std::string> changed =
            now ? what_changed(watch.repository, *now) : "it could not be read: " + now.error().full();
        if (!changed) continue;
        {
            auto& w = watches();
            std::lock_guard l(w.mu);
            for (auto& entry : w.list)
                if (entry.workspace == watch.workspace && !entry.changed) entry.changed = changed;
        }
        co_return fail(refusal(watch.workspace, *changed));
    }
    co_return Result<void>{};
}

bool is_local_url(std::string_view url) {
    if (url.starts_with("file://")) return true;
    if (url.find("://") != std::string_view::npos) return false;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return true;
    const auto slash = url.find('/');
    return slash != std::string_view::npos && slash < colon;
}

std::string receive_pack_argument(const std::vector<std::string>& push_urls) {
    const bool local = std::any_of(push_urls.begin(), push_urls.end(), [](const auto& u) { return is_local_url(u); });
    if (!local) return "--receive-pack=git-receive-pack";
    return "--receive-pack=git -c core.hooksPath=/dev/null -c core.fsmonitor= -c receive.denyCurrentBranch=refuse "
           "receive-pack";
}

}  // namespace velmora::core::git
