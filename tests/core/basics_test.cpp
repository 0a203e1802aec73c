// Time text, ids, text helpers and files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono;

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 123400us needs
// six and becomes .123400, while 100ms stays .100 and is not cut to .1.
TEST(Time, Rfc3339FractionUsesFewestExactDigits) {
    const sys_time<nanoseconds> base = sys_days{2026y / December / 15} + 3h + 4min + 5s;
    const struct {
        nanoseconds frac;
        const char* want;
    } cases[] = {
        {0ns, "2026-12-15T03:04:05+00:00"},
        {123ms, "2026-12-15T03:04:05.123+00:00"},
        {123400us, "2026-12-15T03:04:05.123400+00:00"},
        {1ns, "2026-12-15T03:04:05.000000001+00:00"},
        {100ms, "2026-12-15T03:04:05.100+00:00"},
        {999999999ns, "2026-12-15T03:04:05.999999999+00:00"},
    };
    // The cast keeps the 1ns case only where the system clock counts in nanoseconds, as it does in
    // libstdc++.
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + c.frac)), c.want) << c.frac.count();
}

// Milliseconds are cut, not rounded: 1500ms plus 999us gives 1500. A time before 1970 gives 0
// here, while the text form goes on below the epoch.
TEST(Time, UnixMillisAndPre1970) {
    EXPECT_EQ(unix_millis(system_clock::time_point{} + 1500ms + 999us), 1500u);
    EXPECT_EQ(unix_millis(system_clock::time_point{} - 5s), 0u);
    EXPECT_EQ(rfc3339(system_clock::time_point{} - 1s), "1969-12-31T23:59:59+00:00");
}

TEST(Ids, UuidV4HasVersionAndVariantAndIsUnique) {
    const std::string a = uuid_v4(), b = uuid_v4();
    EXPECT_NE(a, b);
    // The size is asserted first because fixed positions are read next. Position 14 opens the
    // third group and holds the version; position 19 opens the fourth, where the variant bits 10
    // leave only 8, 9, a or b.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    ASSERT_TRUE(parse_uuid(a));
    EXPECT_EQ(format_uuid(*parse_uuid(a)), a);
}

// Hyphenated, plain, braced and urn:uuid: spellings are accepted in either letter case. A missing
// digit, another separator or a letter beyond f is refused.
TEST(Ids, ParseUuidForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"../../etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = parse_uuid(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            // Whatever spelling came in, formatting gives the one lower-case hyphenated form, so
            // equal ids end up as equal text.
            EXPECT_EQ(format_uuid(*r), canonical);
        }
    }
}

TEST(Ids, Sha256AndShortKey) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The short key is the first 16 of the 64 hex digits, which is 8 bytes of the hash.
    EXPECT_EQ(short_key("abc"), "ba7816bf8f01cfea");
}

TEST(Text, Utf8LossyReplacesEachInvalidSequence) {
    // A cut-off but well-begun sequence counts as one error, so E2 82 gives a single replacement.
    // ED may not be followed by A0, so there each of the three bytes is replaced by itself; C0 can
    // never lead, which gives two. The split literals keep the letter b from being read as part of
    // the hex escape.
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"h\xC3\xA9", "h\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.want);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
    EXPECT_FALSE(is_valid_utf8("a\xFF"));
}

// The characters take 1, 2 and 3 bytes, so they end at bytes 1, 3 and 6. A limit of 2 falls inside
// the second and backs up to 1, a limit of 5 backs up to 3, and a limit past the end returns the
// whole text. The last two checks count characters, not bytes.
TEST(Text, CuttingKeepsCharactersWhole) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, é, €
    EXPECT_EQ(utf8_prefix(s, 2), "a");
    EXPECT_EQ(utf8_prefix(s, 3), "a\xC3\xA9");
    EXPECT_EQ(utf8_prefix(s, 5), "a\xC3\xA9");
    EXPECT_EQ(utf8_prefix(s, 99), s);
    EXPECT_EQ(utf8_char_count(s), 3u);
    EXPECT_EQ(utf8_first_chars(s, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8_first_chars(s, 5), s);
}

TEST(Text, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("\xE2\x80\x83 \t x y \xC2\xA0\n"), "x y");  // em space, no-break space
    EXPECT_EQ(trim_unicode("\xE3\x80\x80"), "");                        // ideographic space
    EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
    // The ASCII version stops at the no-break space, and so keeps its two bytes.
    EXPECT_EQ(trim_ascii(" \xC2\xA0x "), "\xC2\xA0x");
}

