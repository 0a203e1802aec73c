// The session, Claude Code and workbench commands through the dispatcher: argument records read from the
// page's JSON, answers in their JSON form, errors in the form each command answers, and nothing of the
// arguments in the log.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/page_args.hpp"
#include "commands/dispatcher.hpp"
#include "core/process.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Runs commands by name through a Dispatcher the way a page would: argument text goes in as JSON,
// and an answer or an error text comes back to be compared. The fixture hands one runtime manager
// and one recording app to the dispatcher and keeps both for itself, so a test can start a session
// by command and then wait for its end on the manager. Many refused calls sit in tables that a
// loop sends one after another. Some tests also look on disk or in the captured log for effects
// that an answer does not show.
class Rows : public runtime::ManagerTest {
protected:
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    std::shared_ptr<runtime::RuntimeManager> manager = make();
    // Has to stay below `app` and `manager`: members are initialised in declaration order, and
    // context() reads both pointers while the dispatcher is being built.
    Dispatcher dispatcher{context()};

    // Sets the runtime and the app and leaves the rest of Context as it starts out; the `state not
    // managed` refusals further down depend on that.
    Context context() {
        Context c;
        c.runtime = manager;
        c.app = app;
        return c;
    }
    // Gives both kinds of command the same form: a synchronous one is invoked directly, for the
    // rest run() drives the work until its Answer is there. is_sync must be asked before the name
    // is moved.
    Answer call(std::string name, std::string args) {
        if (dispatcher.is_sync(name)) return dispatcher.invoke_sync(std::move(name), test_support::page_args(args));
        return run(dispatcher.invoke(std::move(name), test_support::page_args(args)));
    }
    // dump() adds the surrounding quotes and escapes what is inside, so callers paste the result
    // into JSON text without quotes of their own.
    static std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }
    std::string create(const std::string& prompt) {
        fs::create_directories(ws());
        auto a = call("runtime_create_session", R"({"args": {"runtime_kind": "shell", "workspace_path": )" +
                                                    quoted(ws()) + R"(, "prompt": )" + quoted(prompt) + "}}");
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void; a
        // refused start therefore goes on to answer an empty id.
        EXPECT_TRUE(a) << a.error();
        return a ? (*a)["id"].get<std::string>() : std::string();
    }
};

TEST_F(Rows, SessionAnswersAreTheViewsInTheirKeyOrder) {
    const std::string id = create("echo one");
    finished_events(*manager, id);
    auto got = call("runtime_get_session", R"({"args": {"session_id": )" + quoted(id) + "}}");
    ASSERT_TRUE(got) << got.error();
    // Keys are gathered in iteration order and compared as a list, so a key that is added, dropped
    // or moved fails the test. A plain nlohmann::json object iterates by sorted key, so the
    // answer's JSON type has to keep insertion order.
    std::vector<std::string> keys;
    for (auto& [k, v] : got->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "runtime_kind", "state", "workspace_path", "prompt", "started_at", "ended_at",
                        "exit_code", "project_id", "issue_id", "agent_id", "task_id", "cloud_sync_status", "log_path",
                        "retry_count", "max_retries", "parent_session_id", "tmux_session_name", "sandbox_profile",
                        "post_session", "memory_loaded", "project_memory_slug"}));
    EXPECT_EQ((*got)["state"], "completed");

    // Four ways to ask without a filter: no argument text, a null filter, an empty one, and one
    // whose field is null.
    for (std::string filter : {"", R"({"filter": null})", R"({"filter": {}})", R"({"filter": {"runtime_kind": null}})"}) {
        auto all = call("runtime_list_sessions", filter);
        ASSERT_TRUE(all) << all.error();
        ASSERT_EQ(all->size(), 1u) << filter;
    }
    // Kinds are matched with their case, and a filter that matches nothing answers an empty list,
    // not an error.
    auto none = call("runtime_list_sessions", R"({"filter": {"runtime_kind": "Shell"}})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto log = call("runtime_read_session_log", R"({"args": {"session_id": )" + quoted(id) + R"(, "limit": 1}})");
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ((*log)[0].begin().key(), "type");
    EXPECT_EQ((*log)[0].items().begin().value(), (*log)[0]["type"]);
}

