/*
 * Runs what was asked for after a session, in a fixed order: the tests, a commit, then a push with
 * a pull request. One Run object carries the state: failed tests hold back the commit, and without
 * a commit there is no pull request. Each step answers a StepResult for the summary, and outcomes
 * also go out as session events, though some skips send none. Children are started through one
 * function that applies the limits, the settings against prompts and, when a box is given, the
 * sandbox. Git runs in the workspace first read a fresh guard for its settings.
 */
#include "automation/post_session.hpp"

#include <charconv>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.hpp"
#include "core/git.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora::automation::post_session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::StepResult;

namespace {

const std::string kGit = "git";
const std::string kGh = "gh";

// The sandbox a child runs in: the profile of the session whose workspace it works on.
struct Confinement {
    std::string profile;
    std::string session_id;
};

// Own session, no terminal, no prompts: a child of the run must never wait on the user. git, and gh (which runs
// git itself), get the workspace's git settings that run none of its programs.
core::Result<core::Command> child_command(std::string program, const std::vector<std::string>& args,
                                          const fs::path& cwd, const Confinement* box,
                                          const core::git::Guard* guard) {
    // The guard builds the git command itself; for another program, such as gh, its settings are
    // applied to the finished command on the next line.
    core::Command cmd = guard && program == kGit ? guard->command(cwd) : core::Command(std::move(program));
    if (guard && cmd.program() != kGit) guard->apply(cmd);
    cmd.args(args).cwd(cwd);
    // Set before the wrap, so that a sandboxed child gets them as well.
    cmd.env("GIT_TERMINAL_PROMPT", "0").env("GH_PROMPT_DISABLED", "1");
    // Once a box is given, a failure to build the sandbox is returned as an error; the command is
    // not run without it.
    if (box) {
        VTRY(auto config, core::config_dir());
        if (auto wrapped = sandbox::wrap(cmd, box->profile, cwd, box->session_id, config); !wrapped)
            return std::unexpected(std::move(wrapped).error());
    }
    // After the wrap: it carries the program, arguments, folder and environment, not these.
    cmd.new_session(true).stdin_mode(core::Stdio::null);
    return cmd;
}

// The program, arguments and folder are taken by value because the coroutine outlives the call
// expression. box and guard are plain pointers, so the caller must keep both alive until the
// result is there.
asio::awaitable<core::Result<core::Captured>> run_child(std::string program, std::vector<std::string> args,
                                                        fs::path cwd, std::chrono::milliseconds limit,
                                                        std::size_t max_bytes, const Confinement* box = nullptr,
                                                        const core::git::Guard* guard = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    auto made = child_command(std::move(program), args, cwd, box, guard);
    if (!made) co_return std::unexpected(std::move(made).error());
    auto cmd = std::move(*made);
    core::CaptureOptions opts;
    opts.time_limit = limit;
    opts.max_bytes = max_bytes;
    co_return co_await core::run_capture(ex, std::move(cmd), std::move(opts));
}

// A git run in the workspace, its settings read just before: the test command may have changed them.
asio::awaitable<core::Result<core::Captured>> run_git_child(fs::path cwd, std::vector<std::string> args,
                                                            std::size_t max_bytes, const Confinement* box = nullptr) {
    // The guard stays in this coroutine's frame until the child has ended, since run_child
    // receives only a pointer to it.
    auto guard = co_await core::git::guard_for(cwd);
    if (!guard) co_return std::unexpected(std::move(guard).error());
    const core::git::Guard& settings = *guard;
    const std::chrono::milliseconds limit = kGitTimeLimit;
    co_return co_await run_child(kGit, std::move(args), std::move(cwd), limit, max_bytes, box, &settings);
}

// Counts whole minutes and drops the rest: 600 seconds give "10 minutes", 60 and 90 both give "1
// minute".
std::string limit_text(std::chrono::seconds limit) {
    const auto minutes = limit.count() / 60;
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
}

// git's failure as the steps report it: the exit code and the end of its standard error.
core::Error git_failure(const core::Captured& c) {
    // A timeout is named as such before the exit code is looked at.
    if (c.timed_out) return core::Error(fmt::format("timed out after {}", limit_text(kGitTimeLimit)));
    return core::Error(fmt::format("exit {}: {}", exit_code_text(c.status.code()),
                                   tail_of(core::utf8_lossy(c.err), kGitErrTailBytes)));
}

// Enough of each stream that the joined text's last 4096 bytes start on a whole character.
constexpr std::size_t kTestStreamBytes = 2 * kTestTailBytes;

}  // namespace

