// The auth session.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "shell/session.hpp"

namespace velmora::shell {
namespace {

// A token of only whitespace counts as signed out. last4 counts characters, not bytes: "abc" is
// too short to give one, and "x" followed by four two-byte letters gives those four letters, eight
// bytes.
TEST(AuthSession, SignedInStateAndLast4) {
    const struct {
        std::optional<std::string> token;
        bool authenticated;
        std::optional<std::string> last4;
    } cases[] = {
        {std::nullopt, false, std::nullopt},
        {"", false, std::nullopt},
        {" \t\n", false, std::nullopt},
        {"abc", true, std::nullopt},
        {"abcd", true, "abcd"},
        {"tok_12345678", true, "5678"},
        {"x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SessionInfo s;
        s.token = c.token;
        // Set in every case, so a workspace alone must not make the session signed in.
        s.workspace_id = "ws";
        EXPECT_EQ(s.is_authenticated(), c.authenticated) << c.token.value_or("<none>");
        EXPECT_EQ(s.last4(), c.last4);
    }
}

TEST(AuthSession, SharedRecordSeenByAllHolders) {
    core::Runtime rt(2);
    auto shared = session::new_shared_auth_session();
    auto other = shared;
    // The session is passed as an argument because coroutine parameters are copied into its frame,
    // while a capture would stay in the temporary lambda. The write guard is a local of the
    // coroutine and goes when it finishes.
    core::block_on(rt, [](SharedAuthSession s) -> boost::asio::awaitable<void> {
        auto w = co_await s->write();
        w->token = "t1";
        w->workspace_id = "w1";
    }(shared));
    const SessionInfo seen = core::block_on(rt, [](SharedAuthSession s) -> boost::asio::awaitable<SessionInfo> {
        auto r = co_await s->read();
        // Copies the record while the read guard is held, so the checks below need no lock.
        co_return *r;
    }(other));
    EXPECT_TRUE(seen.is_authenticated());
    EXPECT_EQ(seen.workspace_id, "w1");
    core::block_on(rt, [](SharedAuthSession s) -> boost::asio::awaitable<void> {
        auto w = co_await s->write();
        w->clear();
        // The second call shows that clearing an already empty session is harmless.
        w->clear();
    }(shared));
    const SessionInfo cleared = core::block_on(rt, [](SharedAuthSession s) -> boost::asio::awaitable<SessionInfo> {
        auto r = co_await s->read();
        co_return *r;
    }(other));
    EXPECT_EQ(cleared, SessionInfo{});
}

}  // namespace
}  // namespace velmora::shell
