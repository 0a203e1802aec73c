/*
 * Exercises the folder listing, read, write, create, rename, delete and reveal functions against
 * real files in a temporary folder. Each test lays out files, calls one or more functions with an
 * argument struct, then checks both the exact error text and what is left on disk, so a reworded
 * message fails here just as a changed effect does. The reveal test swaps the desktop commands for
 * scripts found through PATH, and the read cap test needs a live child process for a file whose
 * reported size is wrong. The last test covers only the parsing of arguments from JSON.
 */
#include "workbench/explorer.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::workbench {
namespace {

namespace fs = std::filesystem;

using test_support::write_text;
using test_support::read_text;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and none
// sees another's files.
class ExplorerTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    // Initialised from tmp, so it must stay declared after it: members are built in declaration
    // order.
    fs::path dir = tmp.path();
    std::string at(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(ExplorerTest, ListingPutsFoldersFirstAndSortsByLowerCaseName) {
    write_text(dir / "b.txt", "");
    write_text(dir / "A.txt", "");
    fs::create_directory(dir / "src");
    fs::create_directory(dir / "Docs");
    fs::create_directory_symlink(dir / "src", dir / "link-to-src");
    write_text(dir / ".hidden", "");
    auto list = fs_read_dir({dir.string()});
    ASSERT_TRUE(list) << list.error().full();
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.name);
    // Folders form the first group. Within the second, ".hidden" leads because a dot sorts before
    // letters, and the link sorts among the files by its own name.
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", ".hidden", "A.txt", "b.txt", "link-to-src"}));
    // Comparing the dumped text of an ordered_json pins the order of the keys as well as their
    // values.
    EXPECT_EQ(to_json((*list)[0]).dump(),
              nlohmann::ordered_json({{"name", "Docs"}, {"path", at("Docs")}, {"is_dir", true}}).dump());
    EXPECT_FALSE(list->back().is_dir);  // a link to a folder is not a folder here

    // A trailing slash on the folder must not end up doubled in the paths of its entries.
    auto slash = fs_read_dir({dir.string() + "/"});
    ASSERT_TRUE(slash);
    EXPECT_EQ((*slash)[0].path, at("Docs"));
}

TEST_F(ExplorerTest, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
    // 0xE9 opens a three-byte UTF-8 sequence, but a dot follows, so the sequence is broken. That
    // one byte becomes U+FFFD, the bytes EF BF BD, in the listed name.
    const std::string raw = "caf\xE9.txt";
    write_text(dir / raw, "x");
    auto list = fs_read_dir({dir.string()});
    ASSERT_TRUE(list) << list.error().full();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "caf\xEF\xBF\xBD.txt");
    // The answer can be written as JSON.
    EXPECT_NO_THROW((void)core::json::compact(nlohmann::ordered_json::array({to_json((*list)[0])})));
    // With its default settings dump throws on a string that is not valid UTF-8, so this would
    // fail if the raw name got through.
    EXPECT_NO_THROW((void)to_json((*list)[0]).dump());
}

TEST_F(ExplorerTest, BlankPathsAreRefused) {
    const std::string three = "   ";
    EXPECT_EQ(fs_read_dir({three}).error().full(), "path required");
    EXPECT_EQ(fs_read_file({three}).error().full(), "path required");
    EXPECT_EQ(fs_write_file({three, "x"}).error().full(), "path required");
    // The temporary Runtime lives until the end of the full expression, long enough for block_on
    // to finish and for the error text to be compared.
    EXPECT_EQ(core::block_on(*std::make_unique<core::Runtime>(1), fs_reveal_in_finder({three})).error().full(),
              "path required");
    EXPECT_EQ(fs_create_entry({dir.string(), " ", false}).error().full(), "name required");
    // A tab is also a control character, but blankness is tested first, so the answer is that the
    // name is required.
    EXPECT_EQ(fs_rename_entry({at("x"), "\t", }).error().full(), "new_name required");
    EXPECT_EQ(fs_read_dir({at("missing")}).error().full(), "read_dir failed: No such file or directory");
}