// ---- Plain helpers ----

std::string exit_code_text(std::optional<int> code) { return code ? fmt::format("Some({})", *code) : "None"; }

// Returns at most the last n bytes as a view into text, which must outlive it. The start moves
// forward over UTF-8 continuation bytes (10xxxxxx), so the result can be a little shorter than n:
// for "aé", the bytes 61 C3 A9, and n = 1, the start moves from 2 to 3 and the result is empty.
std::string_view tail_of(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;
    std::size_t start = text.size() - n;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

std::string_view short_sha(std::string_view sha) { return sha.substr(0, std::min<std::size_t>(7, sha.size())); }

namespace {

// The search resumes behind the inserted text, so a value that contains its own placeholder is not
// expanded again and the loop ends. from must not be empty, or the loop would find a match
// forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

// The prompt's line is filled in last, so a placeholder the user typed there, such as
// "{session_id}", stays as typed.
std::string render_template(std::string_view tmpl, std::string_view session_id, std::string_view runtime_kind,
                            std::string_view prompt) {
    std::string_view first = prompt.substr(0, prompt.find('\n'));
    // The "\r" is dropped only when a newline followed it: "Add login\r\nmore" gives "Add login".
    // A prompt without a newline is taken whole.
    if (first.size() < prompt.size() && first.ends_with('\r')) first.remove_suffix(1);
    std::string out(tmpl);
    replace_all(out, "{session_id}", session_id);
    replace_all(out, "{runtime_kind}", runtime_kind);
    replace_all(out, "{prompt_first_line}", first);
    return out;
}

std::pair<std::string, std::optional<uint64_t>> parse_pr_url(std::string_view text) {
    std::size_t pos = 0;
    // "<=" allows one pass over an empty last line; after the last line pos is size + 1, which
    // ends the loop.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode(line);
        const std::size_t at = line.find("https://");
        if (at == std::string_view::npos) continue;
        const auto words = core::split_unicode_ws(line.substr(at));
        std::string_view url = words.empty() ? std::string_view{} : words.front();
        while (!url.empty() && (url.back() == ')' || url.back() == ',' || url.back() == '.')) url.remove_suffix(1);
        // Another link, to a help page for instance, does not end the search; the next line is
        // tried.
        if (url.find("/pull/") == std::string_view::npos) continue;
        // Only the part behind the last slash can be the number: ".../pull/42" gives 42, while
        // ".../pull/42/files" returns the address without a number.
        std::string_view last = url.substr(url.rfind('/') + 1);
        // from_chars accepts no leading plus sign, so it is removed first.
        if (last.starts_with('+')) last.remove_prefix(1);
        std::optional<uint64_t> number;
        uint64_t n = 0;
        if (!last.empty()) {
            auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
            // The digits must reach the end of the text: "42abc" stops early and a value beyond 64
            // bits reports an error, and in both cases the number stays unset.
            if (ec == std::errc{} && p == last.data() + last.size()) number = n;
        }
        return {std::string(url), number};
    }
    return {std::string{}, std::nullopt};
}

// ---- Children ----

bool profile_confines(std::string_view profile) { return profile == "linux-bwrap" || profile == "macos"; }

namespace {

// A timeout is an outcome, not an error; an error means that the command was empty, could not be
// prepared or could not be run. No git guard is passed, because the program here is the project's
// own test command.
asio::awaitable<core::Result<CaptureOutcome>> capture_in(std::vector<std::string> argv, fs::path cwd,
                                                         std::chrono::milliseconds limit, const Confinement* box) {
    // Checked first, as front() on an empty vector is undefined.
    if (argv.empty()) co_return core::fail("empty command");
    std::string program = argv.front();
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto captured =
        co_await run_child(std::move(program), std::move(args), std::move(cwd), limit, kTestStreamBytes, box);
    if (!captured) co_return std::unexpected(std::move(captured).error());
    if (captured->timed_out) co_return CaptureOutcome(TimedOut{});
    std::string text = core::utf8_lossy(captured->out);
    // Standard error follows standard output, so it is the part that survives when the joined text
    // is cut to its tail. The newline is added only when there is text on both sides.
    if (!captured->err.empty()) {
        if (!text.empty()) text += '\n';
        text += core::utf8_lossy(captured->err);
    }
    Exited e{captured->status.code(), std::string(tail_of(text, kTestTailBytes))};
    co_return CaptureOutcome(std::move(e));
}

}  // namespace

// Runs the command without a sandbox. The test step calls capture_in directly, to pass the
// session's box along.
asio::awaitable<core::Result<CaptureOutcome>> spawn_capture(std::vector<std::string> argv, fs::path cwd,
                                                            std::chrono::milliseconds limit) {
    co_return co_await capture_in(std::move(argv), std::move(cwd), limit, nullptr);
}

namespace {

// For runs where only success matters: a timeout or any exit other than success becomes an error
// that carries the end of git's standard error.
asio::awaitable<core::Result<void>> run_git(const fs::path& cwd, std::vector<std::string> args,
                                            const Confinement* box = nullptr) {
    auto c = co_await run_git_child(cwd, std::move(args), 64 * 1024, box);
    if (!c) co_return std::unexpected(std::move(c).error());
    if (c->timed_out || !c->status.success()) co_return std::unexpected(git_failure(*c));
    co_return core::Result<void>{};
}

// The exit code of every run git finished; an error only when it could not run (or hung).
asio::awaitable<core::Result<std::optional<int>>> run_git_status(const fs::path& cwd, std::vector<std::string> args) {
    auto c = co_await run_git_child(cwd, std::move(args), 64 * 1024);
    if (!c) co_return std::unexpected(std::move(c).error());
    if (c->timed_out) co_return std::unexpected(git_failure(*c));
    // A non-zero code is an answer here, not a failure, which "git diff --quiet" relies on.
    co_return c->status.code();
}

asio::awaitable<core::Result<std::string>> run_git_capture(const fs::path& cwd, std::vector<std::string> args) {
    // Joined before args is moved away, so that the error can still name the command.
    const std::string joined = fmt::format("{}", fmt::join(args, " "));
    auto c = co_await run_git_child(cwd, std::move(args), 1024 * 1024);
    if (!c) co_return std::unexpected(std::move(c).error());
    if (c->timed_out || !c->status.success())
        co_return std::unexpected(git_failure(*c).context(fmt::format("git {}", joined)));
    co_return core::utf8_lossy(c->out);
}

// The work of one finished session. The steps share box_ and committed_, so they run one after
// another from go(), and the object must live until go() has finished.
class Run {
public:
    Run(EventOutlets out, RunContext ctx, model::PostSessionOptions opts)
        : out_(std::move(out)), ctx_(std::move(ctx)), opts_(std::move(opts)) {
        // Only a profile that really confines creates a box; with any other name, or none, the
        // children run unsandboxed. The test reads ctx_ because the parameter has already been
        // moved from.
        if (ctx_.sandbox_profile && profile_confines(*ctx_.sandbox_profile))
            box_ = Confinement{*ctx_.sandbox_profile, ctx_.session_id};
    }

    asio::awaitable<model::PostSessionSummary> go() {
        model::PostSessionSummary summary;
        // Starts as true, so that a commit asked for without tests is not held back.
        bool tests_ok = true;
        if (opts_.auto_test) {
            summary.test = co_await test_step();
            // A missing test runner also counts as not passed, so the commit is skipped in that
            // case too.
            tests_ok = summary.test->passed;
        }
        if (opts_.auto_commit) {
            if (!tests_ok)
                summary.commit = StepResult{false, "skipped: tests failed"};
            else
                summary.commit = co_await checked_commit_step();
        }
        if (opts_.auto_pr) {
            // Only commit_step sets committed_, so a pull request asked for without a commit
            // always ends here. The optional being set says that a commit was made; its id may
            // still be empty, which pr_step checks.
            if (!committed_)
                summary.pr = StepResult{false, "skipped: no commit created"};
            else
                summary.pr = co_await pr_step();
        }
        co_return summary;
    }

private:
    // The outlets are copied for each event, because the call takes its arguments over and later
    // steps still need them.
    asio::awaitable<void> emit(model::SessionEvent event) {
        auto app = out_.app;
        auto events_tx = out_.events_tx;
        auto log_tx = out_.log_tx;
        co_await model::emit_without_sink(std::move(app), std::move(events_tx), std::move(log_tx), std::move(event));
    }

    asio::awaitable<StepResult> test_step() {
        auto argv = detect_test_command(ctx_.workspace, opts_.test_cmd_override);
        if (!argv) {
            model::SessionEvent ev = model::TestFailed{ctx_.session_id, "", "no test runner detected", model::now_rfc3339()};
            co_await emit(std::move(ev));
            co_return StepResult{false, "no test runner detected"};
        }
        const std::string command = fmt::format("{}", fmt::join(*argv, " "));
        // A steady clock, so a change of the system time during the tests does not distort the
        // duration. The time spent preparing the child is included.
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::string> words = *argv;
        fs::path cwd = ctx_.workspace;
        const Confinement* box = box_ ? &*box_ : nullptr;
        const std::chrono::milliseconds limit = kTestTimeLimit;
        auto outcome = co_await capture_in(std::move(words), std::move(cwd), limit, box);
        const auto duration_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        // With a box, any error from capture_in ends here, before the general case below.
        if (!outcome && box_) {
            // The agent's sandbox cannot be set up now: what it wrote is not run outside it.
            const std::string note = redact_secrets("skipped: the session's sandbox is not available: " +
                                                    outcome.error().full());
            model::SessionEvent ev = model::TestFailed{ctx_.session_id, command, note, model::now_rfc3339()};
            co_await emit(std::move(ev));
            co_return StepResult{false, note};
        }
        if (!outcome) {
            // Redacted before use, since the text goes into both the event and the summary.
            const std::string e = redact_secrets(outcome.error().full());
            model::SessionEvent ev = model::TestFailed{ctx_.session_id, command, e, model::now_rfc3339()};
            co_await emit(std::move(ev));
            co_return StepResult{false, "spawn failed: " + e};
        }
        // The runner did start, so this is reported as a TestResult that did not pass rather than
        // as TestFailed.
        if (std::holds_alternative<TimedOut>(*outcome)) {
            model::SessionEvent ev =
                model::TestResult{ctx_.session_id, false, command, duration_ms,
                                  "test runner timed out after " + limit_text(kTestTimeLimit), model::now_rfc3339()};
            co_await emit(std::move(ev));
            co_return StepResult{false, "timed out"};
        }
        auto& exited = std::get<Exited>(*outcome);
        // An exit without a code, as after a signal, is not equal to 0 and so counts as failed.
        const bool passed = exited.code == 0;
        model::SessionEvent ev = model::TestResult{ctx_.session_id, passed, command, duration_ms,
                                                   redact_secrets(exited.tail), model::now_rfc3339()};
        co_await emit(std::move(ev));
        // With the command "npm test" and exit code 1 the message reads "npm test exited Some(1)".
        co_return StepResult{passed, command + " exited " + exit_code_text(exited.code)};
    }

    // The common end of a failed commit: prefix and error are joined first and redacted together,
    // and the event and the step carry the same text.
    asio::awaitable<StepResult> commit_failed(std::string_view prefix, const core::Error& e) {
        const std::string m = redact_secrets(fmt::format("{}{}", prefix, e.full()));
        model::SessionEvent ev = model::CommitFailed{ctx_.session_id, m, model::now_rfc3339()};
        co_await emit(std::move(ev));
        co_return StepResult{false, m};
    }

    // Nothing is committed, or pushed, once the repository is no longer the one a sandboxed session started on.
    asio::awaitable<StepResult> checked_commit_step() {
        fs::path workspace = ctx_.workspace;
        // Comes before commit_step, so that a repository which fails the check is neither staged
        // nor committed to.
        auto unchanged = co_await core::git::check_workspace(std::move(workspace));
        if (!unchanged) co_return co_await commit_failed("", unchanged.error());
        co_return co_await commit_step();
    }

    asio::awaitable<StepResult> commit_step() {
        // ".git" may also be a file, as in a linked worktree, so its type is not asked.
        std::error_code ec;
        (void)fs::status(ctx_.workspace / ".git", ec);  // only whether it can be reached matters
        if (ec) co_return StepResult{false, "skipped: not a git repository"};
        const std::string message =
            render_template(opts_.commit_message_template ? std::string_view(*opts_.commit_message_template)
                                                          : kDefaultCommitTemplate,
                            ctx_.session_id, ctx_.runtime_kind, ctx_.prompt);
        // add and commit run none of the workspace's programs, as every git run of ours, and inside the session's
        // sandbox as well when it had one.
        const Confinement* box = box_ ? &*box_ : nullptr;
        // A harmless git run tries the sandbox first. Without it, a sandbox that does not start
        // would be reported as a failure of "git add".
        if (box) {
            std::vector<std::string> probe = {"--version"};
            if (auto r = co_await run_git(ctx_.workspace, std::move(probe), box); !r)
                co_return co_await commit_failed("skipped: the session's sandbox is not available: ", r.error());
        }
        // "-A" stages new, changed and deleted files alike; ignored files stay out.
        std::vector<std::string> add = {"add", "-A"};
        if (auto r = co_await run_git(ctx_.workspace, std::move(add), box); !r)
            co_return co_await commit_failed("git add failed: ", r.error());
        // With "--quiet" git prints nothing and answers through its exit code: 0 for no staged
        // difference, 1 for some.
        std::vector<std::string> diff = {"diff", "--cached", "--quiet"};
        auto staged = co_await run_git_status(ctx_.workspace, std::move(diff));
        if (!staged) co_return co_await commit_failed("git diff --cached failed: ", staged.error());
        // Only 0 stops here, and without an event. Any other answer goes on to the commit, which
        // reports its own failure if something is wrong.
        if (*staged == 0) co_return StepResult{false, "skipped: nothing staged"};
        std::vector<std::string> commit = {"commit", "-m", message};
        if (auto r = co_await run_git(ctx_.workspace, std::move(commit), box); !r)
            co_return co_await commit_failed("git commit failed: ", r.error());
        std::vector<std::string> rev_parse = {"rev-parse", "HEAD"};
        // The commit already exists at this point, so failing to read its id does not fail the
        // step: the id is left empty, the event carries it that way, and the pull request is
        // skipped later.
        auto head = co_await run_git_capture(ctx_.workspace, std::move(rev_parse));
        // rev-parse ends its output with a newline, which must not get into the refspec or the
        // event.
        std::string sha = head ? std::string(core::trim_unicode(*head)) : std::string{};
        committed_ = sha;
        model::SessionEvent ev = model::CommitCreated{ctx_.session_id, sha, message, model::now_rfc3339()};
        co_await emit(std::move(ev));
        co_return StepResult{true, fmt::format("committed {}", short_sha(sha))};
    }

    // m is only a view: each caller awaits this call in the same expression, which keeps the text
    // alive until the event has been sent.
    asio::awaitable<StepResult> pr_failed(std::string_view m) {
        model::SessionEvent ev = model::PrFailed{ctx_.session_id, std::string(m), model::now_rfc3339()};
        co_await emit(std::move(ev));
        co_return StepResult{false, std::string(m)};
    }

    // The repository to push to: for a sandboxed session the one recorded at its start (its agent could have
    // pointed origin, or the whole .git, elsewhere since), else the workspace's as it is now.
    asio::awaitable<core::Result<core::git::Repository>> push_target() {
        // The recorded repository wins whenever there is one. A sandboxed session without a record
        // is refused instead of falling back to what the workspace says now; only an unsandboxed
        // one reads the current settings.
        if (auto recorded = core::git::watched(ctx_.workspace)) co_return std::move(*recorded);
        if (box_) co_return core::fail("the session's repository was not recorded at its start");
        co_return co_await core::git::read_repository(ctx_.workspace);
    }

    // The checks come first, then the push, then gh. Each early end goes through pr_failed, so it
    // sends an event as well.
    asio::awaitable<StepResult> pr_step() {
        auto target = co_await push_target();
        if (!target) co_return co_await pr_failed(redact_secrets("skipped: " + target.error().full()));
        if (!target->present || target->push_urls.empty()) co_return co_await pr_failed("skipped: no origin remote");
        // Looked for before the push, so that no branch is published when the pull request could
        // not be opened afterwards.
        if (!core::find_executable("gh")) co_return co_await pr_failed("skipped: gh binary not available");
        // The branch is kept as a full ref name, and the prefix is cut off further down, so it has
        // to be there.
        if (!target->branch.starts_with("refs/heads/"))
            co_return co_await pr_failed("skipped: the session did not start on a branch");
        // The push runs here, where the user's credentials are: to the addresses and the branch recorded, our
        // commit by its id, never through a remote's name that the workspace's settings define. A remote that is a
        // folder on this machine receives without its own hooks: the agent may have made it.
        // An empty source would delete the branch there.
        if (committed_->empty()) co_return co_await pr_failed("skipped: the commit's id could not be read");
        // The form is "<commit id>:refs/heads/<branch>", so what is sent does not depend on the
        // branch checked out at this moment.
        const std::string refspec = fmt::format("{}:{}", *committed_, target->branch);
        // The addresses are served in order and the first failure ends the step; those before it
        // have already received the commit.
        for (const auto& url : target->push_urls) {
            // "--" keeps an address that begins with a dash from being read as an option.
            std::vector<std::string> push = {"push", core::git::receive_pack_argument({url}), "--", url, refspec};
            if (auto r = co_await run_git(ctx_.workspace, std::move(push)); !r) {
                const std::string m = redact_secrets("git push failed: " + r.error().full());
                co_return co_await pr_failed(m);
            }
        }
        const std::string title =
            render_template(opts_.pr_title_template ? std::string_view(*opts_.pr_title_template) : kDefaultPrTitleTemplate,
                            ctx_.session_id, ctx_.runtime_kind, ctx_.prompt);
        const std::string body =
            render_template(opts_.pr_body_template ? std::string_view(*opts_.pr_body_template) : kDefaultPrBodyTemplate,
                            ctx_.session_id, ctx_.runtime_kind, ctx_.prompt);
        // gh expects the short name: "refs/heads/feature/login" becomes "feature/login".
        const std::string branch = target->branch.substr(std::string_view("refs/heads/").size());
        // With "--head" given, gh neither pushes nor forks by itself; the push above has already
        // done that part.
        std::vector<std::string> args = {"pr", "create", "--title", title, "--body", body, "--fill-first",
                                         "--head", branch};
        // Read again here because gh runs git itself. The guard lives in this frame until gh has
        // ended.
        auto guard = co_await core::git::guard_for(ctx_.workspace);
        if (!guard) {
            const std::string m = redact_secrets("gh pr create failed: " + guard.error().full());
            co_return co_await pr_failed(m);
        }
        const core::git::Guard& settings = *guard;
        fs::path cwd = ctx_.workspace;
        const std::chrono::milliseconds limit = kGitTimeLimit;
        // No box is passed, as gh needs the user's sign-in. It is started through run_child
        // directly, since run_git_child runs only git.
        auto gh = co_await run_child(kGh, std::move(args), std::move(cwd), limit, 1024 * 1024, nullptr, &settings);
        if (!gh) {
            const std::string m = redact_secrets("gh spawn failed: " + gh.error().full());
            co_return co_await pr_failed(m);
        }
        // Both streams are searched together: the address of a new pull request and the notice
        // about an existing one need not arrive on the same stream.
        const std::string combined = core::utf8_lossy(gh->out) + "\n" + core::utf8_lossy(gh->err);
        // gh exits with an error when the branch already has a pull request, so its wording is
        // what tells that case from a real failure.
        const bool existed = combined.find("a pull request for branch") != std::string::npos ||
                             combined.find("already exists") != std::string::npos;
        // An existing pull request counts as success whatever the exit code, since the push has
        // already updated its branch.
        if ((!gh->timed_out && gh->status.success()) || existed) {
            // The address may be missing from the output; the message then reads "PR created" and
            // the event carries an empty address without a number.
            auto [url, number] = parse_pr_url(combined);
            std::string msg = "PR " + (url.empty() ? std::string("created") : url) + (existed ? " (already existed)" : "");
            model::SessionEvent ev = model::PrCreated{ctx_.session_id, url, number, model::now_rfc3339()};
            co_await emit(std::move(ev));
            co_return StepResult{true, std::move(msg)};
        }
        std::string m = "gh pr create failed: ";
        // The timeout gets a line of its own ahead of the output's tail, so that cutting the tail
        // cannot remove it.
        if (gh->timed_out) m += fmt::format("timed out after {}", limit_text(kGitTimeLimit)) + "\n";
        m += tail_of(combined, kGhTailBytes);
        const std::string redacted = redact_secrets(m);
        co_return co_await pr_failed(redacted);
    }

    EventOutlets out_;
    RunContext ctx_;
    model::PostSessionOptions opts_;
    // Set once in the constructor. Empty means that the session was not confined, which also
    // decides where push_target may look.
    std::optional<Confinement> box_;
    // Unset: no commit was made. An empty string: a commit was made but its id could not be read.
    std::optional<std::string> committed_;
};

}  // namespace

asio::awaitable<model::PostSessionSummary> run_hooks(EventOutlets out, RunContext ctx, model::PostSessionOptions opts) {
    // With nothing asked for, the summary is empty and no Run is created.
    if (!opts.auto_test && !opts.auto_commit && !opts.auto_pr) co_return model::PostSessionSummary{};
    // The object lives in this coroutine's frame, so this stays valid in go() and its steps across
    // every suspension.
    Run run(std::move(out), std::move(ctx), std::move(opts));
    co_return co_await run.go();
}

}  // namespace velmora::automation::post_session
