#include "workbench/layout.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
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
        EXPECT_NE(e.find(": " + parsing), std::string::npos) << text << " -> " << e;
    }
    put(R"({"windows":[{"id":"w","cwd":"/x","launch":{"kind":"zsh"}}]})");
    EXPECT_NE(load_error().find("grok"), std::string::npos);  // the accepted names are listed

    fs::create_directory(file);
    EXPECT_NE(load_error().find(": reading " + file.string() + ": "), std::string::npos);
    // Set aside one after the other, often within one millisecond: each kept under a name of its own.
    EXPECT_EQ(test_support::kept_aside(file).size(), 11u);
}

// Whatever stands in the layout's place and does not load (a file that does not parse, one far too large to read,
// a folder) is set aside at the load, which says where it went and why, in its answer and in the log; the page's
// next change is then saved. The oversized file is not read whole.
TEST_F(LayoutTest, AnUnreadableLayoutIsSetAsideAtTheLoadAndTheNextSaveWrites) {
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"a trailing comma", [&] { put(R"({"windows":[{"id":"w","cwd":"/x",}]})"); }, "trailing comma"},
        {"the wrong shape", [&] { put(R"({"windows":{"id":"w"}})"); }, "expected a sequence"},
        {"300 MB", [&] {
             put("{}");
             fs::resize_file(file, 300u << 20);
         }, "is larger than 1048576 bytes"},
        {"a folder", [&] {
             fs::create_directories(file / "inside");
         }, "is not a regular file"},
    };
    WorkbenchState next;
    next.local_dirs.push_back({"n", "/p"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& old : test_support::kept_aside(file)) fs::remove_all(old);
        c.make();
        const auto before = fs::status(file).type();
        test_support::LogCapture logs;
        const std::string e = load_error();
        auto aside = test_support::kept_aside(file);
        ASSERT_EQ(aside.size(), 1u) << e;
        EXPECT_EQ(fs::status(aside[0]).type(), before);
        EXPECT_EQ(e.rfind("the layout could not be read and was set aside as " + aside[0].string() + ": ", 0), 0u) << e;
        EXPECT_NE(e.find(c.reason), std::string::npos) << e;
        auto logged = logs.starting_with("workbench: the layout file could not be read and was set aside");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].text.find(aside[0].string()), std::string::npos) << logged[0].text;
        EXPECT_FALSE(fs::exists(file));

        ASSERT_TRUE(terminal_workbench_save(next));
        EXPECT_EQ(terminal_workbench_load().value(), next);
        EXPECT_EQ(test_support::kept_aside(file).size(), 1u);
        fs::remove(file);
    }
}

// A layout that does not read but came after the load is still kept aside by the save; a save that cannot write
// (a folder came in the layout's place) fails with the path, and says so in the log.
TEST_F(LayoutTest, TheSaveKeepsABadFileAsideAndAFailedSaveIsLogged) {
    WorkbenchState next;
    next.local_dirs.push_back({"n", "/p"});
    put("{not json");
    ASSERT_TRUE(terminal_workbench_save(next));
    auto aside = test_support::kept_aside(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), "{not json");
    EXPECT_EQ(terminal_workbench_load().value(), next);

    fs::remove(file);
    fs::create_directories(file / "inside");
    test_support::LogCapture logs;
    auto saved = terminal_workbench_save(next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full().rfind("writing " + file.string() + ": ", 0), 0u) << saved.error().full();
    EXPECT_EQ(logs.starting_with("workbench: the layout could not be saved").size(), 1u);
    EXPECT_TRUE(fs::is_directory(file / "inside")) << "the save touched what stood there";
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
