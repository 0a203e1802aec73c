/*
 * Runs git and gh as child processes and turns their printed text into records for the page. A
 * command body checks the workspace path, builds an argument list and awaits git(), which gives
 * back either the output or git's own error text. The parse functions work on text alone and start
 * no process. A body with several git calls normally stops at the first one that fails, so the
 * later ones do not run. Pull requests differ: once the workspace path is accepted, trouble with
 * gh yields an empty list instead of an error.
 */
#include "workbench/git.hpp"

#include <charconv>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/git.hpp"
#include "core/lenient_json.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::workbench {

namespace asio = boost::asio;
using core::Result;

namespace {

// The views point into the text, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
// empty line after the last newline. Blank lines in between are kept, and parse_worktree_list
// relies on them as separators.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode(s)); }
using core::blank;

// "/w" and "/w/" both give "/w/a" for "a"; an empty base leaves the rest as it is.
std::string join_path(std::string_view base, std::string_view rest) {
    std::string out(base);
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out += rest;
    return out;
}

// A leading "-" would make git read a name as an option.
Result<void> refuse_option_like(std::string_view value, std::string_view what) {
    if (value.starts_with('-')) return core::failf("{} must not begin with '-'", what);
    return {};
}

// One path as git printed it (relative to the top level, maybe quoted), made relative to the workspace.
std::string below_workspace(std::string_view side, std::string_view prefix) {
    // An empty prefix means that the workspace is the top level, so git's path already fits.
    if (prefix.empty()) return std::string(side);
    const bool quoted = side.starts_with('"');
    std::string_view inner = quoted ? side.substr(1) : side;
    // Only the opening quote is taken off and put back; the closing one is still at the end of
    // inner.
    std::string out = quoted ? "\"" : "";
    if (inner.starts_with(prefix)) {
        out += inner.substr(prefix.size());
    } else {
        // One step up for each folder in the prefix. With "app/", "app/a.c" becomes "a.c" and
        // "lib/b.c" becomes "../lib/b.c"; with "a/b/" the latter would be "../../lib/b.c".
        for (char c : prefix)
            if (c == '/') out += "../";
        out += inner;
    }
    return out;
}

}  // namespace

// ---- Records ----

namespace json = core::json;

VELMORA_RECORD(GitWorkspaceArgs, field(workspace_path))
VELMORA_RECORD(GitCheckoutArgs, field(workspace_path), field(name), field(create).or_default(), field(from))
VELMORA_RECORD(GitDeleteBranchArgs, field(workspace_path), field(name), field(force).or_default())
VELMORA_RECORD(GitAddWorktreeArgs, field(workspace_path), field(name), field(from_ref).or_default())
VELMORA_RECORD(GitRemoveWorktreeArgs, field(workspace_path), field(path), field(force).or_default())
VELMORA_RECORD(GitRepoStatus, field(root), field(current_branch), field(detached), field(dirty))
VELMORA_RECORD(GitFileStatus, field(path), field(status))
VELMORA_RECORD(GitBranch, field(name), field(is_current), field(is_remote), field(upstream), field(ahead),
               field(behind))
VELMORA_RECORD(Worktree, field(path), field(branch), field(head), field(is_main), field(detached), field(locked),
               field(dirty))
VELMORA_RECORD(PrInfo, field(number), field(state), field(url), field(head_branch), field(checks_failed),
               field(checks_total))

VELMORA_ORDERED_WRITERS(GitRepoStatus, GitFileStatus, GitBranch, Worktree, PrInfo)

// ---- Runner and parsers ----

