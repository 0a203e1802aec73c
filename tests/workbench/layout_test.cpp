#include "workbench/layout.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::workbench {
namespace {

namespace fs = std::filesystem;

using test_support::read_text;

class LayoutTest : public ::testing::Test {
protected:
    test_support::TempHome home;
    fs::path file = home.path() / ".velmora" / "terminal-workbench.json";

    void put(const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string load_error() {
        auto r = terminal_workbench_load();
        EXPECT_FALSE(r);
        return r ? "" : r.error().full();
    }
};

TEST_F(LayoutTest, MissingOrEmptyFileGivesTheDefaultState) {
    auto s = terminal_workbench_load();
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(core::json::compact(to_json(*s)),
              R"({"version":1,"global_auto_intervention":"auto","local_dirs":[],"windows":[]})");
    EXPECT_FALSE(fs::exists(file));
    put("{}");
    EXPECT_EQ(terminal_workbench_load().value(), WorkbenchState{});
}

TEST_F(LayoutTest, EveryLaunchKindThePageCreatesSurvivesLoadAndSave) {
    put(R"({"windows":[
        {"id":"w1","cwd":"/a","launch":{"kind":"codex"}},
        {"id":"w2","cwd":"/b","launch":{"kind":{"grok":null}}},
        {"id":"w3","cwd":"/c","launch":{"kind":"claude"}},
        {"id":"w4","cwd":"/d","launch":{"kind":"custom","command":"make","args":["-j2"]}}]})");
    auto s = terminal_workbench_load();
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_EQ(s->windows.size(), 4u);
    EXPECT_EQ(s->windows[0].launch.kind, LaunchKind::codex);
    EXPECT_EQ(s->windows[1].launch.kind, LaunchKind::grok);
    ASSERT_TRUE(terminal_workbench_save(*s));
    auto again = terminal_workbench_load();
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(*again, *s);
    EXPECT_NE(read_text(file).find(R"("kind": "grok")"), std::string::npos);
}

TEST_F(LayoutTest, WindowDefaultsAndWhatIsWrittenBack) {
    put(R"({"version":3,"windows":[{"id":"w","cwd":"/x","project_id":null,"extra":{"deep":1}}],
            "local_dirs":[["repo","/src/repo"]]})");
    auto s = terminal_workbench_load();
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(terminal_workbench_save(*s));
    EXPECT_EQ(read_text(file), R"({
  "version": 3,
  "global_auto_intervention": "auto",
  "local_dirs": [
    {
      "name": "repo",
      "path": "/src/repo"
    }
  ],
  "windows": [
    {
      "id": "w",
      "cwd": "/x",
      "title": "",
      "launch": {
        "kind": "shell",
        "args": []
      },
      "auto_intervention": "auto",
      "cols": 0,
      "rows": 0,
      "layout": {
        "group": "",
        "split": "",
        "order": 0
      }
    }
  ]
})");
    // Nothing but the file is left in the folder.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST_F(LayoutTest, BadFilesFailWholeWithTheirPath) {
    const std::string parsing = "parsing " + file.string() + ": ";
    for (std::string text : {
             R"({"windows":[{"id":"w"}]})",
             R"({"local_dirs":[{"name":"n"}]})",
             R"({"windows":[{"id":"w","cwd":"/x","launch":{"kind":"zsh"}}]})",
             R"({"windows":[{"id":"w","cwd":"/x","cols":70000}]})",
             R"({"windows":[{"id":"w","cwd":"/x","rows":-1}]})",
             R"({"windows":[{"id":"w","cwd":"/x","title":null}]})",
             R"({"version":1,"version":2})",
             R"({} {})",
             "",
         }) {
        put(text);
        const std::string e = load_error();
        EXPECT_EQ(e.rfind(parsing, 0), 0u) << text << " -> " << e;
    }
    put(R"({"windows":[{"id":"w","cwd":"/x","launch":{"kind":"zsh"}}]})");
    EXPECT_NE(load_error().find("grok"), std::string::npos);  // the accepted names are listed

    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(load_error().rfind("reading " + file.string() + ": ", 0), 0u);
}

// A layout that does not read is not replaced by the page's first change: the save keeps it aside, and the
// load said which file and why.
TEST_F(LayoutTest, AnUnreadableLayoutIsKeptAsideByTheNextSave) {
    struct Case {
        std::string text, reason;
    } cases[] = {
        {R"({"windows":[{"id":"w","cwd":"/x",}]})", "trailing comma"},
        {R"({"windows":{"id":"w"}})", "expected a sequence"},
    };
    WorkbenchState next;
    next.local_dirs.push_back({"n", "/p"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const auto& old : test_support::kept_aside(file)) fs::remove(old);
        put(c.text);
        const std::string e = load_error();
        EXPECT_EQ(e.rfind("parsing " + file.string() + ": ", 0), 0u) << e;
        EXPECT_NE(e.find(c.reason), std::string::npos) << e;

        ASSERT_TRUE(terminal_workbench_save(next));
        auto aside = test_support::kept_aside(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test_support::read_text(aside[0]), c.text);
        EXPECT_EQ(terminal_workbench_load().value(), next);
        // A layout that reads is replaced in place.
        ASSERT_TRUE(terminal_workbench_save(WorkbenchState{}));
        EXPECT_EQ(test_support::kept_aside(file).size(), 1u);
    }
}

TEST_F(LayoutTest, SaveCreatesTheConfigurationFolder) {
    ASSERT_FALSE(fs::exists(file.parent_path()));
    WorkbenchState s;
    s.global_auto_intervention = AutoIntervention::manual;
    s.local_dirs.push_back({"n", "/p"});
    ASSERT_TRUE(terminal_workbench_save(s));
    EXPECT_EQ(terminal_workbench_load().value(), s);
}

class FakePicker : public FolderPicker {
public:
    enum class Mode { choose, cancel, drop, later };
    explicit FakePicker(Mode m) : mode(m) {}
    // The answering thread is joined: left detached, it could still be letting go of the answer's
    // channel while the test's process exits.
    ~FakePicker() override {
        if (answering.joinable()) answering.join();
    }
    void pick_folder(std::function<void(std::optional<fs::path>)> done) override {
        switch (mode) {
            case Mode::choose: done(fs::path("/home/u/caf\xE9")); break;
            case Mode::cancel: done(std::nullopt); break;
            case Mode::drop: break;
            case Mode::later: answering = std::thread([done] { done(fs::path("/later")); }); break;
        }
    }
    Mode mode;
    std::thread answering;
};

TEST(FolderPicker, AnswersThePathNullOrChannelClosed) {
    core::Runtime rt(1);
    auto pick = [&](FolderPicker* p) { return core::block_on(rt, terminal_pick_directory(p)); };
    FakePicker choose(FakePicker::Mode::choose), cancel(FakePicker::Mode::cancel), drop(FakePicker::Mode::drop),
        later(FakePicker::Mode::later);
    EXPECT_EQ(pick(&choose).value(), "/home/u/caf\xEF\xBF\xBD");
    EXPECT_EQ(pick(&cancel).value(), std::nullopt);
    EXPECT_EQ(pick(&later).value(), "/later");
    EXPECT_EQ(pick(nullptr).value(), std::nullopt);
    auto dropped = pick(&drop);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().full(), "channel closed");
}

}  // namespace
}  // namespace velmora::workbench
