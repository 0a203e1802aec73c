/*
 * Pins down the shared helpers for reading other tools' session stores: path and text rules,
 * JSON-lines readers in both directions, file listing and file identity. The tests write real
 * files into a temporary directory and compare values, error texts and the number of warnings. A
 * recurring distinction runs through them: reading many lines skips a bad one and goes on, while
 * asking for the first line reports it as an error. Size, line length and nesting depth are
 * bounded, and the expected numbers sit right at those bounds.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapters/external_sessions.hpp"
#include "support/deep_json.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/planted.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters::external_sessions {
namespace {

namespace fs = std::filesystem;

TEST(ExternalSessions, TextRules) {
    // Surrounding blanks and trailing slashes go, and backslashes become slashes. A path of
    // slashes alone keeps one, so the root does not turn into an empty string. Case and "." parts
    // are left as they are.
    EXPECT_EQ(normalize_cwd("  C:\\Users\\me\\proj\\  "), "C:/Users/me/proj");
    EXPECT_EQ(normalize_cwd("///"), "/");
    EXPECT_EQ(normalize_cwd("  "), "");
    EXPECT_EQ(normalize_cwd("/Home/Me/./x/"), "/Home/Me/./x");

    // A match must end at a path component, so "project" is not inside "proj". The root matches
    // only itself; otherwise it would take in every absolute path.
    struct Match { std::string candidate, base; bool yes; } matches[] = {
        {"/home/me/proj/sub", "/home/me/proj", true}, {"/home/me/proj", "/home/me/proj/", true},
        {"/home/me/project", "/home/me/proj", false}, {"", "/home/me/proj", false},
        {"/home/me", "/", false}, {"/", "/", true}, {"/Home/me/proj", "/home/me/proj", false},
    };
    for (const auto& m : matches) EXPECT_EQ(cwd_matches(m.candidate, m.base), m.yes) << m.candidate << " in " << m.base;

    EXPECT_EQ(claude_encode_project_path("C:\\Users\\me\\my_app"), "C--Users-me-my-app");
    // Each character outside ASCII letters and digits becomes one dash, counted by character and
    // not by byte: the two-byte é gives one dash and the space another.
    EXPECT_EQ(claude_encode_project_path("/home/me/Caf\u00e9 x"), "-home-me-Caf--x");

    EXPECT_EQ(make_title("  ", "abc"), "abc");
    EXPECT_EQ(make_title(std::string(80, 'a'), "x"), std::string(80, 'a'));
    EXPECT_EQ(make_title(std::string(81, 'a'), "x"), std::string(80, 'a') + "\u2026");
    std::string wide;
    for (int i = 0; i < 81; ++i) wide += "\u00e9";
    // The limit of 80 counts characters. Here 81 two-byte characters make 162 bytes, and the first
    // 80 of them are 160 bytes, so the cut does not split a character.
    EXPECT_EQ(make_title(wide, "x"), wide.substr(0, 160) + "\u2026");
    EXPECT_EQ(make_title(" two\nlines ", "x"), "two\nlines");

    EXPECT_EQ(epoch_to_iso(1714564800), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(epoch_to_iso(1714564800123), "2024-05-01T12:00:00+00:00");
    // 10^12 itself is seconds (a year past 9999, so nothing); one more is milliseconds.
    EXPECT_EQ(epoch_to_iso(1'000'000'000'000), std::nullopt);
    // Read as milliseconds this is 1,000,000,000.001 seconds, and the fraction is dropped.
    EXPECT_EQ(epoch_to_iso(1'000'000'000'001), "2001-09-09T01:46:40+00:00");
    EXPECT_EQ(epoch_to_iso(-86400), "1969-12-31T00:00:00+00:00");
    // Past the nanosecond clock's range (1677..2262) but still a four-digit year.
    EXPECT_EQ(epoch_to_iso(32'503'680'000), "3000-01-01T00:00:00+00:00");
    EXPECT_EQ(epoch_to_iso(253'402'300'799), "9999-12-31T23:59:59+00:00");
    EXPECT_EQ(epoch_to_iso(-62'135'596'800), "0001-01-01T00:00:00+00:00");
    // Year 0 is the lowest year accepted; one second earlier would need a negative year and gives
    // nothing.
    EXPECT_EQ(epoch_to_iso(-62'167'219'200), "0000-01-01T00:00:00+00:00");
    EXPECT_EQ(epoch_to_iso(-62'167'219'201), std::nullopt);
    EXPECT_EQ(epoch_to_iso(std::nullopt), std::nullopt);

    EXPECT_EQ(extract_text(nlohmann::json("hi")), "hi");
    // Only objects whose "text" is a string contribute, joined by a newline. The bare string "s"
    // and the number 1 are passed over.
    EXPECT_EQ(extract_text(nlohmann::json::parse(R"([{"text":"a"},{"type":"x"},"s",{"text":1},{"text":"b"}])")), "a\nb");
    EXPECT_EQ(extract_text(nlohmann::json::parse(R"({"text":"a"})")), "");

    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // end after "a" and be a valid id.
    for (std::string bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)})
        EXPECT_FALSE(check_thread_id(bad)) << bad;
    for (std::string good : {"0199a-uuid", "ses_123", "rollout-2025.jsonl"}) EXPECT_TRUE(check_thread_id(good)) << good;
}

TEST(ExternalSessions, JsonLines) {
    test_support::TempDir dir;
    auto p = dir.path() / "t.jsonl";
    // Of the non-blank lines three survive. "{broken" does not parse, and "[2] trailing" is
    // dropped because a line must hold one value and nothing after it. Blanks and a carriage
    // return around "s" do no harm.
    test_support::write_text(p, "{\"a\":1}\r\n\n  {broken\n[2] trailing\n \"s\" \r\n{\"b\":\"\xff\"}\n\n");
    auto v = iter_json_lines(p);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 3u);
    EXPECT_EQ((*v)[0]["a"], 1);
    EXPECT_EQ((*v)[1], "s");
    EXPECT_EQ((*v)[2]["b"], "\ufffd") << "a torn character is replaced, not fatal";

    auto first = read_first_json_line(p);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first)["a"], 1);

    auto broken = dir.path() / "b.jsonl";
    test_support::write_text(broken, "\n  {nope\n{\"a\":1}\n");
    auto bf = read_first_json_line(broken);
    // Blank lines before the first value are skipped, but a broken first line is an error; the
    // good line after it is not used instead.
    ASSERT_FALSE(bf);
    EXPECT_EQ(bf.error().outermost(), "parse first json line of " + broken.string());

    auto blank = dir.path() / "blank.jsonl";
    test_support::write_text(blank, " \n\r\n");
    auto bl = read_first_json_line(blank);
    // A file with only blank lines is a success holding no value, which callers must tell apart
    // from a failed read.
    ASSERT_TRUE(bl);
    EXPECT_FALSE(*bl);

    auto missing = iter_json_lines(dir.path() / "none.jsonl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "read " + (dir.path() / "none.jsonl").string());
}

// Collects what either reader visits, in visiting order, so a backward result has to be reversed
// before comparing. Returning true from the visitor asks for the next value.
std::vector<nlohmann::json> values_of(const fs::path& p, bool backward, const ReadLimits& limits = {}) {
    std::vector<nlohmann::json> out;
    auto collect = [&out](nlohmann::json&& v) {
        out.push_back(std::move(v));
        return true;
    };
    auto r = backward ? for_each_json_line_backward(p, collect, limits) : for_each_json_line(p, collect, limits);
    EXPECT_TRUE(r) << r.error().full();
    return out;
}

// The line readers hold one line at a time and read in 64 KiB pieces: lines that straddle them, lines longer
// than the bound (skipped with a warning), and both directions giving the same values.
TEST(ExternalSessions, JsonLinesInBothDirections) {
    test_support::TempDir dir;
    auto p = dir.path() / "t.jsonl";
    std::string text;
    std::vector<nlohmann::json> want;
    // The lengths lie around 65,536 and its multiples, so that values and line ends fall on
    // different sides of a piece boundary. Odd lengths end in CRLF, and the row with 3 is followed
    // by an empty line and a blank one.
    for (size_t n : {0, 10, 65'530, 65'536, 70'000, 3, 131'072, 200'000, 1}) {
        nlohmann::json v = {{"n", n}, {"pad", std::string(n, 'p')}};
        text += v.dump() + (n % 2 ? "\r\n" : "\n") + (n == 3 ? "\n   \n" : "");
        want.push_back(std::move(v));
    }
    // The last line has no newline at its end and 300,000 spaces before the 7, so the backward
    // reader must cross several blank pieces before it finds the start of the line.
    text += "{\"torn\":\"\xff\"}\n{broken\n" + test_support::nested_arrays(100'000) + "\n" + std::string(300'000, ' ') + "7";
    want.push_back({{"torn", "\ufffd"}});
    want.push_back(7);
    test_support::write_text(p, text);

    test_support::LogCapture log;
    EXPECT_EQ(values_of(p, false), want);
    auto back = values_of(p, true);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);
    // One deep line, met once in each direction, makes two warnings.
    EXPECT_EQ(log.starting_with("json: skipping a value nested deeper than 100 levels").size(), 2u);

    // Lines longer than the bound are skipped whole, in either direction.
    const ReadLimits small{.max_file_bytes = 1 << 30, .max_line_bytes = 100'000};
    // The 7 is excluded by hand: its value dumps to one byte, but its line is 300,001 bytes long,
    // and the bound applies to the line as written.
    std::vector<nlohmann::json> short_ones;
    for (const auto& v : want)
        if (v.dump().size() <= 100'000 && v != 7) short_ones.push_back(v);
    EXPECT_EQ(values_of(p, false, small), short_ones);
    back = values_of(p, true, small);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, short_ones);
    // The two 131,072 and 200,000 rows, the deep row and the blank-padded last line.
    EXPECT_EQ(log.starting_with("external_sessions: skipping a line longer than 100000 bytes").size(), 8u);

    // The visitor stops the reading.
    size_t seen = 0;
    // The visitor returns true at 1 and false at 2, so reading ends after two values. Stopping
    // early still counts as success.
    ASSERT_TRUE(for_each_json_line_backward(p, [&seen](nlohmann::json&&) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2u);

    auto missing = for_each_json_line_backward(dir.path() / "none", [](nlohmann::json&&) { return true; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "read " + (dir.path() / "none").string());
}

// Reading the first line reads no further; reading a whole file stops at the size bound.
TEST(ExternalSessions, FirstLineAndSizeBound) {
    test_support::TempDir dir;
    auto p = dir.path() / "t.jsonl";
    test_support::write_text(p, "\n{\"a\":1}\n" + test_support::nested_arrays(100'000) + "\n");
    test_support::LogCapture log;
    auto first = read_first_json_line(p);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first)["a"], 1);
    EXPECT_TRUE(log.lines().empty()) << "the deep second line was not read";

    auto deep = dir.path() / "deep.jsonl";
    test_support::write_text(deep, test_support::nested_arrays(100'000) + "\n{\"a\":1}\n");
    auto refused = read_first_json_line(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "parse first json line of " + deep.string() + ": JSON nested deeper than 100 levels");
    auto too_long = read_first_json_line(p, {.max_file_bytes = 1 << 20, .max_line_bytes = 4});
    // The first non-blank line has 7 bytes against a limit of 4. It is refused, not skipped as in
    // the many-line readers, since skipping would present a later line as the first.
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().full(), "parse first json line of " + p.string() + ": line longer than 4 bytes");

    const auto size = fs::file_size(p);
    // A file exactly as large as the limit is accepted; with the limit one byte lower the whole
    // read fails and returns no partial values.
    EXPECT_TRUE(check_file_size(p, {.max_file_bytes = size}));
    auto over = iter_json_lines(p, {.max_file_bytes = size - 1});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full(), fmt::format("{} is {} bytes; threads are read from files of at most {} bytes",
                                               p.string(), size, size - 1));
}

// The tools' stores are the agents' to write: a device or a FIFO in a transcript's place fails the read at once,
// and a huge file fails the whole-thread read on its size.
TEST(ExternalSessions, PlantedTranscriptsFailAtOnce) {
    test_support::TempDir dir;
    const auto p = dir.path() / "t.jsonl";
    for (const auto kind : test_support::kPlantedKinds) {
        SCOPED_TRACE(test_support::planted_name(kind));
        test_support::plant(p, kind);
        EXPECT_FALSE(iter_json_lines(p));
        // A sparse huge file is still a regular file, so the "not a regular file" checks below do
        // not apply to it.
        if (kind == test_support::Planted::SparseHuge) continue;
        auto first = read_first_json_line(p);
        ASSERT_FALSE(first);
        // The first-line reader returns a different result type, so its error is wrapped again to
        // let one loop check all three readers.
        std::vector<core::Result<void>> reads{std::unexpected(first.error()),
                                              for_each_json_line(p, [](nlohmann::json&&) { return true; }),
                                              for_each_json_line_backward(p, [](nlohmann::json&&) { return true; })};
        for (const auto& r : reads) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().full().find(p.string() + " is not a regular file"), std::string::npos) << r.error().full();
        }
    }
}

TEST(ExternalSessions, ListingAndWalking) {
    test_support::TempDir dir;
    auto root = dir.path() / "store";
    test_support::write_text(root / "old.jsonl", "1");
    test_support::write_text(root / "new.jsonl", "2");
    test_support::write_text(root / "other.json", "3");
    test_support::write_text(root / "sub" / "deep.jsonl", "4");
    test_support::write_text(dir.path() / "outside" / "linked.jsonl", "5");
    // Set ages of 300, 10 and 100 seconds make the newest-first order independent of how quickly
    // the files were written.
    test_support::set_mtime_ago(root / "old.jsonl", std::chrono::seconds(300));
    test_support::set_mtime_ago(root / "new.jsonl", std::chrono::seconds(10));
    test_support::set_mtime_ago(root / "sub" / "deep.jsonl", std::chrono::seconds(100));
    fs::create_symlink(root / "new.jsonl", root / "alias.jsonl");
    fs::create_directory_symlink(dir.path() / "outside", root / "linkdir");

    auto listed = list_files_with_suffix(root, ".jsonl");
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (auto& p : *listed) names.push_back(p.filename().string());
    // Listing stays in the one folder: new, old and the link alias remain, while other.json has
    // the wrong suffix and sub is not entered. Only the last place is asserted by position,
    // because alias and new lead to the same file.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.back(), "old.jsonl");
    EXPECT_NE(std::find(names.begin(), names.end(), "alias.jsonl"), names.end()) << "a link to a file counts";

    auto walked = walk_files_with_suffix(root, ".jsonl");
    names.clear();
    for (auto& p : walked) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"new.jsonl", "deep.jsonl", "old.jsonl"}))
        << "links skipped, subfolders searched, newest first";

    // A missing folder is an empty store, not an error.
    auto none = list_files_with_suffix(dir.path() / "missing", ".jsonl");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(walk_files_with_suffix(dir.path() / "missing", ".jsonl").empty());
}

TEST(ExternalSessions, FileIdentityChangesWithTheFile) {
    test_support::TempDir dir;
    auto p = dir.path() / "f.jsonl";
    test_support::write_text(p, "abc");
    auto a = file_identity(p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 3u);
    EXPECT_TRUE(a->fingerprint.starts_with("ctime:")) << a->fingerprint;
    EXPECT_TRUE(a->fingerprint.ends_with(":size:3")) << a->fingerprint;
    EXPECT_EQ(file_identity(p), a);
    // Only the file's times change here; the content and the size of 3 stay the same. The
    // fingerprint must still differ, so a rewrite of equal length can be noticed.
    test_support::set_mtime_ago(p, std::chrono::seconds(50));
    auto b = file_identity(p);
    ASSERT_TRUE(b);
    EXPECT_NE(b->fingerprint, a->fingerprint);
    EXPECT_FALSE(file_identity(dir.path() / "none"));
}

}  // namespace
}  // namespace velmora::adapters::external_sessions