TEST_F(Rows, ArgumentsTheReaderRefusesNeverReachTheManager) {
    // Well formed as a UUID, so in the cases that use it the refusal comes from the other field.
    const std::string id = "7d8a0c51-3f9e-4b1e-8c2a-5e6f7a8b9c0d";
    struct Case {
        std::string name;
        std::string args;
        std::string starts;
    };
    // Covers missing keys, wrong types and unfit numbers, such as a `limit` of -1 or an `offset`
    // of 2.5. A null `from_ref` is refused, although leaving the key out is accepted in the git
    // test below, so null and absent differ for that field.
    const std::vector<Case> cases = {
        {"runtime_create_session", R"({"args": {"runtime_kind": "shell", "workspace_path": "/w"}})",
         "invalid args `args` for command `runtime_create_session`: "},
        {"runtime_create_session", R"({"args": {"runtime_kind": "shell", "workspace_path": "/w", "prompt": 5}})",
         "invalid args `args` for command `runtime_create_session`: "},
        {"runtime_read_session_log", R"({"args": {"session_id": ")" + id + R"(", "limit": -1}})",
         "invalid args `args` for command `runtime_read_session_log`: "},
        {"runtime_read_session_log", R"({"args": {"session_id": ")" + id + R"(", "offset": 2.5}})",
         "invalid args `args` for command `runtime_read_session_log`: "},
        {"runtime_stop_session", R"({"args": {"session_id": 5}})", "invalid args `args` for command `runtime_stop_session`: "},
        {"runtime_retry_session", R"({})",
         "invalid args `args` for command `runtime_retry_session`: command runtime_retry_session missing required key args"},
        {"run_skill", R"({"payload": {"skill": "s"}})", "invalid args `payload` for command `run_skill`: "},
        {"report_bridge_event",
         R"({"envelope": {"version": 1, "source": "p", "topic": "t", "action": "a", "payload": null}})",
         "invalid args `envelope` for command `report_bridge_event`: "},
        {"notify_frontend", R"({"event": "x"})",
         "invalid args `payload` for command `notify_frontend`: command notify_frontend missing required key payload"},
        {"claude_permissions_save", R"({})",
         "invalid args `permissions` for command `claude_permissions_save`: command claude_permissions_save missing "
         "required key permissions"},
        {"claude_permissions_save", R"({"permissions": {"allow": ["a", 1]}})",
         "invalid args `permissions` for command `claude_permissions_save`: "},
        {"git_add_worktree", R"({"args": {"workspace_path": "/r", "name": "w", "from_ref": null}})",
         "invalid args `args` for command `git_add_worktree`: "},
        {"git_delete_branch", R"({"args": {"workspace_path": "/r", "name": "b", "force": "true"}})",
         "invalid args `args` for command `git_delete_branch`: "},
        {"fs_delete_entry", R"({"args": {"path": "/tmp/x"}})", "invalid args `args` for command `fs_delete_entry`: "},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, c.args);
        ASSERT_FALSE(a) << c.name << " " << c.args;
        EXPECT_TRUE(a.error().starts_with(c.starts)) << a.error();
    }
    // Asks the manager directly: the refused starts must not have left a session behind.
    EXPECT_TRUE(run(manager->list_sessions(std::nullopt)).empty());
    EXPECT_FALSE(fs::exists(home.path() / ".claude"));
}