asio::awaitable<Result<std::string>> git(std::string workspace, std::vector<std::string> args) {
    auto ex = co_await asio::this_coro::executor;
    std::filesystem::path dir(workspace);
    auto made = co_await core::git::command_for(std::move(dir));
    if (!made) co_return core::failf("failed to run git: {}", made.error().full());
    auto cmd = std::move(*made);
    // The C locale keeps git's messages in English whatever the user's language, and its error
    // text is passed on to the caller.
    cmd.args(args).env("LC_ALL", "C").new_session(true);
    core::CaptureOptions opts;
    opts.time_limit = kGitTimeLimit;
    opts.max_bytes = 256 * 1024 * 1024;  // a truncated listing would be a wrong one
    auto ran = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
    if (!ran) co_return core::failf("failed to run git: {}", ran.error().root());
    // Tested before the exit status, so that a git stopped at the limit is reported as a timeout
    // and not with whatever it had written to stderr.
    if (ran->timed_out) co_return core::failf("git timed out after {}s", kGitTimeLimit.count());
    if (!ran->status.success()) co_return core::fail(trimmed(core::utf8_lossy(ran->err)));
    // The output is not trimmed, so callers that want a single value trim it themselves. Bytes
    // that are not UTF-8 are replaced.
    co_return core::utf8_lossy(ran->out);
}

// Checks the text alone; whether the folder exists is left for git to find out. A relative path
// would depend on this process's working directory.
Result<void> validate_workspace(std::string_view workspace) {
    if (blank(workspace)) return core::fail("workspace_path required");
    if (!workspace.starts_with('/')) return core::fail("workspace_path must be an absolute path");
    return {};
}

// "ahead 2, behind 1" gives {2, 1}. A side that is not mentioned stays 0, so an empty text and
// "gone" both give {0, 0}.
std::pair<uint32_t, uint32_t> parse_ahead_behind(std::string_view track) {
    uint32_t ahead = 0, behind = 0;
    auto number = [](std::string_view s) -> uint32_t {
        s = core::trim_unicode(s);
        // from_chars accepts no leading plus sign, so it is removed first.
        if (s.starts_with('+')) s.remove_prefix(1);
        uint32_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole text must be a number that fits: "3x" and 4294967296 both count as 0.
        return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
    };
    while (true) {
        const auto comma = track.find(',');
        const std::string_view part = core::trim_unicode(track.substr(0, comma));
        if (part.starts_with("ahead ")) ahead = number(part.substr(6));
        else if (part.starts_with("behind ")) behind = number(part.substr(7));
        if (comma == std::string_view::npos) break;
        track.remove_prefix(comma + 1);
    }
    return {ahead, behind};
}

std::vector<GitFileStatus> parse_file_statuses(std::string_view porcelain, std::string_view workspace,
                                               std::string_view prefix) {
    std::vector<GitFileStatus> out;
    for (std::string_view line : lines_of(porcelain)) {
        // The shortest useful line has two status letters, a space and one character of path.
        if (line.size() < 4) continue;
        const char x = line[0], y = line[1];
        // The first letter is the state in the index, the second the state in the working tree.
        // The second wins unless it is a space: "AM" gives "M", "M " gives "M" and " D" gives "D".
        std::string status = x == '?' && y == '?' ? "??" : std::string(1, y == ' ' ? x : y);
        const std::string text = trimmed(line.substr(3));
        std::string rel;
        const auto arrow = text.find(" -> ");
        // A rename or copy names two paths, and each has to be made relative by itself. With
        // prefix "app/", "app/a.c -> lib/b.c" becomes "a.c -> ../lib/b.c". Checking the status
        // letters first keeps an arrow in an ordinary file's name from splitting it.
        if (!prefix.empty() && (x == 'R' || x == 'C' || y == 'R' || y == 'C') && arrow != std::string::npos) {
            rel = below_workspace(std::string_view(text).substr(0, arrow), prefix) + " -> " +
                  below_workspace(std::string_view(text).substr(arrow + 4), prefix);
        } else {
            rel = below_workspace(text, prefix);
        }
        std::string path = join_path(workspace, rel);
        // A file outside the workspace gets its real place: "/w/app" joined with "../lib/b.c"
        // becomes "/w/lib/b.c".
        if (rel.starts_with("../")) path = std::filesystem::path(path).lexically_normal().string();
        out.push_back({std::move(path), std::move(status)});
    }
    return out;
}

