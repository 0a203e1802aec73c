// The command table as a whole: its 86 names, the refusals of the boundary and the shared values.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands_fixture.hpp"
#include "core/async_runtime.hpp"
#include "policy/registry.hpp"
#include "support/page_args.hpp"
#include "workbench/pty.hpp"

namespace velmora::commands {
namespace {

// Each command with the page key it requires (empty: none) and a value of the wrong type for it.
struct Listed {
    const char* name;
    // An empty string and not null, so the tests can check *r.key directly. Where a command needs
    // several keys, this is the one whose absence is reported when none is given.
    const char* key;
    const char* wrong;  // the argument object with a value of the wrong type
};

// The order matters: it is compared with the order of the dispatcher's table. Where a command
// takes more than one argument, the wrong object gives the others acceptable values, so the
// refusal can only concern the key under test. Two rows, runtime_list_sessions and
// set_default_ide, have a wrong value but no required key, because their argument may be left out.
const Listed kRows[] = {
    {"scan_runtimes", "", ""},
    {"get_auth_status", "", ""},
    {"set_session_token", "args", R"({"args":"tok"})"},
    {"clear_session_token", "", ""},
    {"get_session_status", "", ""},
    {"forget_runtime", "args", R"({"args":5})"},
    {"rescan_runtimes", "", ""},
    {"set_server_url", "serverUrl", R"({"serverUrl":1})"},
    {"start_daemon", "", ""},
    {"stop_daemon", "", ""},
    {"get_daemon_status", "", ""},
    {"get_desktop_bootstrap", "", ""},
    {"get_supervisor_preferences", "", ""},
    {"update_supervisor_preferences", "preferences", R"({"preferences":[1]})"},
    {"check_for_updates", "", ""},
    {"install_update", "", ""},
    {"focus_main_window", "", ""},
    {"show_online_window", "", ""},
    {"show_supervisor_window", "", ""},
    {"open_terminal_window", "", ""},
    {"notify_frontend", "event", R"({"event":1,"payload":null})"},
    {"report_bridge_event", "envelope", R"({"envelope":"x"})"},
    {"runtime_list", "", ""},
    {"runtime_create_session", "args", R"({"args":"x"})"},
    {"run_skill", "payload", R"({"payload":"x"})"},
    {"ext_bridge_status", "", ""},
    {"runtime_stop_session", "args", R"({"args":"x"})"},
    {"runtime_send_input", "args", R"({"args":"x"})"},
    {"runtime_resolve_approval", "args", R"({"args":"x"})"},
    {"runtime_resolve_elicitation", "args", R"({"args":"x"})"},
    {"runtime_list_sessions", "", R"({"filter":"x"})"},
    {"runtime_get_session", "args", R"({"args":"x"})"},
    {"runtime_read_session_log", "args", R"({"args":"x"})"},
    {"terminal_list_workspaces", "", ""},
    {"terminal_bind_local_path", "args", R"({"args":"x"})"},
    {"terminal_workbench_load", "", ""},
    {"set_notification_preferences", "tier2Minutes", R"({"tier2Minutes":"x"})"},
    {"ide_detect", "", ""},
    {"ide_open", "ideId", R"({"ideId":1,"path":"/tmp"})"},
    {"set_default_ide", "", R"({"ideId":1})"},
    {"get_default_ide", "", ""},
    {"terminal_workbench_save", "workbench", R"({"workbench":"x"})"},
    {"terminal_pick_directory", "", ""},
    {"terminal_register_tab", "args", R"({"args":"x"})"},
    {"terminal_unregister_tab", "args", R"({"args":"x"})"},
    {"runtime_save_custom_runtime", "config", R"({"config":"x"})"},
    {"runtime_delete_custom_runtime", "args", R"({"args":"x"})"},
    {"runtime_list_custom_runtimes", "", ""},
    {"runtime_resume_session", "args", R"({"args":"x"})"},
    {"runtime_retry_session", "args", R"({"args":"x"})"},
    {"runtime_set_concurrency", "args", R"({"args":"x"})"},
    {"runtime_suggest_model", "args", R"({"args":"x"})"},
    {"runtime_get_notepad", "args", R"({"args":"x"})"},
    {"runtime_save_notepad_manual_note", "args", R"({"args":"x"})"},
    {"runtime_list_learned_skills", "args", R"({"args":"x"})"},
    {"runtime_get_project_memory", "args", R"({"args":"x"})"},
    {"runtime_attach_terminal", "sessionId", R"({"sessionId":1})"},
    {"git_repo_status", "args", R"({"args":"x"})"},
    {"git_file_statuses", "args", R"({"args":"x"})"},
    {"git_list_branches", "args", R"({"args":"x"})"},
    {"git_checkout", "args", R"({"args":"x"})"},
    {"git_delete_branch", "args", R"({"args":"x"})"},
    {"git_list_worktrees", "args", R"({"args":"x"})"},
    {"git_add_worktree", "args", R"({"args":"x"})"},
    {"git_remove_worktree", "args", R"({"args":"x"})"},
    {"git_list_prs", "args", R"({"args":"x"})"},
    {"install_claude_hooks", "", ""},
    {"uninstall_claude_hooks", "", ""},
    {"claude_permissions_get", "", ""},
    {"claude_permissions_save", "permissions", R"({"permissions":"x"})"},
    {"hook_policy_get", "", ""},
    {"hook_policy_save", "config", R"({"config":"x"})"},
    {"ai_policy_get", "repoPath", R"({"repoPath":1})"},
    {"ai_policy_save", "repoPath", R"({"repoPath":1,"config":{}})"},
    {"list_project_memory", "projectId", R"({"projectId":1})"},
    {"pty_spawn", "args", R"({"args":"x"})"},
    {"pty_write", "args", R"({"args":"x"})"},
    {"pty_resize", "args", R"({"args":"x"})"},
    {"pty_kill", "args", R"({"args":"x"})"},
    {"fs_read_dir", "args", R"({"args":"x"})"},
    {"fs_read_file", "args", R"({"args":"x"})"},
    {"fs_write_file", "args", R"({"args":"x"})"},
    {"fs_create_entry", "args", R"({"args":"x"})"},
    {"fs_rename_entry", "args", R"({"args":"x"})"},
    {"fs_delete_entry", "args", R"({"args":"x"})"},
    {"fs_reveal_in_finder", "args", R"({"args":"x"})"},
};

// The permission commands read a file an agent can replace: they run as tasks, off the main thread.
const std::set<std::string> kSync = {"ide_detect"};

// Nothing is handed to manage() at the start, so a command that needs shared state has to refuse.
// The runtime is declared before the dispatcher and is therefore destroyed after it.
struct TableFixture : ::testing::Test {
    core::Runtime rt{2};
    Dispatcher dispatcher;  // no shared values: only the argument checks can answer