TEST_F(Rows, ErrorsComeInTheFormEachCommandAnswers) {
    const std::string unknown = "7d8a0c51-3f9e-4b1e-8c2a-5e6f7a8b9c0d";
    struct Case {
        std::string name;
        std::string args;
        std::string error;
    };
    // These arguments can be read, so the error comes from the command itself and is compared in
    // full. The same unknown id has two answers: `not found` where the stored session is wanted,
    // `is not running` where a live one is needed, as for stop and input.
    const std::vector<Case> cases = {
        {"runtime_retry_session", R"({"args": {"session_id": "x"}})", "invalid session_id: must be a UUID"},
        {"runtime_resume_session", R"({"args": {"session_id": ")" + unknown + R"(", "prompt_override": null}})",
         "session " + unknown + " not found"},
        {"runtime_get_session", R"({"args": {"session_id": ")" + unknown + R"("}})", "session " + unknown + " not found"},
        {"runtime_stop_session", R"({"args": {"session_id": ")" + unknown + R"("}})",
         "session " + unknown + " is not running"},
        {"runtime_send_input", R"({"args": {"session_id": ")" + unknown + R"(", "text": "x"}})",
         "session " + unknown + " is not running"},
        {"runtime_resolve_approval",
         R"({"args": {"session_id": ")" + unknown + R"(", "request_id": "r", "option_id": "y"}})",
         "approval request_id r not found or already resolved"},
        {"runtime_create_session", R"({"args": {"runtime_kind": "none", "workspace_path": "/w", "prompt": "x"}})",
         "runtime kind none not registered"},
        {"notify_frontend", R"({"event": "a b", "payload": 1})",
         "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, c.args);
        ASSERT_FALSE(a) << c.name;
        EXPECT_EQ(a.error(), c.error) << c.name;
    }
    // An unknown session has an empty log here, not an error; the dump tells an empty list from
    // null.
    auto empty = call("runtime_read_session_log", R"({"args": {"session_id": ")" + unknown + R"("}})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
    auto ok = call("report_bridge_event", R"({"envelope": {"version": 1, "source": "p", "topic": "task", "action": "a",
                                              "timestamp": 5, "payload": {}}})");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->is_null());
}

TEST_F(Rows, NoArgumentReachesTheLog) {
    test_support::LogCapture log;
    // One marker text goes into each call below, as a prompt, an environment value, a runtime
    // kind, a permission rule and so on, so a single search covers them all.
    const std::string secret = "sk-live-0123456789abcdef";
    fs::create_directories(ws());
    // In the prompt the marker stands behind `#`, which the shell takes as a comment, so the
    // session runs normally and a real start is covered.
    auto started = call("runtime_create_session", R"({"args": {"runtime_kind": "shell", "workspace_path": )" +
                                                     quoted(ws()) + R"(, "prompt": "echo ok # )" + secret +
                                                     R"(", "env": {"TOKEN": ")" + secret + R"("}}})");
    ASSERT_TRUE(started) << started.error();
    // Waits for the end, so that lines logged while the session runs and finishes are searched
    // too.
    finished_events(*manager, (*started)["id"].get<std::string>());
    (void)call("runtime_create_session", R"({"args": {"runtime_kind": ")" + secret + R"(", "workspace_path": "/w",
                                              "prompt": "x"}})");
    (void)call("report_bridge_event", R"({"envelope": {"version": 1, "source": "p", "topic": "notification",
                                            "action": "a", "timestamp": 5, "payload": {"body": ")" + secret + R"("}}})");
    (void)call("claude_permissions_save", R"({"permissions": {"allow": [")" + secret + R"("]}})");
    (void)call("runtime_send_input", R"({"args": {"session_id": "bad", "text": ")" + secret + R"("}})");
    (void)call("run_skill", R"({"payload": {"skill": 1, "params": ")" + secret + R"("}})");
    // An empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& l : log.lines()) EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
}