// Each worktree is a block of lines ended by a blank one. The fields gather in pending, which
// flush moves to the result and resets, so that no flag carries over to the next block. dirty is
// not in this text; git_list_worktrees fills it in.
std::vector<Worktree> parse_worktree_list(std::string_view porcelain) {
    std::vector<Worktree> out;
    Worktree pending;
    bool has_path = false;
    auto flush = [&] {
        if (!has_path) return;
        out.push_back(std::move(pending));
        pending = Worktree{};
        has_path = false;
    };
    for (std::string_view line : lines_of(porcelain)) {
        if (line.empty()) {
            flush();
        } else if (line.starts_with("worktree ")) {
            pending.path = std::string(line.substr(9));
            has_path = true;
        } else if (line.starts_with("HEAD ")) {
            pending.head = std::string(line.substr(5));
        } else if (line.starts_with("branch ")) {
            std::string_view b = line.substr(7);
            while (b.starts_with("refs/heads/")) b.remove_prefix(11);
            // Only the ref prefix goes: "refs/heads/feature/x" keeps its own slash and becomes
            // "feature/x".
            pending.branch = std::string(b);
        } else if (line == "detached") {
            pending.detached = true;
        } else if (line.starts_with("locked")) {
            // Matched by prefix because git may add the reason for the lock on the same line.
            pending.locked = true;
        }
    }
    // The last block may end with the text instead of a blank line. If it was already flushed,
    // has_path is false and nothing is added twice.
    flush();
    // git lists the main worktree first, so the position decides.
    for (size_t i = 0; i < out.size(); ++i) out[i].is_main = i == 0;
    return out;
}

// The name serves both as a branch and as a folder below ".velmora/worktrees", so a branch-like
// "feature/x" is refused. Callers must go on with the returned text, which is trimmed.
Result<std::string> sanitize_worktree_name(std::string_view name) {
    const std::string clean = trimmed(name);
    if (clean.empty()) return core::fail("worktree name required");
    if (clean.find('/') != std::string::npos || clean.find('\\') != std::string::npos ||
        clean.find("..") != std::string::npos)
        return core::fail("worktree name must not contain '/', '\\' or '..'");
    return clean;
}

std::vector<PrInfo> parse_pr_list(std::string_view text) {
    std::vector<PrInfo> out;
    auto parsed = core::lenient::parse(text, "gh pr list");
    // Text that cannot be parsed, or is no array, gives an empty list; below, an entry without a
    // usable branch or number is skipped and the rest are kept.
    if (!parsed || !parsed->is_array()) return out;
    static constexpr std::string_view kFailed[] = {"FAILURE", "TIMED_OUT", "CANCELLED",
                                                   "ACTION_REQUIRED", "STARTUP_FAILURE", "STALE"};
    for (const auto& pr : *parsed) {
        if (!pr.is_object()) continue;
        auto head = core::lenient::string_member(pr, "headRefName");
        if (!head || head->empty()) continue;
        const auto* number = core::lenient::member(pr, "number");
        // Negative numbers are turned away before the conversion to unsigned, which would make -1
        // a huge number.
        if (!number || !number->is_number_integer() || (number->is_number_integer() && !number->is_number_unsigned() &&
                                                         number->get<int64_t>() < 0))
            continue;
        const uint64_t n = number->get<uint64_t>();
        if (n == 0) continue;
        PrInfo info;
        info.number = n;
        info.state = core::lenient::string_member(pr, "state").value_or("");
        info.url = core::lenient::string_member(pr, "url").value_or("");
        info.head_branch = *head;
        if (const auto* rollup = core::lenient::member(pr, "statusCheckRollup"); rollup && rollup->is_array()) {
            // The total counts every element, including those still running and those that are not
            // objects. Conclusions "SUCCESS" and "FAILURE" plus a state "ERROR" give 3 in total
            // and 2 failed.
            info.checks_total = static_cast<uint32_t>(rollup->size());
            for (const auto& check : *rollup) {
                if (!check.is_object()) continue;
                bool failed = false;
                if (auto conclusion = core::lenient::string_member(check, "conclusion")) {
                    for (auto f : kFailed) failed = failed || *conclusion == f;
                }
                // Some checks report through "conclusion", others through "state". The second is
                // consulted only when the first shows no failure, so one check is never counted
                // twice.
                if (!failed) {
                    auto state = core::lenient::string_member(check, "state");
                    failed = state && (*state == "ERROR" || *state == "FAILURE");
                }
                if (failed) ++info.checks_failed;
            }
        }
        out.push_back(std::move(info));
    }
    return out;
}

