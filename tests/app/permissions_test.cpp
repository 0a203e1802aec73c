// The origin patterns and the decisions of the page permission table.
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/permissions.hpp"
#include "shell/config.hpp"
#include "support/scoped_env.hpp"

namespace velmora::app {
namespace {

TEST(UrlPattern, MatchesSchemeHostPortAndPath) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {"http://localhost:*", "http://localhost/", true},
        {"http://localhost:*", "http://localhost:5173/app/index.html?x=1#top", true},
        {"http://localhost:*", "http://LOCALHOST:80", true},
        {"http://localhost:*", "https://localhost:5173/", false},
        {"http://localhost:*", "http://localhost.evil.com:5173/", false},
        {"http://192.168.*:*", "http://192.168.1.20:5173/", true},
        {"http://192.168.*:*", "https://192.168.1.20:5173/", false},
        {"http://172.*:*", "http://172.200.1.1:8080/", true},
        {"http://10.*:*", "http://100.1.1.1/", false},
        {"http://10.*:*/*", "http://10.0.0.7:3000/deep/path", true},
        // The private ranges are ranges of IPv4 literals, never globs over names.
        {"http://10.*:*", "http://10.attacker.example/", false},
        {"http://10.*:*", "http://10.0.0.7.attacker.example/", false},
        {"http://192.168.*:*", "http://192.168.evil.example/", false},
        {"http://192.168.*:*", "http://192.1680.1.1/", false},
        {"http://172.*:*", "http://172.example.org/", false},
        {"http://172.*:*", "http://172.16.0.1/", true},
        {"http://10.*:*", "http://[::ffff:10.0.0.7]/", false},
        {"http://127.0.0.1:*", "http://127.0.0.1.attacker.example/", false},
        {"https://app.velmora.dev", "https://app.velmora.dev/dashboard", true},
        {"https://app.velmora.dev", "https://app.velmora.dev:443/", true},
        {"https://app.velmora.dev", "https://app.velmora.dev:8443/", false},
        {"https://app.velmora.dev", "https://evil.app.velmora.dev/", false},
        {"https://app.velmora.dev", "https://app.velmora.dev.evil.com/", false},
        {"https://app.velmora.dev/*", "https://app.velmora.dev/x?y#z", true},
        {"https://app.velmora.dev", "https://user@app.velmora.dev/", true},
        {"http://127.0.0.1:*", "http://127.0.0.1:9/", true},
        {"http://127.0.0.1:*", "not a url", false},
        {"http://127.0.0.1:*", "velmora-app://localhost/index.html", false},
    };
    for (const auto& c : cases) {
        auto p = UrlPattern::compile(c.pattern);
        // Stops the test here, since the next line dereferences the pattern.
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.url), c.matches) << c.pattern << " ~ " << c.url;
    }
}

TEST(UrlPattern, RefusesMalformedPatterns) {
    // A wildcard host is accepted only as leading IPv4 octets followed by "*". So a star before a
    // name, a star between octets, an octet above 255 and a bare star are all refused, as are a
    // missing scheme or host, an empty or non-numeric port and a user name.
    for (const char* bad : {"localhost", "://host", "http://", "http://host:", "http://host:8x", "http://u@host",
                            "http://*.example:*", "http://10.*.1:*", "http://300.*:*", "http://*:*"}) {
        EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
    }
    // Window labels are exact names, so a glob among them fails the whole build instead of being
    // ignored.
    EXPECT_FALSE(PermissionTable::build({"main", "win*"}, {}, {}));
    // One malformed origin pattern is enough to leave the program without a table.
    EXPECT_FALSE(PermissionTable::build({"main"}, {"nonsense"}, {}));
}

// An operation passes only if the operation, the window and the origin all suit.
// refuse_operation() returns the refusal text, so an empty result means allowed.
TEST(PermissionTable, DecidesByOperationWindowAndOrigin) {
    auto table = PermissionTable::standard();
    ASSERT_TRUE(table);
    // Kept as named locals because the rows below point at them; a temporary would be gone before
    // the loop reads it.
    const auto embedded = page_origin(asset_url("terminal/index.html"));
    const auto dashboard = page_origin("https://app.velmora.dev/home");
    const auto elsewhere = page_origin("https://dashboard.example.com/home");
    const auto lan = page_origin("http://192.168.1.20:5173/");
    // The same host and port as the line above, but over https: the private ranges are granted for
    // plain http only.
    const auto lan_tls = page_origin("https://192.168.1.20:5173/");
    struct Case {
        const char* op;
        const char* window;
        const PageOrigin* origin;
        bool allowed;
    };
    // The refused rows with the embedded page show that even the program's own page gets only the
    // listed operations. event:listen is allowed for the dashboard and refused for elsewhere in
    // the same window, so there the origin alone decides.
    const Case cases[] = {
        {"window:set_focus", "terminal", &embedded, true},
        {"window:close", "main", &dashboard, true},
        {"window:hide", "main", &dashboard, true},
        {"event:listen", "main", &dashboard, true},
        {"notification:request_permission", "main", &dashboard, true},
        {"event:listen", "main", &elsewhere, false},
        {"event:listen", "terminal", &lan, true},
        {"event:listen", "terminal", &lan_tls, false},
        {"window:set_title", "main", &embedded, false},
        {"window:minimize", "main", &embedded, false},
        {"window:start_dragging", "main", &embedded, false},
        {"dialog:save", "main", &embedded, false},
        {"shell:execute", "main", &embedded, false},
        {"updater:check", "main", &embedded, false},
        {"autostart:enable", "main", &embedded, false},
        {"window:show", "popup", &embedded, false},
    };
    for (const auto& c : cases) {
        auto refusal = table->refuse_operation(c.op, c.window, *c.origin);
        EXPECT_EQ(!refusal, c.allowed) << c.op << " in " << c.window << " from " << c.origin->url;
        if (refusal) {
            // The wording is fixed to the letter, for example "Command dialog:save not allowed by
            // ACL".
            EXPECT_EQ(*refusal, std::string("Command ") + c.op + " not allowed by ACL");
        }
    }
}