TEST(Files, HomeAndConfigDir) {
    test_support::TempHome home;
    EXPECT_EQ(home_dir().value(), home.path());
    EXPECT_EQ(config_dir().value(), home.path() / ".velmora");
    // Asking for the path must not create the folder, so this has to be checked before
    // ensure_config_dir() makes it.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora"));
    auto dir = ensure_config_dir();
    ASSERT_TRUE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Files, HomeFallsBackToPasswordDatabase) {
    test_support::TempHome home;
    ::setenv("HOME", "", 1);
    // An empty HOME counts as unset. The answer then depends on the account running the test, so
    // only its presence is checked.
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
    // A temporary left behind by either write would raise the count above one.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Files, StaleTemporariesOfKilledWritersAreRemovedAndNothingElse) {
    test_support::TempDir dir;
    const auto target = dir.path() / "meta.json";
    ASSERT_TRUE(write_file_atomic(target, "{}"));
    const std::string ours = temp_path_for(target).filename().string();
    ASSERT_TRUE(ours.starts_with(".meta.json.tmp-")) << ours;
    // The prefix ".meta.json.tmp-" is 15 characters long and the next 16 identify the writer. The
    // assertion above also keeps substr() from starting past the end of a shorter name.
    const std::string writer = ours.substr(15, 16);
    // To be removed, a file must carry this target's prefix, have lower-case hex parts of the
    // exact length, be old enough and not bear the running writer's own mark. The refused cases
    // each break one of these rules, so loosening a rule shows up under the name of its case.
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
    // The ages are set after the writes, since writing a file renews its modification time.
    for (const auto& c : cases) test_support::set_mtime_ago(dir.path() / c.name, c.age);
    // A folder and a link with a temporary's name are not files a writer left.
    const auto folder = dir.path() / ".meta.json.tmp-1111111111111111";
    std::filesystem::create_directory(folder);
    test_support::set_mtime_ago(folder, 2min);
    const auto link = dir.path() / ".meta.json.tmp-2222222222222222";
    std::filesystem::create_symlink(target, link);
    // With the target aged, a check that followed the link would find an old regular file and
    // remove the link. It also shows that the target itself is spared at any age.
    test_support::set_mtime_ago(target, 2min);

    // Two is the number of table rows marked as removed; the folder and the link do not count.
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
    // Without write permission on the folder no temporary can be created or renamed in it, though
    // the old file itself could still be opened for writing.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    const bool root = ::geteuid() == 0;  // root may write anyway
    // The result is kept and judged only after the folder's permissions have been put back.
    auto r = write_file_atomic(path, "new");
    ::chmod(dir.path().c_str(), 0700);
    if (!root) {
        EXPECT_FALSE(r);
        EXPECT_EQ(read_file(path).value(), "old");
    }
    // Writing does not create missing parent folders; that is left to the caller.
    auto missing = write_file_atomic(dir.path() / "no-such-folder" / "x.json", "data");
    EXPECT_FALSE(missing);
    EXPECT_FALSE(read_file(dir.path() / "absent"));
}

TEST(Files, CreateDirsRefusesAFileInTheWay) {
    test_support::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "f", "x"));
    // A regular file stands where a parent folder is needed, so the path cannot be made. The next
    // call shows that several missing levels are created at once.
    EXPECT_FALSE(create_dirs(dir.path() / "f" / "sub"));
    EXPECT_TRUE(create_dirs(dir.path() / "a" / "b" / "c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
}

}  // namespace
}  // namespace velmora::core

#include "core/log.hpp"

namespace velmora::core {
namespace {

TEST(Log, KeyValueFieldsAndMasking) {
    // Each field starts with a space, so fields can be appended straight to a message. Values that
    // are empty or hold spaces, quotes or line breaks are quoted and escaped, which keeps an entry
    // on one line.
    EXPECT_EQ(kv("topic", "pty"), " topic=pty");
    EXPECT_EQ(kv("error", "no such file"), " error=\"no such file\"");
    EXPECT_EQ(kv("error", "a\"b\nc"), " error=\"a\\\"b\\nc\"");
    EXPECT_EQ(kv("empty", ""), " empty=\"\"");
    EXPECT_EQ(kv("count", 42), " count=42");
    EXPECT_EQ(mask_secret("tok_abcdef1234"), "****1234");
    // Normally the last four characters stay readable. A secret of just four would be shown whole
    // that way, so only the stars are left.
    EXPECT_EQ(mask_secret("abcd"), "****");
}

TEST(Time, Rfc3339RightAcrossSecondsAndDaysInAnyOrder) {
    // The text of a second is kept between calls: going back and forth must never reuse a stale one.
    const sys_time<nanoseconds> a = sys_days{2026y / December / 31} + 23h + 59min + 59s + 5ms;
    // The same second returns after its neighbours, so a kept text has to be matched to its own
    // second each time. The fourth row lands on .000 (58.005 + 0.995) and drops the fraction. One
    // nanosecond before the epoch belongs to second -1 with a fraction of 999999999, which
    // rounding toward zero would get wrong.
    const struct {
        sys_time<nanoseconds> t;
        const char* want;
    } cases[] = {
        {a, "2026-12-31T23:59:59.005+00:00"},
        {a + 1s, "2027-01-01T00:00:00.005+00:00"},
        {a, "2026-12-31T23:59:59.005+00:00"},
        {a - 1s + 995ms, "2026-12-31T23:59:59+00:00"},
        {a - 24h, "2026-12-30T23:59:59.005+00:00"},
        {sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
        {a + 1s, "2027-01-01T00:00:00.005+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(c.t)), c.want);
}

TEST(Text, InvalidUtf8FoundAtAnyPlaceInLongAsciiRuns) {
    // A length of 21 is no multiple of 8 or 16, so a validator that reads blocks of bytes meets
    // the bad byte inside a block, at its edges and in the leftover tail.
    const std::string ascii(21, 'a');
    for (size_t at = 0; at <= ascii.size(); ++at) {
        std::string bad = ascii, good = ascii;
        // Before the last position an ASCII letter follows the lead byte; at position 21 the text
        // simply ends there. Both must be refused.
        bad.insert(at, "\xC3");           // a lead byte without its continuation
        good.insert(at, "\xE2\x82\xAC");  // a whole character
        EXPECT_FALSE(is_valid_utf8(bad)) << at;
        EXPECT_TRUE(is_valid_utf8(good)) << at;
    }
    EXPECT_TRUE(is_valid_utf8(ascii));
    EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace velmora::core