// ---- Command bodies ----

asio::awaitable<Result<GitRepoStatus>> git_repo_status(GitWorkspaceArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    GitRepoStatus s;
    std::vector<std::string> top{"rev-parse", "--show-toplevel"};
    VCO_TRY(auto root, co_await git(args.workspace_path, std::move(top)));
    s.root = trimmed(root);
    std::vector<std::string> head{"rev-parse", "--abbrev-ref", "HEAD"};
    VCO_TRY(auto branch, co_await git(args.workspace_path, std::move(head)));
    s.current_branch = trimmed(branch);
    // For a detached HEAD git prints the word "HEAD" in place of a branch name.
    s.detached = s.current_branch == "HEAD";
    std::vector<std::string> status{"status", "--porcelain"};
    VCO_TRY(auto changes, co_await git(args.workspace_path, std::move(status)));
    // Any line counts, so an untracked file alone makes the repository dirty.
    s.dirty = !blank(changes);
    co_return s;
}

asio::awaitable<Result<std::vector<GitFileStatus>>> git_file_statuses(GitWorkspaceArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    // The porcelain status names paths from the top level, even when git runs in a subfolder. This
    // prefix, such as "app/", lets the parser convert them; at the top level it is empty once
    // trimmed.
    std::vector<std::string> where{"rev-parse", "--show-prefix"};
    VCO_TRY(auto prefix, co_await git(args.workspace_path, std::move(where)));
    std::vector<std::string> status{"status", "--porcelain=v1"};
    VCO_TRY(auto out, co_await git(args.workspace_path, std::move(status)));
    co_return parse_file_statuses(out, args.workspace_path, trimmed(prefix));
}

asio::awaitable<Result<std::vector<GitBranch>>> git_list_branches(GitWorkspaceArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    // Ref names cannot hold a tab, so it separates the fields unambiguously.
    // "main\t*\torigin/main\tahead 2" is the current branch, two commits ahead of its upstream.
    std::vector<std::string> local_args{
        "for-each-ref", "--format=%(refname:short)\t%(HEAD)\t%(upstream:short)\t%(upstream:track,nobracket)",
        "refs/heads"};
    VCO_TRY(auto local, co_await git(args.workspace_path, std::move(local_args)));
    std::vector<GitBranch> out;
    for (std::string_view line : lines_of(local)) {
        std::string fields[4];
        for (int i = 0; i < 4; ++i) {
            const auto tab = line.find('\t');
            fields[i] = trimmed(line.substr(0, tab));
            // After the last tab the remaining fields come out empty, so a short line leaves no
            // upstream and counts of 0.
            if (tab == std::string_view::npos) {
                line = {};
            } else {
                line.remove_prefix(tab + 1);
            }
        }
        if (fields[0].empty()) continue;
        GitBranch b;
        b.name = fields[0];
        b.is_current = fields[1] == "*";
        if (!fields[2].empty()) b.upstream = fields[2];
        std::tie(b.ahead, b.behind) = parse_ahead_behind(fields[3]);
        out.push_back(std::move(b));
    }
    std::vector<std::string> remote_args{"for-each-ref", "--format=%(refname:short)", "refs/remotes"};
    VCO_TRY(auto remote, co_await git(args.workspace_path, std::move(remote_args)));
    for (std::string_view line : lines_of(remote)) {
        std::string name = trimmed(line);
        // An entry such as "origin/HEAD" points to another remote branch and is not one of its
        // own.
        if (name.empty() || name.ends_with("/HEAD")) continue;
        GitBranch b;
        b.name = std::move(name);
        b.is_remote = true;
        out.push_back(std::move(b));
    }
    co_return out;
}