// A planted settings file (a FIFO, say) must not hold the main thread: both run as tasks.
TEST_F(Rows, ClaudePermissionsRunOffTheCallingThread) {
    ASSERT_FALSE(dispatcher.is_sync("claude_permissions_get"));
    ASSERT_FALSE(dispatcher.is_sync("claude_permissions_save"));
    // The raw string needs its own delimiter, because the rule text contains `)"`, which would end
    // a plain one.
    auto saved = call("claude_permissions_save", R"x({"permissions": {"deny": ["Bash(rm:*)"], "other": 1}})x");
    ASSERT_TRUE(saved) << saved.error();
    auto got = call("claude_permissions_get", "");
    ASSERT_TRUE(got);
    // The answer holds the three lists in a fixed order, empty where nothing was saved, and leaves
    // `other` out.
    EXPECT_EQ(got->dump(), R"x({"allow":[],"deny":["Bash(rm:*)"],"ask":[]})x");
    test_support::write_text(home.path() / ".claude" / "settings.json", "nope");
    auto refused = call("claude_permissions_get", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (home.path() / ".claude" / "settings.json").string() +
                                   " is not valid JSON — refusing to overwrite an existing config; fix or remove it by "
                                   "hand and retry");
}

TEST_F(Rows, GitCommandsRunTheRealGit) {
    const fs::path repo = home.path() / "repo";
    fs::create_directories(repo);
    // Sets up the repository with git itself, outside the dispatcher. A failed ASSERT in here
    // leaves the lambda only.
    auto git = [&](std::vector<std::string> args) {
        core::Command cmd("git");
        cmd.args({"-C", repo.string()}).args(args);
        auto r = run(core::run_capture(rt.executor(), std::move(cmd), core::CaptureOptions{}));
        ASSERT_TRUE(r && r->status.success()) << args.front();
    };
    // `-b main` fixes the branch name, which would otherwise depend on git's configuration; the
    // status check expects `main`.
    git({"init", "-q", "-b", "main"});
    // The identity is given on the command line because git needs one to commit. The empty commit
    // is what the new branch and the worktree start from.
    git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "first"});
    // Both objects are left open, so each call either closes them with `}}` or first adds fields
    // of its own.
    const std::string ws_arg = R"({"args": {"workspace_path": )" + quoted(repo.string());

    auto status = call("git_repo_status", ws_arg + "}}");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["current_branch"], "main");
    ASSERT_TRUE(call("git_checkout", ws_arg + R"(, "name": "feature", "create": true}})"));
    auto branches = call("git_list_branches", ws_arg + "}}");
    ASSERT_TRUE(branches) << branches.error();
    std::vector<std::string> names;
    for (auto& b : *branches) names.push_back(b["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "feature"), names.end());
    auto wt = call("git_add_worktree", ws_arg + R"(, "name": "wt-one"}})");
    ASSERT_TRUE(wt) << wt.error();
    auto wts = call("git_list_worktrees", ws_arg + "}}");
    ASSERT_TRUE(wts);
    // Git counts the main checkout as a worktree, so one added makes two.
    EXPECT_EQ(wts->size(), 2u);
    ASSERT_TRUE(call("git_remove_worktree", ws_arg + R"(, "path": )" + quoted((*wt)["path"]) + R"(, "force": true}})"));

    auto bad = call("git_checkout", ws_arg + R"(, "name": "no-such-branch"}})");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
    auto relative = call("git_repo_status", R"({"args": {"workspace_path": "rel"}})");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "workspace_path must be an absolute path");
    // The repository has no remote, and the command must still succeed with a list.
    auto prs = call("git_list_prs", ws_arg + "}}");
    ASSERT_TRUE(prs);
    EXPECT_TRUE(prs->is_array());
}