// Commands and framework operations are separate grants. An origin in the standard table may use
// operations such as event:listen, but without configuration only the embedded pages may call
// commands.
TEST(PermissionTable, CommandsOnlyFromTheProgramsOwnPages) {
    auto table = PermissionTable::standard();
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->commands_allowed("main", page_origin(asset_url("index.html"))));
    // The table's localhost and private ranges are anyone's on this machine or network: framework grants only.
    for (const char* url : {"http://localhost:3001/", "http://127.0.0.1:8080/", "http://10.0.0.7:5173/",
                            "http://192.168.1.20/", "http://172.16.0.1:80/", "https://app.velmora.dev/"}) {
        EXPECT_FALSE(table->commands_allowed("supervisor", page_origin(url))) << url;
        // False means no refusal, so these same pages do get the framework operation that goes
        // with the table entry.
        EXPECT_FALSE(table->refuse_operation("event:listen", "supervisor", page_origin(url))) << url;
    }
    EXPECT_FALSE(table->commands_allowed("main", page_origin("https://evil.example.com/")));
    EXPECT_FALSE(table->commands_allowed("main", page_origin("file:///tmp/page.html")));
    EXPECT_FALSE(table->commands_allowed("main", page_origin("")));
    // The page is the program's own, but the window label is unknown to the table, and both must
    // fit.
    EXPECT_FALSE(table->commands_allowed("other", page_origin(asset_url("index.html"))));
}

// Configuration grants the reverse of the standard table's localhost entries: the configured
// origins may call commands, yet gain no framework operation by it.
TEST(PermissionTable, TheConfiguredAddressesOpenTheCommandsButNoFrameworkOperation) {
    auto table = PermissionTable::standard();
    ASSERT_TRUE(table);
    shell::AppConfig config;
    config.server_url = "https://self.example:8443";
    // Written in mixed case on purpose: the rows below use board.example in lower case and must
    // still match.
    config.frontend_url = "https://Board.Example/dashboard/";
    // Gives back a new table and leaves the standard one as it was, which is checked further down.
    const auto configured = table->with_configured_origins(configured_page_addresses(config));
    struct Case {
        const char* url;
        bool commands;
    };
    // Only scheme, host and port count, so any path on a configured origin passes. Port 443 is the
    // https default and equals no port at all, whereas self.example was configured with 8443 and
    // does not match without it.
    const Case cases[] = {
        {"https://self.example:8443/api", true},
        {"https://board.example/dashboard/home", true},
        {"https://board.example:443/", true},
        {"https://self.example/", false},        // another port
        {"http://board.example/", false},        // another scheme
        {"https://sub.board.example/", false},
        {"https://app.velmora.dev/", false},      // the built-in address, configured no more
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configured.commands_allowed("main", page_origin(c.url)), c.commands) << c.url;
    }
    // The unconfigured table still refuses the address, so adding origins did not change it.
    EXPECT_FALSE(table->commands_allowed("main", page_origin("https://board.example/")));
    // Here true means refused: board.example may call commands but not window:set_focus.
    EXPECT_TRUE(configured.refuse_operation("window:set_focus", "main", page_origin("https://board.example/")));
    EXPECT_FALSE(configured.commands_allowed("popup", page_origin("https://board.example/")));
    // A dashboard of the user's own on localhost: its exact origin, no other port of the same host.
    config.server_url = "https://self.example";
    config.frontend_url = "http://localhost:5173/dashboard/";
    // Built again from the standard table, so the origins configured earlier in this test are not
    // carried over.
    const auto local = table->with_configured_origins(configured_page_addresses(config));
    EXPECT_TRUE(local.commands_allowed("main", page_origin("http://LOCALHOST:5173/x")));
    EXPECT_FALSE(local.commands_allowed("main", page_origin("http://localhost:5174/")));
    EXPECT_FALSE(local.commands_allowed("main", page_origin("http://127.0.0.1:5173/")));
    // Addresses that are not http or https open nothing.
    config.server_url = "file:///tmp/x";
    config.frontend_url = "  ";
    // The page addresses from the environment are added to this list too, so the check holds only
    // while VELMORA_TERMINAL_URL names no page.
    EXPECT_TRUE(configured_page_addresses(config).empty());
}

