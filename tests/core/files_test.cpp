// Files: the home folder, atomic writes and what killed writers leave.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono;

TEST(Files, HomeAndConfigDir) {
    test_support::TempHome home;
    EXPECT_EQ(home_dir().value(), home.path());
    EXPECT_EQ(config_dir().value(), home.path() / ".velmora");
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora"));
    auto dir = ensure_config_dir();
    ASSERT_TRUE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Files, HomeFallsBackToPasswordDatabase) {
    test_support::TempHome home;
    ::setenv("HOME", "", 1);
    auto h = home_dir();
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->empty());
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaries) {
    test_support::TempDir dir;
    const auto path = dir.path() / "record.json";
    ASSERT_TRUE(write_file_atomic(path, "first"));
    ASSERT_TRUE(write_file_atomic(path, "second", 0600));
    EXPECT_EQ(read_file(path).value(), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A user's file we rewrite (settings that hold keys, a dotfile manager's link) keeps its mode and its link.
TEST(Files, AtomicWriteKeepsAnExistingFilesModeAndWritesThroughLinks) {
    test_support::TempDir dir;
    struct Case {
        std::optional<unsigned> existing;
        unsigned asked, expected;
    } cases[] = {
        {std::nullopt, 0644, 0644},
        {std::nullopt, 0600, 0600},
        {0600, 0644, 0600},  // a private settings file stays private
        {0640, 0644, 0640},
        {0755, 0644, 0755},
        {0644, 0600, 0600},  // a secret of ours is narrowed, never widened
    };
    ::umask(022);
    for (const auto& c : cases) {
        const auto path = dir.path() / "settings.json";
        std::filesystem::remove(path);
        if (c.existing) {
            test_support::write_text(path, "old");
            ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
        }
        ASSERT_TRUE(write_file_atomic(path, "new", c.asked));
        EXPECT_EQ(read_file(path).value(), "new");
        EXPECT_EQ(mode_of(path), c.expected) << std::oct << c.existing.value_or(0) << " " << c.asked;
    }

    // A chain of links, one relative and one absolute, ends in the file that is written; both links stay.
    const auto real = dir.path() / "dotfiles" / "settings.json";
    test_support::write_text(real, "old");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    const auto middle = dir.path() / "middle.json";
    std::filesystem::create_symlink(real, middle);
    const auto link = dir.path() / "home" / "settings.json";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink("../middle.json", link);
    ASSERT_TRUE(write_file_atomic(link, "through"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_symlink(middle));
    EXPECT_EQ(read_file(real).value(), "through");
    EXPECT_EQ(mode_of(real), 0600u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(link.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // A dangling link creates its target; a loop of links is an error that leaves both links as they were.
    const auto dangling = dir.path() / "dangling.json";
    std::filesystem::create_symlink("made.json", dangling);
    ASSERT_TRUE(write_file_atomic(dangling, "made"));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(read_file(dir.path() / "made.json").value(), "made");
    std::filesystem::create_symlink("loop-b", dir.path() / "loop-a");
    std::filesystem::create_symlink("loop-a", dir.path() / "loop-b");
    EXPECT_FALSE(write_file_atomic(dir.path() / "loop-a", "x"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "loop-a"));
}

TEST(Files, StaleTemporariesOfKilledWritersAreRemovedAndNothingElse) {
    test_support::TempDir dir;
    const auto target = dir.path() / "meta.json";
    ASSERT_TRUE(write_file_atomic(target, "{}"));
    const std::string ours = temp_path_for(target).filename().string();
    ASSERT_TRUE(ours.starts_with(".meta.json.tmp-")) << ours;
    const std::string writer = ours.substr(15, 16);
    struct Case {
        std::string name;
        seconds age;
        bool removed;
    } cases[] = {
        {".meta.json.tmp-00c0ffee00c0ffee-0123456789abcdef", 2min, true},
        {".meta.json.tmp-0123456789abcdef", 2min, true},  // the form of earlier builds
        {".meta.json.tmp-00c0ffee00c0ffee-0123456789abcdef0", 2min, false},
        {".meta.json.tmp-00c0ffee00c0ffee-aaaaaaaaaaaaaaaa", 30s, false},  // may still be written
        {".meta.json.tmp-" + writer + "-0123456789abcdef", 2min, false},   // a slow write of ours
        {".meta.json.tmp-notes", 2min, false},
        {".meta.json.tmp-0123456789ABCDEF", 2min, false},
        {".config.json.tmp-00c0ffee00c0ffee-0123456789abcdef", 2min, false},  // another file's
        {"meta.json.tmp-00c0ffee00c0ffee-0123456789abcdef", 2min, false},
    };
    for (const auto& c : cases) test_support::write_text(dir.path() / c.name, "{\"cut");
    for (const auto& c : cases) test_support::set_mtime_ago(dir.path() / c.name, c.age);
    // A folder and a link with a temporary's name are not files a writer left.
    const auto folder = dir.path() / ".meta.json.tmp-1111111111111111";
    std::filesystem::create_directory(folder);
    test_support::set_mtime_ago(folder, 2min);
    const auto link = dir.path() / ".meta.json.tmp-2222222222222222";
    std::filesystem::create_symlink(target, link);
    test_support::set_mtime_ago(target, 2min);

    EXPECT_EQ(remove_stale_temp_files(target), 2u);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target).value(), "{}");

    // A shorter age takes the fresh one too; a folder that cannot be listed gives none.
    EXPECT_EQ(remove_stale_temp_files(target, 10s), 1u);
    EXPECT_EQ(remove_stale_temp_files(dir.path() / "absent" / "meta.json"), 0u);
}

TEST(Files, AtomicWriteFailureKeepsOldContent) {
    test_support::TempDir dir;
    const auto path = dir.path() / "record.json";
    ASSERT_TRUE(write_file_atomic(path, "old"));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    const bool root = ::geteuid() == 0;  // root may write anyway
    auto r = write_file_atomic(path, "new");
    ::chmod(dir.path().c_str(), 0700);
    if (!root) {
        EXPECT_FALSE(r);
        EXPECT_EQ(read_file(path).value(), "old");
    }
    auto missing = write_file_atomic(dir.path() / "no-such-folder" / "x.json", "data");
    EXPECT_FALSE(missing);
    EXPECT_FALSE(read_file(dir.path() / "absent"));
}

TEST(Files, CreateDirsRefusesAFileInTheWay) {
    test_support::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "f", "x"));
    EXPECT_FALSE(create_dirs(dir.path() / "f" / "sub"));
    EXPECT_TRUE(create_dirs(dir.path() / "a" / "b" / "c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
}

// What a repository or an agent can plant where we read a settings or policy file: each is refused at once,
// none hangs or grows without end, and a file within the cap reads whole through a link.
TEST(Files, BoundedReadTakesOnlyRegularFilesWithinTheCap) {
    test_support::TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(write_file_atomic(dir.path() / "small", "12345"));
    ASSERT_TRUE(write_file_atomic(dir.path() / "big", std::string(4097, 'x')));
    std::filesystem::create_symlink(dir.path() / "small", dir.path() / "link");
    std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
    struct Case {
        const char* name;
        std::optional<FileReadError> refused;  // nullopt: read whole
    } cases[] = {
        {"small", std::nullopt},
        {"link", std::nullopt},
        {"big", FileReadError::TooLarge},
        {"zero", FileReadError::NotRegular},
        {"fifo", FileReadError::NotRegular},
        {".", FileReadError::NotRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_file_bounded(dir.path() / c.name, 4096);
        if (!c.refused) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(*r, "12345");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(*c.refused)) << r.error().full();
        EXPECT_NE(r.error().full().find((dir.path() / c.name).string()), std::string::npos);
    }
    auto missing = read_file_bounded(dir.path() / "absent", 4096);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().kind());
}

// A file that grows past the cap while it is read (its reported size was small) stops at the cap.
TEST(Files, BoundedReadStopsAFileThatGrowsWhileRead) {
    auto r = read_file_bounded("/proc/self/environ", 8);  // reports size 0, holds more
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(FileReadError::TooLarge));
}