TEST_F(ExplorerTest, ReadFileCapAndUtf8) {
    // The cap is inclusive: 5000000 bytes are read, and one more is refused with both numbers in
    // the message.
    write_text(dir / "cap", std::string(kReadFileCap, 'a'));
    write_text(dir / "over", std::string(kReadFileCap + 1, 'a'));
    write_text(dir / "latin1", "caf\xE9");
    write_text(dir / "bom", "\xEF\xBB\xBFhi\r\n");
    EXPECT_EQ(fs_read_file({at("cap")}).value().size(), kReadFileCap);
    EXPECT_EQ(fs_read_file({at("over")}).error().full(), "file too large (5000001 bytes > 5000000 byte cap)");
    EXPECT_EQ(fs_read_file({at("latin1")}).error().full(), "file is not valid UTF-8");
    // The byte order mark and the CRLF come back unchanged; reading does not normalise text.
    EXPECT_EQ(fs_read_file({at("bom")}).value(), "\xEF\xBB\xBFhi\r\n");
    EXPECT_EQ(fs_read_file({at("missing")}).error().full(), "metadata failed: No such file or directory");
    // A folder gets the system's own error, not the "is not a regular file" answer that a FIFO or
    // a device gets.
    EXPECT_EQ(fs_read_file({dir.string()}).error().full(), "read failed: Is a directory");
}