TEST_F(Rows, FilesAndTheLayoutThroughTheirCommands) {
    const fs::path dir = home.path() / "files";
    fs::create_directories(dir);
    const std::string file = (dir / "a.txt").string();
    ASSERT_TRUE(call("fs_write_file", R"({"args": {"path": )" + quoted(file) + R"(, "content": "hello"}})"));
    auto text = call("fs_read_file", R"({"args": {"path": )" + quoted(file) + "}}");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello");
    auto listing = call("fs_read_dir", R"({"args": {"path": )" + quoted(dir.string()) + R"(, "extra": 1}})");
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->size(), 1u);

    // This test has saved no layout, yet loading answers an object, and saving that object
    // unchanged must be accepted.
    auto layout = call("terminal_workbench_load", "");
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_TRUE(layout->is_object());
    ASSERT_TRUE(call("terminal_workbench_save", R"({"workbench": )" + layout->dump() + "}"));
    EXPECT_TRUE(fs::exists(base / "terminal-workbench.json"));
    auto picked = call("terminal_pick_directory", "");
    ASSERT_TRUE(picked);
    EXPECT_TRUE(picked->is_null());
    // Takes `repoPath` at the top level, without the `args` object of the file commands. A folder
    // without a policy file answers null.
    auto policy = call("ai_policy_get", R"({"repoPath": )" + quoted(dir.string()) + "}");
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_TRUE(policy->is_null());

    // Without the shared values these commands need, they answer the refusal and can be repeated later.
    auto pty = call("pty_kill", R"({"args": {"pty_id": "p"}})");
    ASSERT_FALSE(pty);
    EXPECT_TRUE(pty.error().starts_with("state not managed for field `manager` on command `pty_kill`")) << pty.error();
    auto tabs = call("terminal_register_tab", R"({"args": {}})");
    ASSERT_FALSE(tabs);
    EXPECT_TRUE(tabs.error().starts_with("state not managed for field `registry`")) << tabs.error();
    auto cloud = call("terminal_list_workspaces", "");
    ASSERT_FALSE(cloud);
    EXPECT_TRUE(cloud.error().starts_with("state not managed for field `state`")) << cloud.error();
}

// The layout command answers the whole error chain, so the JSON reader's line and column reach the page;
// the policy commands answer the outermost line alone.
TEST_F(Rows, FileErrorsInTheFormEachCommandAnswers) {
    const fs::path repo = home.path() / "repo";
    // A file where a folder is expected, so that making `.tolvek` below it fails.
    const fs::path not_a_folder = home.path() / "plain-file";
    test_support::write_text(not_a_folder, "x");
    const std::string broken = "{\n  \"version\": 1,\n  \"windows\": [,]\n}";
    struct Case {
        std::string command, args;
        fs::path plant;        // written with `broken`, or made a folder when `folder`
        bool folder;
        std::string expected;  // the whole answer, or its start when `then` is given
        std::string then = {};  // a text the rest of the answer holds
    };
    const fs::path layout = base / "terminal-workbench.json";
    const fs::path hook = base / "hook-policy.json";
    const fs::path ai = repo / ".tolvek" / "ai-policy.json";
    // The load case checks a start and a later text, because the name after `.corrupt-` is not
    // known beforehand. The hook policy path is used twice, first as a broken file for the read,
    // then as a folder that makes the save fail. The last case plants nothing, as `plain-file`
    // already stands in the way.
    const std::vector<Case> cases = {
        {"terminal_workbench_load", "", layout, false,
         "the layout could not be read and was set aside as " + layout.string() + ".corrupt-",
         ": parsing " + layout.string() + ": expected value at line 3 column "},
        {"hook_policy_get", "", hook, false, "parsing " + hook.string()},
        {"hook_policy_save", R"({"config": {}})", hook, true, "writing " + hook.string()},
        {"ai_policy_get", R"({"repoPath": )" + quoted(repo.string()) + "}", ai, false, "parsing " + ai.string()},
        {"ai_policy_save", R"({"repoPath": )" + quoted(not_a_folder.string()) + R"(, "config": {}})", {}, false,
         "creating " + (not_a_folder / ".tolvek").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Clears what an earlier case left: the broken hook-policy.json would keep
        // create_directories from making a folder of the same name.
        if (!c.plant.empty()) fs::remove_all(c.plant);
        if (c.folder)
            fs::create_directories(c.plant);
        else if (!c.plant.empty())
            test_support::write_text(c.plant, broken);
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r);
        // Full equality shows that no inner reason follows the outermost line; comparing the start
        // would let one through.
        if (c.then.empty()) {
            EXPECT_EQ(r.error(), c.expected);
        } else {
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
            EXPECT_NE(r.error().find(c.then), std::string::npos) << r.error();
        }
    }
}

}  // namespace
}  // namespace velmora::commands