    // Synchronous commands answer straight from invoke_sync, while the others give a task that
    // block_on runs to its end. Asking is_sync first lets the tests walk the whole list with one
    // helper.
    Answer call(const std::string& name, const std::string& args) {
        if (dispatcher.is_sync(name)) return dispatcher.invoke_sync(name, test_support::page_args(args));
        return core::block_on(rt, dispatcher.invoke(name, test_support::page_args(args)));
    }
};

TEST_F(TableFixture, HoldsTheEightySixNamesInRegistrationOrder) {
    std::vector<std::string_view> expected;
    for (const auto& r : kRows) expected.push_back(r.name);
    // Comparing whole vectors catches a missing, an extra and a misplaced name alike, so a new
    // command needs its row in kRows at the matching position.
    EXPECT_EQ(dispatcher.table().names(), expected);
    for (const auto& e : dispatcher.table().entries()) {
        // Holds in both directions: a command that becomes synchronous has to be added to kSync,
        // and one that stops being so has to be removed. The name is turned into a string because
        // the set holds strings.
        EXPECT_EQ(e.sync, kSync.count(std::string(e.name)) == 1) << e.name;
        // Every row runs something: none answers that it is not built.
        EXPECT_TRUE(e.sync ? bool(e.sync_body) : bool(e.body)) << e.name;
    }
}

// A repeated name or a row without a body is a mistake in the table, caught when it is built.
TEST(CommandTableRows, ARepeatedNameOrAMissingBodyIsRefused) {
    // These bodies are never run. They only have to be non-empty, so that a refusal comes from the
    // rows and not from a missing body.
    AsyncBody body = [](const Call&) -> boost::asio::awaitable<Answer> { co_return nlohmann::ordered_json(nullptr); };
    SyncBody sync = [](const Call&) -> Answer { return nlohmann::ordered_json(nullptr); };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        const char* error;  // empty: built
    };
    // The repeated name is neither next to its twin nor of the same kind, since the first is
    // asynchronous and the last synchronous. A check of neighbours, or of each kind on its own,
    // would miss it. A missing body is tried for both kinds because they are separate types.
    const Case cases[] = {
        {"distinct", {{"a_command", body}, {"b_command", sync}}, ""},
        {"repeated", {{"a_command", body}, {"b_command", body}, {"a_command", sync}}, "command a_command registered twice"},
        {"no body", {{"a_command", AsyncBody{}}}, "command a_command has no body"},
        {"no sync body", {{"a_command", SyncBody{}}}, "command a_command has no body"},
    };
    for (const auto& c : cases) {
        try {
            // The constructor does the checking and reports by throwing. If a bad table is built,
            // the comparison with the empty string fails; if a good one throws, its message
            // differs from the empty string in the handler. Either way a wrong outcome is noticed,
            // and an exception of another type leaves the test as a failure.
            CommandTable t(c.rows);
            EXPECT_STREQ(c.error, "") << c.what;
            EXPECT_EQ(t.names().size(), c.rows.size()) << c.what;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
}

TEST_F(TableFixture, NamesMatchExactly) {
    for (const auto& r : kRows) {
        std::string upper = r.name;
        // toupper is undefined for negative values other than EOF, and plain char may be signed,
        // hence the step through unsigned char.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // For git_checkout these are "GIT_CHECKOUT", "git_checkout " and " git_checkout". A lookup
        // that ignored case or trimmed spaces would find the command and break the expectation.
        for (const std::string& name : {upper, std::string(r.name) + " ", " " + std::string(r.name)}) {
            auto a = core::block_on(rt, dispatcher.invoke(name, test_support::page_args("{}")));
            ASSERT_FALSE(a) << name;
            // The name is echoed exactly as it was sent, added spaces included.
            EXPECT_EQ(a.error(), "Command " + name + " not found");
        }
    }
    // Names that are not in the table, and the empty name, which gets the same text with nothing
    // between the two spaces: "Command  not found".
    for (const char* absent : {"runtime_list_threads", "get_local_daemon_id", "runtime_read_thread",
                               "runtime_send_turn", "runtime_supports_app_server", ""}) {
        auto a = core::block_on(rt, dispatcher.invoke(absent, test_support::page_args("{}")));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), std::string("Command ") + absent + " not found");
    }
}

// Without shared values a command either refuses its missing argument, refuses the missing state, or is
// not built yet; never anything else, and never a success that would mean it ran on nothing.
TEST_F(TableFixture, MissingKeysAndWrongTypesAreRefusedBeforeTheBodyRuns) {
    for (const auto& r : kRows) {
        const std::string name = r.name;
        // Rows without a required key are called as well, but their answer is not checked here:
        // some can succeed without shared values, as ide_detect does.
        auto a = call(name, "{}");
        const std::string pending = name + " is not available yet";
        if (*r.key) {
            ASSERT_FALSE(a) << name;
            // For set_server_url this reads "invalid args `serverUrl` for command
            // `set_server_url`: command set_server_url missing required key serverUrl".
            const std::string missing = "invalid args `" + std::string(r.key) + "` for command `" + name +
                                        "`: command " + name + " missing required key " + r.key;
            // A command may look up its shared state before its arguments. Then the state refusal
            // comes first and hides the argument text, so it is accepted here; PlacedTable closes
            // that gap.
            if (a.error() != pending && a.error().rfind("state not managed", 0) != 0) {
                EXPECT_EQ(a.error(), missing) << name;
            }
        }
        if (*r.wrong) {
            auto w = call(name, r.wrong);
            ASSERT_FALSE(w) << name;
            // continue skips only the text check; the call has already been shown to fail.
            if (w.error() == pending || w.error().rfind("state not managed", 0) == 0) continue;
            // The two rows without a required key still name an argument in their error, so that
            // name is supplied here. A further optional argument with a wrong value in kRows needs
            // its own case in this expression and in the same one in PlacedTable.
            const std::string key = *r.key ? r.key : (name == "runtime_list_sessions" ? "filter" : "ideId");
            // Only the start is fixed. The description of the value found and the type expected,
            // after "invalid type: ", is left open.
            const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: invalid type: ";
            EXPECT_EQ(w.error().rfind(prefix, 0), 0u) << name << ": " << w.error();
        }
    }
}

// With every shared value placed, no argument refusal is hidden behind a missing state.
class PlacedTable : public CommandsTest {};

TEST_F(PlacedTable, MissingKeysAndWrongTypesAreRefusedWithTheBoundaryTexts) {
    // Window port whose four calls report success and do nothing, so commands that need windows
    // have their state without opening any.
    struct Windows final : WindowPort {
        boost::asio::awaitable<core::Result<void>> focus_main() override { co_return core::Result<void>{}; }
        boost::asio::awaitable<core::Result<void>> show_online() override { co_return core::Result<void>{}; }
        boost::asio::awaitable<core::Result<void>> show_supervisor() override { co_return core::Result<void>{}; }
        boost::asio::awaitable<core::Result<void>> open_terminal() override { co_return core::Result<void>{}; }
    };
    ctx.windows = std::make_shared<Windows>();
    ctx.pty = workbench::PtyManager::create();
    ctx.workbench = std::make_shared<policy::WorkbenchRegistry>();
    // The values above have to be in ctx before restart(), so that the commands called below find
    // them.
    restart();
    for (const auto& r : kRows) {
        const std::string name = r.name;
        const std::string pending = name + " is not available yet";
        // Rows without a required key are not called with an empty object here. With the shared
        // values in place such a call would pass the argument check and really run, for example
        // start_daemon or install_update.
        if (*r.key) {
            auto a = call(name, "{}");
            ASSERT_FALSE(a) << name;
            // Unlike in the TableFixture loop, "state not managed" is no longer excused: a command
            // that still lacks a shared value fails this comparison. A new kind of shared value
            // used by a command in kRows therefore has to be placed above or in the base fixture.
            if (a.error() != pending) {
                EXPECT_EQ(a.error(), "invalid args `" + std::string(r.key) + "` for command `" + name + "`: command " +
                                         name + " missing required key " + r.key);
            }
        }
        if (*r.wrong) {
            auto w = call(name, r.wrong);
            // Also ensures that there is an error to read in the lines below.
            ASSERT_FALSE(w) << name;
            if (w.error() == pending) continue;
            const std::string key = *r.key ? r.key : (name == "runtime_list_sessions" ? "filter" : "ideId");
            const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: invalid type: ";
            EXPECT_EQ(w.error().rfind(prefix, 0), 0u) << name << ": " << w.error();
        }
    }
}

TEST_F(TableFixture, AStateNotYetPlacedIsRefusedAndTheCallCanBeRepeated) {
    // The dispatcher is still empty at this point, so the refusal has to name the field and the
    // command. Only the start of the text is compared.
    auto a = core::block_on(rt, dispatcher.invoke("get_auth_status", test_support::page_args("{}")));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().rfind("state not managed for field `state` on command `get_auth_status`", 0), 0u) << a.error();
    Context ctx;
    // Only the config, the auth session and the client are filled in, and that is enough for
    // get_auth_status. The other members of the context stay at their defaults.
    ctx.config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>();
    ctx.auth = shell::session::new_shared_auth_session();
    // The client is given the same config and session objects as the context, so both work on one
    // state. No proxy is set.
    auto api = cloud::ApiClient::create_with(ctx.config, ctx.auth, shell::ProxyMode::None, std::nullopt);
    // Creation can fail, and the result is dereferenced on the next line, so the test has to stop
    // here in that case.
    ASSERT_TRUE(api);
    ctx.api = *api;
    // Goes to the same dispatcher that refused a moment ago: the earlier refusal must not be
    // remembered. ctx is moved from and not used again.
    dispatcher.manage(std::move(ctx));
    // Passes a default-constructed value where the first call passed an empty object. The command
    // requires no key, so this must be accepted too.
    auto b = core::block_on(rt, dispatcher.invoke("get_auth_status", core::json::Value()));
    ASSERT_TRUE(b) << b.error();
    // The session was just created and nobody has signed in, so a success with false is the right
    // answer, as opposed to an error.
    EXPECT_EQ((*b)["authenticated"], false);
}

}  // namespace
}  // namespace velmora::commands