asio::awaitable<Result<void>> git_checkout(GitCheckoutArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    if (blank(args.name)) co_return core::fail("branch name required");
    VCO_TRY_VOID(refuse_option_like(args.name, "branch name"));
    std::vector<std::string> argv{"checkout"};
    // Creating "fix" from "main" runs "git checkout -b fix main --"; without a start point the
    // branch begins at the current commit. from is ignored when create is false.
    if (args.create) {
        argv.push_back("-b");
        argv.push_back(args.name);
        if (args.from && !blank(*args.from)) {
            VCO_TRY_VOID(refuse_option_like(*args.from, "start point"));
            argv.push_back(*args.from);
        }
    } else {
        argv.push_back(args.name);
    }
    // "--" makes git read the name as a branch, never as a file whose changes it would throw away.
    argv.push_back("--");
    VCO_TRY(auto out, co_await git(args.workspace_path, std::move(argv)));
    (void)out;
    co_return Result<void>{};
}

asio::awaitable<Result<void>> git_delete_branch(GitDeleteBranchArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    if (blank(args.name)) co_return core::fail("branch name required");
    VCO_TRY_VOID(refuse_option_like(args.name, "branch name"));
    // With -d git refuses to delete a branch that is not fully merged; -D deletes it regardless
    // and loses the name of those commits.
    std::vector<std::string> argv{"branch", args.force ? "-D" : "-d", args.name};
    VCO_TRY(auto out, co_await git(args.workspace_path, std::move(argv)));
    (void)out;
    co_return Result<void>{};
}

asio::awaitable<Result<std::vector<Worktree>>> git_list_worktrees(GitWorkspaceArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    std::vector<std::string> list{"worktree", "list", "--porcelain"};
    VCO_TRY(auto out, co_await git(args.workspace_path, std::move(list)));
    auto worktrees = parse_worktree_list(out);
    for (auto& w : worktrees) {
        std::vector<std::string> status{"status", "--porcelain"};
        auto changes = co_await git(w.path, std::move(status));
        // A worktree whose status cannot be read, perhaps because its folder is gone, is shown as
        // not dirty instead of failing the whole list.
        w.dirty = changes && !blank(*changes);
    }
    co_return worktrees;
}

asio::awaitable<Result<Worktree>> git_add_worktree(GitAddWorktreeArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    VCO_TRY(auto name, sanitize_worktree_name(args.name));
    // Tested on the trimmed name, so leading blanks cannot hide a "-".
    VCO_TRY_VOID(refuse_option_like(name, "branch name"));
    std::string base = trimmed(args.from_ref);
    if (base.empty()) base = "HEAD";
    VCO_TRY_VOID(refuse_option_like(base, "start point"));
    std::vector<std::string> top{"rev-parse", "--show-toplevel"};
    VCO_TRY(auto root, co_await git(args.workspace_path, std::move(top)));
    // The workspace is written by its agents: no link on the way may take the checkout elsewhere.
    const std::filesystem::path top_dir(trimmed(root));
    const std::filesystem::path below = std::filesystem::path(".velmora/worktrees") / name;
    auto ready = co_await core::run_blocking([&top_dir, &below]() -> Result<void> {
        // Only the parent folders are made here; "git worktree add" creates the last one. The
        // lambda refers to locals of this coroutine, which stay alive because it awaits the
        // result.
        VTRY_VOID(core::make_dirs_beneath(top_dir, below.parent_path()));
        return core::check_dirs_beneath(top_dir, below, true);
    });
    if (!ready) co_return std::unexpected(std::move(ready).error());
    const std::string folder = (top_dir / below).string();
    std::vector<std::string> add{"worktree", "add", "-b", name, folder, base};
    VCO_TRY(auto out, co_await git(args.workspace_path, std::move(add)));
    (void)out;
    // Checked again after git has run, since an agent could have put a link in place between the
    // first check and the checkout.
    auto placed = co_await core::run_blocking([&top_dir, &below] { return core::check_dirs_beneath(top_dir, below); });
    if (!placed) co_return std::unexpected(std::move(placed).error());
    // Only the path and the branch are filled in; the other fields keep their defaults, and
    // git_list_worktrees gives the full record.
    Worktree w;
    w.path = folder;
    w.branch = name;
    co_return w;
}