// Folders we make or remove under a workspace that someone else writes: a link on the way, or in the last place,
// is refused (whether it leads out of the workspace or not), nothing is made or removed where it leads, and
// plain folders are made, found and removed.
TEST(Files, FoldersBeneathAWorkspaceAreReachedWithoutFollowingALink) {
    test_support::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path ws = dir.path() / "ws";
    const fs::path outside = dir.path() / "outside";
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::optional<BeneathError> refused;  // none: made
    };
    const std::vector<Case> cases = {
        {"nothing there", [] {}, std::nullopt},
        {"the folders already there", [&] { fs::create_directories(ws / "a/b/c"); }, std::nullopt},
        {"a link on the way, out", [&] { fs::create_symlink(outside, ws / "a"); }, BeneathError::Link},
        {"a link on the way, inside", [&] {
             fs::create_directories(ws / "real");
             fs::create_symlink("real", ws / "a");
         }, BeneathError::Link},
        {"a link in the last place", [&] {
             fs::create_directories(ws / "a/b");
             fs::create_symlink(outside, ws / "a/b/c");
         }, BeneathError::Link},
        {"a dangling link", [&] { fs::create_symlink(outside / "none", ws / "a"); }, BeneathError::Link},
        {"a file", [&] {
             fs::create_directories(ws / "a");
             test_support::write_text(ws / "a/b", "x");
         }, BeneathError::NotFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ws);
        fs::remove_all(outside);
        fs::create_directories(ws);
        fs::create_directories(outside);
        c.plant();
        const auto checked = check_dirs_beneath(ws, "a/b/c");
        const auto made = make_dirs_beneath(ws, "a/b/c", 0700);
        EXPECT_TRUE(fs::is_empty(outside));
        if (!c.refused) {
            ASSERT_TRUE(made) << made.error().full();
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws / "a/b/c")));
            EXPECT_TRUE(check_dirs_beneath(ws, "a/b/c"));
            EXPECT_EQ(checked.has_value(), c.what != "nothing there");
            if (!checked) {
                EXPECT_TRUE(checked.error().is(BeneathError::Missing)) << checked.error().full();
            }
            continue;
        }
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().is(*c.refused)) << made.error().full();
        EXPECT_THAT(made.error().full(), ::testing::StartsWith(ws.string() + "/a"));
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().is(*c.refused)) << checked.error().full();
        EXPECT_FALSE(check_dirs_beneath(ws, "a/b/c", true));
        // Removal through it is refused too (a link in the last place goes itself), and the folder it leads to
        // keeps what it holds.
        test_support::write_text(outside / "keep", "x");
        fs::create_directories(outside / "b/c");
        EXPECT_EQ(remove_beneath(ws, "a/b/c").has_value(), c.what == "a link in the last place");
        EXPECT_TRUE(fs::exists(outside / "keep"));
        EXPECT_TRUE(fs::exists(outside / "b/c"));
    }
    for (const char* climbing : {"../x", "a/../../x", "/abs"}) {
        EXPECT_FALSE(make_dirs_beneath(ws, climbing)) << climbing;
        EXPECT_FALSE(check_dirs_beneath(ws, climbing, true)) << climbing;
        EXPECT_FALSE(remove_beneath(ws, climbing)) << climbing;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "x"));

    // A removal takes a link inside away and leaves what it leads to.
    fs::remove_all(ws);
    fs::create_directories(ws / "tree/deep/er");
    test_support::write_text(ws / "tree/deep/er/f", "x");
    test_support::write_text(outside / "keep", "x");
    fs::create_symlink(outside, ws / "tree/deep/out");
    ASSERT_TRUE(remove_beneath(ws, "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "tree")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(remove_beneath(ws, "tree")) << "nothing there";
    EXPECT_TRUE(remove_beneath(ws, "no/such/tree"));
    // A link in the last place is itself removed, never what it leads to.
    fs::create_symlink(outside, ws / "link");
    ASSERT_TRUE(remove_beneath(ws, "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

}  // namespace
}  // namespace velmora::core