// A page message counts only when its own document is of the origin the window committed.
TEST(PageOrigin, SameOriginComparesSchemeHostAndPortAlone) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"velmora-app://localhost/index.html", "velmora-app://localhost/terminal/index.html#x", true},
        {"https://board.example/a", "HTTPS://Board.Example:443/b?c", true},
        {"http://localhost:5173/", "http://localhost:5174/", false},
        {"http://localhost/", "https://localhost/", false},
        {"http://127.0.0.1.attacker.example/", "http://127.0.0.1/", false},
        {"about:blank", "about:blank", false},  // no authority: no page of ours
        {"", "", false},
        {"https://board.example/", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(PageOrigin, PlainHttpOnThisMachineOrAPrivateNetworkIsNamed) {
    const std::vector<std::string> addresses = {
        "http://localhost:5173/dashboard/", "http://127.0.0.1:8080/", "http://10.1.2.3/", "http://172.20.0.5:3000/",
        "http://192.168.1.20/", "http://169.254.3.4/", "http://[::1]:3000/", "http://[fd00::5]/",
        "http://app.localhost/",
        // Not named: TLS, a public host or address, and 172.32/12's neighbour outside the private range.
        "https://localhost:5173/", "http://board.example/", "http://8.8.8.8/", "http://172.32.0.1/",
        "http://localhost.example/"};
    // The addresses come back unchanged and in the order given, with the others left out.
    EXPECT_EQ(plain_local_addresses(addresses),
              (std::vector<std::string>{"http://localhost:5173/dashboard/", "http://127.0.0.1:8080/", "http://10.1.2.3/",
                                        "http://172.20.0.5:3000/", "http://192.168.1.20/", "http://169.254.3.4/",
                                        "http://[::1]:3000/", "http://[fd00::5]/", "http://app.localhost/"}));
}

// These values are pinned as literals, so a new version or identifier has to be changed here as
// well.
TEST(AppContext, BuildsWithTheProgramsIdentity) {
    auto c = build_context();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->product_name, "tolvek-agent");
    EXPECT_EQ(c->version, "0.1.5");
    EXPECT_EQ(c->identifier, "com.tolvek.velmora");
    // The permission table grants by window label and knows this window as "main"; with another
    // label its pages would lose their grants.
    EXPECT_EQ(c->main_window.label, "main");
    EXPECT_EQ(c->main_window.min_width, 960);
    EXPECT_EQ(c->main_window.min_height, 600);
}

}  // namespace
}  // namespace velmora::app

namespace velmora::app {
namespace {

TEST(WindowSpecs, EnvironmentAddressesOnlyWhenTheyAreAbsoluteUrls) {
    struct Case {
        std::optional<std::string> value;
        std::string page;
    };
    // A value that is not an absolute URL is ignored and the embedded page is used, named by its
    // relative path. An accepted address is taken over as it stands.
    const Case cases[] = {
        {std::nullopt, "terminal/index.html"},
        {"not a url", "terminal/index.html"},
        {"/relative", "terminal/index.html"},
        {"http://localhost:5173/terminal", "http://localhost:5173/terminal"},
    };
    for (const auto& c : cases) {
        // An empty optional stands for the variable being unset, so the first row does not depend
        // on the caller's environment.
        test_support::ScopedEnv env("VELMORA_TERMINAL_URL", c.value);
        EXPECT_EQ(terminal_window_spec().page, c.page) << c.value.value_or("(unset)");
    }
    test_support::ScopedEnv env("VELMORA_SUPERVISOR_URL", "::");
    EXPECT_EQ(supervisor_window_spec().page, "supervisor/index.html");
    // A leading slash in the path is not doubled in the address.
    EXPECT_EQ(asset_url("/terminal/index.html"), "velmora-app://localhost/terminal/index.html");
}

TEST(WindowSpecs, APageTheEnvironmentSetIsOneOfTheProgramsOwn) {
    test_support::ScopedEnv terminal("VELMORA_TERMINAL_URL", "http://localhost:5173/terminal");
    // Unset explicitly, because a supervisor address from the caller's environment could add an
    // entry to the list below.
    test_support::ScopedEnv supervisor("VELMORA_SUPERVISOR_URL", std::nullopt);
    shell::AppConfig config;
    config.server_url = "https://self.example";
    config.frontend_url = "";
    // The configured server comes first, then the page from the environment. Addresses keep their
    // path here; the table reduces them to origins later.
    EXPECT_EQ(configured_page_addresses(config),
              (std::vector<std::string>{"https://self.example", "http://localhost:5173/terminal"}));
}

}  // namespace
}  // namespace velmora::app