asio::awaitable<Result<void>> git_remove_worktree(GitRemoveWorktreeArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    if (blank(args.path)) co_return core::fail("worktree path required");
    if (!args.path.starts_with('/')) co_return core::fail("worktree path must be an absolute path");
    // One in the workspace's repository is reached without a link on the way, as it was made.
    std::vector<std::string> top_level{"rev-parse", "--show-toplevel"};
    VCO_TRY(auto root, co_await git(args.workspace_path, std::move(top_level)));
    const std::filesystem::path top(trimmed(root));
    // Compared as text, without touching the disk. With top "/r", "/r/.velmora/worktrees/a" gives
    // ".velmora/worktrees/a", while "/other/w" gives "../other/w". Normalising first folds any
    // ".." inside the given path.
    const std::filesystem::path below = std::filesystem::path(args.path).lexically_normal().lexically_relative(top);
    // A result that begins with ".." lies outside the top folder. Such a worktree skips the link
    // check, and git decides whether it knows it.
    if (!below.empty() && *below.begin() != "..") {
        auto reached = co_await core::run_blocking([&top, &below] { return core::check_dirs_beneath(top, below, true); });
        if (!reached) co_return std::unexpected(std::move(reached).error());
    }
    std::vector<std::string> argv{"worktree", "remove"};
    // Without this flag git refuses to remove a worktree that has modified or untracked files.
    if (args.force) argv.push_back("--force");
    argv.push_back(args.path);
    VCO_TRY(auto out, co_await git(args.workspace_path, std::move(argv)));
    (void)out;
    co_return Result<void>{};
}

asio::awaitable<Result<std::vector<PrInfo>>> git_list_prs(GitWorkspaceArgs args) {
    VCO_TRY_VOID(validate_workspace(args.workspace_path));
    auto ex = co_await asio::this_coro::executor;
    // gh runs git in the workspace itself.
    std::filesystem::path dir(args.workspace_path);
    auto guard = co_await core::git::guard_for(std::move(dir));
    if (!guard) co_return std::vector<PrInfo>{};
    core::Command cmd("gh");
    guard->apply(cmd);
    // The field names are those parse_pr_list looks up, so the two must change together. Closed
    // and merged requests are included, up to 100 in all.
    cmd.args({"pr", "list", "--state", "all", "--limit", "100", "--json",
              "number,state,url,headRefName,statusCheckRollup"})
        .cwd(args.workspace_path)
        .env("LC_ALL", "C")
        .new_session(true);
    core::CaptureOptions opts;
    opts.time_limit = kGhTimeLimit;
    opts.max_bytes = 64 * 1024 * 1024;
    auto ran = co_await core::run_capture(ex, std::move(cmd), std::move(opts));
    // A missing gh, a user who is not logged in and a repository without a GitHub remote all look
    // like having no pull requests.
    if (!ran || ran->timed_out || !ran->status.success()) co_return std::vector<PrInfo>{};
    co_return parse_pr_list(core::utf8_lossy(ran->out));
}

}  // namespace velmora::workbench

VELMORA_DEFINE_READERS(velmora::workbench, GitWorkspaceArgs, GitCheckoutArgs, GitDeleteBranchArgs,
                       GitAddWorktreeArgs, GitRemoveWorktreeArgs)
