// The terminal rows through the dispatcher on a runtime of two threads, as on a two-core machine: a terminal
// whose program reads nothing holds none of them.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "core/base64.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/deaf_terminal.hpp"
#include "support/page_args.hpp"
#include "support/pty_events.hpp"
#include "support/recording_app.hpp"
#include "support/start_task.hpp"
#include "workbench/pty.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

class PtyRows : public runtime::ManagerTest {
protected:
    std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>();
    std::shared_ptr<runtime::RuntimeManager> manager = make();
    std::shared_ptr<workbench::PtyManager> pty = workbench::PtyManager::create();
    Dispatcher dispatcher{context()};
    std::string pty_id;

    Context context() {
        Context c;
        c.runtime = manager;
        c.app = app;
        c.pty = pty;
        return c;
    }
    static std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

    // The answer of a call; a call that waits on the terminal's program fails the test, and the kill frees it.
    Answer answer(const std::string& name, const std::string& args) {
        auto call = dispatcher.invoke(name, test_support::page_args(args));
        auto f = test_support::start_task(rt, std::move(call));
        if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return f.get();
        ADD_FAILURE() << name << " did not answer while the terminal's program read nothing";
        if (!pty_id.empty()) (void)pty->kill(pty_id);
        (void)f.get();
        return std::unexpected(std::string("no answer"));
    }
    Answer write(const std::string& bytes) {
        return answer("pty_write", R"({"args": {"pty_id": )" + quoted(pty_id) + R"(, "data": )" +
                                       quoted(core::encode_base64(bytes)) + "}}");
    }
    bool printed(const std::string& text) {
        return eventually([&] { return test_support::events_of(*app, pty_id).data.find(text) != std::string::npos; });
    }
    void TearDown() override {
        if (!pty_id.empty()) (void)pty->kill(pty_id);
    }
};

TEST_F(PtyRows, PastesIntoAProgramThatReadsNothingHoldNoRuntimeThread) {
    test_support::DeafTerminal deaf;
    nlohmann::json env(deaf.env());
    auto spawned = answer("pty_spawn", R"({"args": {"shell": )" + quoted(deaf.program()) + R"(, "env": )" +
                                           env.dump() + "}}");
    ASSERT_TRUE(spawned) << spawned.error();
    pty_id = (*spawned)["pty_id"].get<std::string>();
    ASSERT_TRUE(printed(test_support::DeafTerminal::kReady));

    // Two large pastes, each far more than the terminal holds: each waited on a runtime thread before.
    const std::string paste = test_support::DeafTerminal::paste(512 * 1024);
    for (int i = 0; i < 2; ++i) {
        auto w = write(paste);
        ASSERT_TRUE(w) << w.error();
    }
    // Every other command answers, and a session starts and ends.
    auto resized = answer("pty_resize", R"({"args": {"pty_id": )" + quoted(pty_id) + R"(, "rows": 30, "cols": 90}})");
    ASSERT_TRUE(resized) << resized.error();
    fs::create_directories(ws());
    auto started = answer("runtime_create_session", R"({"args": {"runtime_kind": "shell", "workspace_path": )" +
                                                        quoted(ws()) + R"(, "prompt": "echo started"}})");
    ASSERT_TRUE(started) << started.error();
    finished_events(*manager, (*started)["id"].get<std::string>());
    auto listed = answer("runtime_list_sessions", "");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);

    // The Ctrl-C typed next reaches the program as soon as it reads, not behind a megabyte of paste.
    auto interrupt = write("\x03");
    ASSERT_TRUE(interrupt) << interrupt.error();
    deaf.start_reading();
    EXPECT_TRUE(printed(test_support::DeafTerminal::kInterrupted));
}

}  // namespace
}  // namespace velmora::commands