// A sleeping child with a 6 MB environment. Its /proc/<pid>/environ reports size 0 and holds it all, as a
// file that grows while it is read does.
class BigEnvironmentChild {
public:
    BigEnvironmentChild() {
        std::vector<std::string> vars;
        // 50 values of 120000 bytes give just over 6000000, past the 5000000 byte cap. They are
        // split up because Linux also limits each single environment string, to 128 KiB with 4 KiB
        // pages.
        for (int i = 0; i < 50; ++i) vars.push_back("V" + std::to_string(i) + "=" + std::string(120'000, 'x'));
        std::vector<char*> envp;
        // The pointers are taken only once vars is complete, since growing it could move the
        // strings. vars must also outlive the spawn call.
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        char sleep[] = "sleep", secs[] = "600";
        char* argv[] = {sleep, secs, nullptr};
        // Room for the environment: a program's arguments may take a quarter of its stack limit.
        rlimit old{};
        ::getrlimit(RLIMIT_STACK, &old);
        rlimit roomy = old;
        // A soft limit may not exceed the hard one, hence the min. A quarter of 64 MiB is 16 MiB,
        // ample for 6 MB, while a common 8 MiB stack would allow only 2 MiB. The child takes over
        // the limit in force at the spawn, so the old one is put back only afterwards.
        roomy.rlim_cur = std::min<rlim_t>(old.rlim_max, rlim_t{64} << 20);
        ::setrlimit(RLIMIT_STACK, &roomy);
        spawned_ = ::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, envp.data()) == 0;
        ::setrlimit(RLIMIT_STACK, &old);
        // posix_spawn can return while the exec still sets up the new program: its environment shows only
        // once the exec is done.
        if (spawned_) {
            // Waits until one byte can be read, so a test that sees spawned() return true can rely
            // on the environment being in place.
            spawned_ = test_support::eventually([&] {
                std::ifstream f(environ_path());
                char c = 0;
                return static_cast<bool>(f.get(c));
            });
        }
    }
    ~BigEnvironmentChild() {
        // Without this guard a pid_ still at -1 would reach kill, which then signals every process
        // the user may signal.
        if (!spawned_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool spawned() const { return spawned_; }
    std::string environ_path() const { return "/proc/" + std::to_string(pid_) + "/environ"; }

private:
    pid_t pid_ = -1;
    bool spawned_ = false;
};

// What the page can name besides a plain file: each answers an error at once; none blocks the pool thread
// or is read without end.
TEST_F(ExplorerTest, ReadFileTakesOnlyRegularFilesWithinTheCap) {
    BigEnvironmentChild child;
    ASSERT_TRUE(child.spawned());
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // The file type is judged through the link, yet the message names the path that was asked for.
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    struct Case {
        std::string path, error;
    };
    // The environ file passes a check of its reported size, which is 0, so only counting during
    // the read can stop it. That is why its message gives no total, unlike the one for a file
    // known to be too large beforehand.
    const std::vector<Case> cases = {
        {"/dev/zero", "read failed: /dev/zero is not a regular file"},
        {at("fifo"), "read failed: " + at("fifo") + " is not a regular file"},
        {at("link-to-fifo"), "read failed: " + at("link-to-fifo") + " is not a regular file"},
        {child.environ_path(), "file too large (past the 5000000 byte cap while read)"},
    };
    for (const auto& c : cases) {
        auto r = fs_read_file({c.path});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().full(), c.error);
    }
}

TEST_F(ExplorerTest, WriteCreatesOrTruncatesButNoFolders) {
    ASSERT_TRUE(fs_write_file({at("f.txt"), "long content"}));
    // The second text is shorter on purpose: without truncation the file would hold
    // "shortcontent".
    ASSERT_TRUE(fs_write_file({at("f.txt"), "short"}));
    EXPECT_EQ(read_text(dir / "f.txt"), "short");
    EXPECT_EQ(fs_write_file({at("no/such/f.txt"), "x"}).error().full(), "write failed: No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(ExplorerTest, CreateNeverTouchesWhatExists) {
    write_text(dir / "file", "keep");
    fs::create_directory(dir / "folder");
    // Both kinds are tried against both existing entries, so a file cannot take a folder's name
    // nor a folder a file's, and asking for a folder that already exists is an error too.
    for (bool is_dir : {false, true}) {
        for (std::string name : {"file", "folder"}) {
            auto r = fs_create_entry({dir.string(), name, is_dir});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), at(name) + " already exists");
        }
    }
    EXPECT_EQ(read_text(dir / "file"), "keep");

    // A dangling link is not followed to create its target.
    fs::create_symlink(dir / "elsewhere", dir / "dangling");
    auto r = fs_create_entry({dir.string(), "dangling", false});
    ASSERT_FALSE(r);
    // The text differs from "already exists" above: here the refusal is the system's, from the
    // creation itself, because a check that follows the link finds nothing at its target.
    EXPECT_EQ(r.error().full(), "create file failed: File exists");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));

    ASSERT_TRUE(fs_create_entry({dir.string(), "new.txt", false}));
    ASSERT_TRUE(fs_create_entry({dir.string(), "newdir", true}));
    EXPECT_TRUE(fs::is_regular_file(dir / "new.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "newdir"));
    // On this platform a backslash is part of a name.
    ASSERT_TRUE(fs_create_entry({dir.string(), "a\\b", false}));
    EXPECT_TRUE(fs::is_regular_file(dir / "a\\b"));
    EXPECT_EQ(fs_create_entry({(dir / "no-such").string(), "c", true}).error().full(),
              "create_dir failed: No such file or directory");
    EXPECT_EQ(fs_create_entry({(dir / "no-such").string(), "c", false}).error().full(),
              "create file failed: No such file or directory");
}

// A name is one path component: nothing is created or moved outside the folder, nor into a subfolder.
TEST_F(ExplorerTest, NamesThatLeaveTheFolderAreRefused) {
    // The folder sits one level down so that "../escaped" would land in dir and "../../escaped" in
    // its parent, both of which are checked afterwards.
    const fs::path inner = dir / "inner";
    fs::create_directories(inner / "sub");
    write_text(inner / "x.txt", "x");
    // "sub/deeper" has an existing parent, so only the name rule can refuse it. The last entry
    // passes its length so that the NUL stays inside the string; as a C string it would be cut to
    // "a".
    const std::string names[] = {"../escaped", "..", ".", "sub/deeper", "/tmp/velmora-explorer-escape",
                                 "../../escaped", "sub/", std::string("a\0b", 3)};
    for (const auto& name : names) {
        for (bool is_dir : {false, true}) {
            auto made = fs_create_entry({inner.string(), name, is_dir});
            ASSERT_FALSE(made) << name;
            EXPECT_EQ(made.error().full(), "name must be a single path component") << name;
        }
        auto moved = fs_rename_entry({(inner / "x.txt").string(), name});
        ASSERT_FALSE(moved) << name;
        EXPECT_EQ(moved.error().full(), "new_name must be a single path component") << name;
    }
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/velmora-explorer-escape"));
    EXPECT_TRUE(fs::is_empty(inner / "sub"));
    EXPECT_EQ(read_text(inner / "x.txt"), "x");
    // Dots inside a name are ordinary.
    ASSERT_TRUE(fs_create_entry({inner.string(), "..hidden", false}));
    ASSERT_TRUE(fs_rename_entry({(inner / "x.txt").string(), "x..txt"}));
    EXPECT_EQ(read_text(inner / "x..txt"), "x");
}

// A line break or another control character in a name breaks every line-based listing of the folder
// (git status, ls | while read, a log line) and can forge entries there.
TEST_F(ExplorerTest, NamesWithControlCharactersAreRefused) {
    write_text(dir / "x.txt", "x");
    // Some literals are split because a hex escape takes in every hex digit that follows, and "b"
    // is one. The multi-byte entries are U+0085, the next line control, and U+2028, the line
    // separator, so a check of ASCII bytes alone would miss them.
    const std::string names[] = {"a\nb", "evil\nx.txt", "a\rb", "a\tb", "a\x0b" "b", "a\fb", "a\x1b[31mb",
                                 "a\x7f", "a\xC2\x85" "b", "a\xE2\x80\xA8" "b", "trailing\n"};
    for (const auto& name : names) {
        for (bool is_dir : {false, true}) {
            auto made = fs_create_entry({dir.string(), name, is_dir});
            ASSERT_FALSE(made) << core::debug_quoted(name);
            EXPECT_EQ(made.error().full(), "name must not hold a line break or another control character");
        }
        auto moved = fs_rename_entry({at("x.txt"), name});
        ASSERT_FALSE(moved) << core::debug_quoted(name);
        EXPECT_EQ(moved.error().full(), "new_name must not hold a line break or another control character");
    }
    // Each comparison adds 0 or 1, so the sum counts whatever exists besides x.txt.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() != "x.txt";
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(test_support::read_text(dir / "x.txt"), "x");
    // Other characters outside ASCII are names like any other.
    ASSERT_TRUE(fs_create_entry({dir.string(), "r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 v2", false}));
    // The no-break space U+00A0 comes right after the control range that ends at U+009F, so this
    // guards the upper edge of the check.
    ASSERT_TRUE(fs_rename_entry({at("x.txt"), "caf\xC3\xA9\xC2\xA0x.txt"}));
}

TEST_F(ExplorerTest, RenameNeverReplaces) {
    write_text(dir / "x.txt", "x");
    write_text(dir / "y.txt", "y");
    // A plain POSIX rename would silently replace y.txt, so the target's existence has to make the
    // call fail, with both files intact.
    auto r = fs_rename_entry({at("x.txt"), "y.txt"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "rename failed: File exists");
    EXPECT_EQ(read_text(dir / "x.txt"), "x");
    EXPECT_EQ(read_text(dir / "y.txt"), "y");

    ASSERT_TRUE(fs_rename_entry({at("x.txt"), "z.txt"}));
    EXPECT_EQ(read_text(dir / "z.txt"), "x");
    EXPECT_FALSE(fs::exists(dir / "x.txt"));
    EXPECT_EQ(fs_rename_entry({"/", "y"}).error().full(), "path has no parent");
    EXPECT_EQ(fs_rename_entry({"", "y"}).error().full(), "path has no parent");
}

TEST_F(ExplorerTest, DeleteFilesFoldersAndLinks) {
    fs::create_directories(dir / "full" / "inner");
    write_text(dir / "full" / "inner" / "f", "");
    fs::create_directory(dir / "kept");
    write_text(dir / "kept" / "precious", "p");
    fs::create_directory_symlink(dir / "kept", dir / "link");

    // Without the recursive flag only an empty folder can be removed, and a refusal leaves the
    // contents alone.
    auto r = fs_delete_entry({at("full"), false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "remove_dir failed: Directory not empty");
    EXPECT_TRUE(fs::exists(dir / "full" / "inner" / "f"));
    ASSERT_TRUE(fs_delete_entry({at("full"), true}));
    EXPECT_FALSE(fs::exists(dir / "full"));

    // Removing a link to a folder recursively removes the link, never what it points to.
    ASSERT_TRUE(fs_delete_entry({at("link"), true}));
    EXPECT_EQ(read_text(dir / "kept" / "precious"), "p");

    write_text(dir / "f", "");
    ASSERT_TRUE(fs_delete_entry({at("f"), false}));
    EXPECT_EQ(fs_delete_entry({at("f"), false}).error().full(), "remove_file failed: No such file or directory");
    // A missing path is an error even when recursive, although std::filesystem::remove_all would
    // count it as nothing removed. The flag also decides which operation the message names.
    EXPECT_EQ(fs_delete_entry({at("f"), true}).error().full(), "remove_dir_all failed: No such file or directory");
}

TEST_F(ExplorerTest, RevealAsksTheFileManagerElseOpensTheFolder) {
    test_support::TempDir bin;
    const std::string log = (bin.path() / "log").string();
    test_support::write_script(bin.path() / "gdbus",
                               "echo \"gdbus $*\" >> " + log + "\n[ -f " + log + ".nobus ] && exit 1\nexit 0");
    test_support::write_script(bin.path() / "xdg-open", "echo \"xdg-open $*\" >> " + log);
    // The scripts' folder comes first so that they win over installed commands; the system folders
    // stay for whatever else is needed.
    test_support::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    core::Runtime rt(1);
    write_text(dir / "my file.txt", "");

    ASSERT_TRUE(core::block_on(rt, fs_reveal_in_finder({at("my file.txt")})));
    // The file goes out as a file URI, so the space in its name must appear as %20.
    EXPECT_EQ(read_text(log), "gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
                          "/org/freedesktop/FileManager1 --method org.freedesktop.FileManager1.ShowItems ['file://" +
                              dir.string() + "/my%20file.txt'] \n");

    write_text(log + ".nobus", "");
    // The log is cleared so that the search below can match only the second call.
    fs::remove(log);
    ASSERT_TRUE(core::block_on(rt, fs_reveal_in_finder({at("my file.txt")})));
    // The fallback gets the containing folder, not the file. The log is polled because the
    // launched script may write its line after the call has returned.
    EXPECT_TRUE(test_support::eventually([&] { return read_text(log).find("xdg-open " + dir.string() + "\n") != std::string::npos; }));
}

TEST(ExplorerArgs, EveryFieldIsRequired) {
    // The first two inputs each leave out a flag, is_dir and then recursive: neither quietly
    // defaults to false. A repeated key is refused as well, while an unknown one is ignored.
    EXPECT_FALSE(core::json::read_text<FsCreateEntryArgs>(R"({"parent":"/","name":"x"})"));
    EXPECT_FALSE(core::json::read_text<FsDeleteEntryArgs>(R"({"path":"/x"})"));
    EXPECT_FALSE(core::json::read_text<FsPathArgs>(R"({"path":"/x","path":"/y"})"));
    EXPECT_TRUE(core::json::read_text<FsRenameEntryArgs>(R"({"path":"/x","new_name":"y","extra":1})"));
}

}  // namespace
}  // namespace velmora::workbench
