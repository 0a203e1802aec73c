// The rules that fill event fields: prompt cut, output lines, end events, the default line
// parser, and the texts of automation and memory events.
#include "model/event_rules.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::model {

// Checks the event rules by tables: a row pairs an input with the exact result wanted, and a loop
// runs the function under test on it. Rows about whole events compare JSON text, so an event first
// goes through timeless(), which checks its time and empties it, as the clock would otherwise
// change the text from run to run. The splitter tests feed a row's reads in order to one
// LineSplitter, gather the lines, and ask for the rest after the last read, since the rest is what
// no line end has closed yet.
void PrintTo(const SessionEvent& e, std::ostream* os);

namespace {

using nlohmann::json_literals::operator""_json;

// Takes a string, not a char, so that a character of several bytes such as "é" can be repeated,
// which std::string(n, c) cannot do. With n at 0 the result is empty.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += s;
    return out;
}

// Checks the shape, not the calendar: month 99 would pass. The offset must be written "+00:00", so
// a time ending in "Z" fails, and a fraction needs at least one digit after its point. regex_match
// has to match the whole string, so text before or after the time fails too.
bool is_event_time(const std::string& t) {
    static const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");
    return std::regex_match(t, shape);
}

// The event's text with its time checked and blanked, so that tables can hold exact texts.
std::string timeless(SessionEvent e) {
    // The generic lambda is compiled for each kind in the variant, so a new kind without a string
    // member "at" breaks the build here. The event was passed by value, so the caller's copy keeps
    // its time.
    std::visit(
        [](auto& k) {
            EXPECT_TRUE(is_event_time(k.at)) << k.at;
            // Cleared, not removed: the key stays in the JSON, which is why the wanted texts end
            // in "at":"".
            k.at.clear();
        },
        e.kinds());
    return to_text(e);
}

// The limit of 4000 bytes holds for the prompt text that is kept; the suffix comes on top, so a
// cut prompt can reach 4014 bytes. With 3998 "a", "é" and "b" there are 4001 bytes: "é" ends
// exactly at byte 4000 and stays, and "b" alone is dropped.
TEST(PromptCut, KeepsUpTo4000BytesAndCutsOnACharacterBoundary) {
    const std::string suffix = "\u2026[truncated]";
    // Three bytes for the ellipsis in UTF-8 and eleven for "[truncated]". The test stops here if
    // the compiler encodes the literal otherwise, since the wanted texts built from it would then
    // be wrong.
    ASSERT_EQ(suffix.size(), 14u);
    struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {std::string(4000, 'a'), std::string(4000, 'a')},
        {std::string(4001, 'a'), std::string(4000, 'a') + suffix},
        // "é" takes bytes 4000 and 4001: dropped whole.
        {std::string(3999, 'a') + "é", std::string(3999, 'a') + suffix},
        {std::string(3998, 'a') + "é" + "b", std::string(3998, 'a') + "é" + suffix},
    };
    // The size is printed to tell the rows apart, as thousands of equal letters would not.
    for (const auto& c : cases) EXPECT_EQ(truncate_prompt_for_broadcast(c.in), c.want) << c.in.size();
}

TEST(LineSplitter, SplitsAtLineFeedsAcrossReads) {
    struct {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        // No value means that no bytes are held, which is not the same as an empty line: that one
        // comes out as "" among the lines. A lone "\r" at the end is held, as a "\n" may follow,
        // and comes out as text if none does.
        std::optional<std::string> rest;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}, std::nullopt},
        {{"\n", "\n"}, {"", ""}, std::nullopt},
        {{"a\r\n\r\n"}, {"a", ""}, std::nullopt},
        // A "\r\n" split between two reads is still one line end; a "\r" inside a line stays.
        {{"a\r", "\nb"}, {"a"}, "b"},
        {{"x\ry\n"}, {"x\ry"}, std::nullopt},
        {{"par", "tial", " line"}, {}, "partial line"},
        {{"a\r"}, {}, "a\r"},
        // A character split between reads; invalid bytes replaced.
        {{"\xC3", "\xA9\n"}, {"é"}, std::nullopt},
        {{"bad\xff\xfe\n", "\x80"}, {"bad\uFFFD\uFFFD"}, "\uFFFD"},
        // The lines of a read are checked together: one invalid line among valid ones is the only one
        // replaced, in whichever read it comes and wherever its line began; a character cut by a line end
        // is invalid on both sides.
        {{"ok\nbad\xff\nfine\n"}, {"ok", "bad\uFFFD", "fine"}, std::nullopt},
        {{"a\nb\n", "c\xff\nd\n"}, {"a", "b", "c\uFFFD", "d"}, std::nullopt},
        {{"a\nb", "\xff\nc\n"}, {"a", "b\uFFFD", "c"}, std::nullopt},
        {{"x\xC3\n\xA9y\n"}, {"x\uFFFD", "\uFFFDy"}, std::nullopt},
    };
    for (const auto& c : cases) {
        LineSplitter s;
        std::vector<std::string> got;
        // The same splitter takes all reads of a row, because bytes left over from one belong to
        // the next. For "a\r" then "\nb", the first read yields nothing, the second yields "a",
        // and "b" is held.
        for (const auto& r : c.reads)
            for (auto& l : s.feed(r)) got.push_back(std::move(l));
        EXPECT_EQ(got, c.lines) << c.reads.front();
        // has_rest() must be asked before take_rest(), which hands the bytes over and leaves the
        // splitter empty. The second take checks that the same bytes are not given twice.
        EXPECT_EQ(s.has_rest(), c.rest.has_value());
        EXPECT_EQ(s.take_rest(), c.rest) << c.reads.front();
        EXPECT_FALSE(s.has_rest());
        EXPECT_EQ(s.take_rest(), std::nullopt);
    }
}

// The line grows to 20000 bytes over 10000 reads, and this must stay within the default cap: past
// it, a feed would return a piece before the line feed comes and the loop's check would fail.
TEST(LineSplitter, ALongLineInManySmallReadsComesOutWhole) {
    LineSplitter s;
    for (int k = 0; k < 10000; ++k) EXPECT_TRUE(s.feed("xy").empty());
    const auto lines = s.feed("\nz");
    // Stops the test on a wrong count, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], repeat("xy", 10000));
    EXPECT_EQ(s.take_rest(), "z");
}

TEST(LineSplitter, LinesLongerThanTheCapComeInPiecesBetweenCharacters) {
    struct {
        // Counted in bytes as read, before invalid ones are replaced: four "\x80" fill a cap of 4,
        // yet come out as four U+FFFD, which take 12 bytes.
        size_t cap;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        // A piece that just fills the cap is held until more bytes show whether its line ends
        // there. So "abcdefghijkl" gives "abcd" and "efgh" but keeps "ijkl", and "abcd\n" gives
        // one line with no empty one after it.
        std::optional<std::string> rest;
    } cases[] = {
        {4, {"abcdefghij\n"}, {"abcd", "efgh", "ij"}, std::nullopt},
        {4, {"abcd\n", "abcdefgh\n"}, {"abcd", "abcd", "efgh"}, std::nullopt},
        {4, {"ab", "cd", "ef"}, {"abcd"}, "ef"},
        {4, {"abcdefghijkl"}, {"abcd", "efgh"}, "ijkl"},
        // The line end's "\r" is no text of the line; a "\r" followed by more is.
        {4, {"abcd\r", "\n"}, {"abcd"}, std::nullopt},
        {4, {"abcd\r", "x\n"}, {"abcd", "\rx"}, std::nullopt},
        // A character is never cut in two; bytes that are no character are cut where they fall.
        {4, {"abc\xC3\xA9\n"}, {"abc", "é"}, std::nullopt},
        {4, {"ab", "c\xF0\x9F\x98", "\x80z"}, {"abc", "\xF0\x9F\x98\x80"}, "z"},
        {4, {"\x80\x80\x80\x80\x80\x80\n"}, {"\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD"}, std::nullopt},
    };
    for (const auto& c : cases) {
        LineSplitter s(c.cap);
        std::vector<std::string> got;
        for (const auto& r : c.reads)
            for (auto& l : s.feed(r)) got.push_back(std::move(l));
        EXPECT_EQ(got, c.lines) << c.reads.front();
        EXPECT_EQ(s.take_rest(), c.rest) << c.reads.front();
    }
}

// At the end of the stream the rest comes in pieces no longer than the cap, like any line: a cap-long line
// whose "\r" came last (next() kept it back as the start of a line end) is the line, then the "\r".
TEST(LineSplitter, TheRestAtTheEndRespectsTheCap) {
    struct {
        size_t cap;
        std::string bytes;
        std::vector<std::string> lines;
        // The pieces in the order they are taken. "abc\r" is 4 bytes and fits the cap, so it stays
        // whole; "abcd\r" is 5 and has to come in two.
        std::vector<std::string> rests;
    } cases[] = {
        {4, "abcd\r", {}, {"abcd", "\r"}},
        {4, "xy\nabcd\r", {"xy"}, {"abcd", "\r"}},
        {4, "abc\r", {}, {"abc\r"}},
        {4, "abcdefgh\r", {"abcd"}, {"efgh", "\r"}},
        {4, "ab\xC3\xA9\r", {}, {"ab\xC3\xA9", "\r"}},
        {kLineCap, std::string(kLineCap, 'z') + "\r", {}, {std::string(kLineCap, 'z'), "\r"}},
    };
    for (const auto& c : cases) {
        LineSplitter s(c.cap);
        EXPECT_EQ(s.feed(c.bytes), c.lines) << c.bytes.size();
        std::vector<std::string> rests;
        // One take may not empty the splitter when more than a cap's worth is held, so a caller at
        // the end of the stream has to repeat it until no value comes back.
        while (auto rest = s.take_rest()) {
            EXPECT_LE(rest->size(), c.cap);
            rests.push_back(std::move(*rest));
        }
        EXPECT_EQ(rests, c.rests) << c.bytes.size();
        EXPECT_FALSE(s.has_rest());
    }
}

TEST(LineSplitter, OutputThatNeverEndsALineKeepsEveryByteInOrder) {
    // Reads of every size up to 9000 bytes, against the real cap.
    std::string all;
    // Steps of 7 through 26 letters visit all of them before repeating, and neighbours always
    // differ, so bytes that are lost, doubled or swapped show in the joined text. No line end is
    // among them. The 12345 bytes beyond five caps are left for the rest.
    for (size_t i = 0; all.size() < 5 * kLineCap + 12345; ++i) all += static_cast<char>('a' + i * 7 % 26);
    LineSplitter s;
    std::string joined;
    size_t pieces = 0;
    // The position moves by the size just fed before the next size is worked out; the other way
    // round, bytes would be skipped or fed twice. The sizes begin 1, 32, 993, 3781. substr()
    // shortens the last read to what is left.
    for (size_t at = 0, step = 1; at < all.size(); at += step, step = step * 31 % 9001 + 1)
        for (auto& piece : s.feed(std::string_view(all).substr(at, step))) {
            // Exactly the cap, since one-byte letters never force a cut to move back to a
            // character's start.
            EXPECT_EQ(piece.size(), kLineCap);
            joined += piece;
            ++pieces;
        }
    EXPECT_EQ(pieces, 5u);
    joined += s.take_rest().value_or("");
    EXPECT_EQ(joined, all);
}

// With replacement off, invalid bytes pass unchanged through both feed() and take_rest(), and the
// cap still applies: of the five bytes after the line feed, four make a piece and "\xfb" is the
// rest.
TEST(LineSplitter, KeepsInvalidBytesWhenAsked) {
    LineSplitter s(4, /*replace_invalid=*/false);
    EXPECT_EQ(s.feed("ab\xff\n\xff\xfe\xfd\xfc\xfb"), (std::vector<std::string>{"ab\xff", "\xff\xfe\xfd\xfc"}));
    EXPECT_EQ(s.take_rest(), "\xfb");
}

// A missing exit code means different things: a piped run has failed, while a tmux or reattached
// run has completed with a null code. The last argument of tmux_exit_event() set to true makes the
// run failed even with code 0. Reattached runs word their failure differently.
TEST(EndEvents, TellTheEndOfEveryKindOfRun) {
    struct {
        SessionEvent event;
        // The "~" in the raw string marks is needed: a message such as "exited with code Some(2)"
        // holds a bracket followed by a quote, which would end a plain raw string early.
        const char* text;
    } cases[] = {
        {piped_exit_event("s", 0), R"~({"type":"completed","session_id":"s","exit_code":0,"at":""})~"},
        {piped_exit_event("s", 2), R"~({"type":"failed","session_id":"s","message":"exited with code Some(2)","at":""})~"},
        {piped_exit_event("s", -1), R"~({"type":"failed","session_id":"s","message":"exited with code Some(-1)","at":""})~"},
        {piped_exit_event("s", std::nullopt), R"~({"type":"failed","session_id":"s","message":"exited with code None","at":""})~"},
        {wait_failed_event("s", "No child processes"),
         R"~({"type":"failed","session_id":"s","message":"wait failed: No child processes","at":""})~"},
        {stopped_event("s"), R"~({"type":"stopped","session_id":"s","reason":"user_request","at":""})~"},
        {tmux_exit_event("s", 0, false), R"~({"type":"completed","session_id":"s","exit_code":0,"at":""})~"},
        {tmux_exit_event("s", std::nullopt, false), R"~({"type":"completed","session_id":"s","exit_code":null,"at":""})~"},
        {tmux_exit_event("s", 3, false), R"~({"type":"failed","session_id":"s","message":"exited with code Some(3)","at":""})~"},
        {tmux_exit_event("s", 0, true), R"~({"type":"failed","session_id":"s","message":"exited with code Some(0)","at":""})~"},
        {tmux_exit_event("s", std::nullopt, true),
         R"~({"type":"failed","session_id":"s","message":"exited with code None","at":""})~"},
        {reattached_exit_event("t", 0), R"~({"type":"completed","session_id":"t","exit_code":0,"at":""})~"},
        {reattached_exit_event("t", 7), R"~({"type":"failed","session_id":"t","message":"CLI exited with code 7","at":""})~"},
        {reattached_exit_event("t", std::nullopt), R"~({"type":"completed","session_id":"t","exit_code":null,"at":""})~"},
    };
    for (const auto& c : cases) EXPECT_EQ(timeless(c.event), c.text);
}

// A capital Y makes Yes the primary option; failing that, the capital N of the form makes No
// primary; with neither, both are safe. In "Yes, overwrite (y/N)" the Y of the first word decides,
// so N has no effect.
TEST(DefaultLineParser, YesNoOptionsFollowTheLinesLetters) {
    using K = ApprovalKind;
    struct {
        const char* line;
        // No value means that no form was found. The form needs its brackets, no spaces inside and
        // both answers complete.
        std::optional<std::vector<ApprovalOption>> want;
    } cases[] = {
        {"Continue? [y/N]", {{{"y", "Yes", K::Safe}, {"n", "No", K::Primary}}}},
        {"Continue? [Y/n]", {{{"y", "Yes", K::Primary}, {"n", "No", K::Safe}}}},
        {"continue? [y/n]", {{{"y", "Yes", K::Safe}, {"n", "No", K::Safe}}}},
        // A capital Y anywhere wins, whatever the prompt's n.
        {"Yes, overwrite (y/N)", {{{"y", "Yes", K::Primary}, {"n", "No", K::Safe}}}},
        {"Overwrite? (yes/no)", {{{"yes", "Yes", K::Safe}, {"no", "No", K::Safe}}}},
        {"delete [yes/no]", {{{"yes", "Yes", K::Safe}, {"no", "No", K::Safe}}}},
        // Detected in any case, but only the small-letter words give the word ids.
        {"overwrite? (YES/NO)", {{{"y", "Yes", K::Primary}, {"n", "No", K::Safe}}}},
        {"overwrite? [yes/No]", {{{"y", "Yes", K::Safe}, {"n", "No", K::Primary}}}},
        {"Continue?", std::nullopt},
        {"y/n", std::nullopt},
        {"(y / n)", std::nullopt},
        // The bracket that opens the form is not always the first one on the line.
        {"((y/n)", {{{"y", "Yes", K::Safe}, {"n", "No", K::Safe}}}},
        {"[x] ok [Yes/No]", {{{"y", "Yes", K::Primary}, {"n", "No", K::Safe}}}},
        {"cut short (y/", std::nullopt},
        {"(yes/n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_yn_prompt(c.line), c.want) << c.line;
}

TEST(DefaultLineParser, PromptLikeLines) {
    struct {
        const char* line;
        // True when the line, with Unicode blanks at its end ignored, ends in "?", or when it
        // holds one of the phrases. A "?" earlier in the line does not count by itself, as "? is a
        // char" shows.
        bool want;
    } cases[] = {
        {"Ready? ", true},      {"what?\u3000", true},       {"Press Enter to go", true},
        {"PERMISSION denied", true}, {"Select one:", true},   {"continue? maybe", true},
        {"Please confirm", true}, {"waiting for input...", true}, {"go [y/n] now", true},
        {"done.", false},        {"   ", false},               {"", false},
        {"? is a char", false},  {" \u00a0 what? \u3000\t", true}, {"\u00a0 \u2003", false},
        {"\u00e9t\u00e9?", true},
        // Phrases in any letter case, anywhere, beside other characters; a phrase cut short is none.
        {"CoNfIrM this", true},  {"APPROVE", true},  {"ppress enter", true},  {"\u00e9confirm\u00e9", true},
        {"go (Y/N) now", true},  {"Waiting For Input", true},  {"pres enter", false},  {"approv", false},
        {"waiting for inpu", false},  {"select on", false},  {"[y/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_interactive_prompt(c.line), c.want) << c.line;
}

TEST(DefaultLineParser, APromptSignIsFoundWhereverItBegins) {
    // Every line the parser reads something in holds a sign, found at its first place however it
    // falls against the sixteen-byte steps of the search; lines with none are passed over whole.
    const std::string pad(40, 'x');
    struct {
        std::string text;
        // A byte offset, or the length of the text when it holds no sign. Beginnings of phrases
        // are passed over: in the row with "appro approve", 17 bytes of padding and 6 of "appro "
        // put the sign at 23.
        size_t want;
    } cases[] = {
        {"", 0},
        {"plain output with no sign at all, longer than a step", 52},
        {pad.substr(0, 15) + "Press Enter", 15},
        {pad.substr(0, 16) + "PERMISSION", 16},
        {pad.substr(0, 31) + "cOnFiRm", 31},
        {pad.substr(0, 17) + "appro approve", 23},
        {pad + "waiting for input", 40},
        {pad + "select one", 40},
        {pad + "x?", 41},
        {pad.substr(0, 14) + "a/b", 15},
        {"pr co ap wa se pe press ente select on" + pad, 78},
        {"\xff\xfe" + pad.substr(0, 20) + "confirm", 22},
    };
    for (const auto& c : cases) EXPECT_EQ(find_prompt_sign(c.text), c.want) << c.text;
    for (const auto& c : cases) {
        // Checked in one direction: a line that gives partials must hold a sign, or skipping lines
        // without one would lose prompts. A sign promises nothing in return; a bare "/" already
        // counts as one.
        if (!default_parse_line(0, c.text).empty()) {
            EXPECT_LT(find_prompt_sign(c.text), c.text.size()) << c.text;
        }
    }
}

TEST(DefaultLineParser, ApprovalComesBeforeWaitingForInput) {
    const std::vector<ApprovalOption> yn{{"y", "Yes", ApprovalKind::Safe}, {"n", "No", ApprovalKind::Safe}};
    struct {
        const char* line;
        // In order, as the vectors are compared element by element. "[y/n]" is both a form and a
        // waiting phrase and gives two partials, while "(yes/no)" gives just the approval. The
        // hint keeps the line as it came, with the blank after "Done?".
        std::vector<SessionEventPartial> want;
    } cases[] = {
        {"Proceed [y/n]",
         {partial::ApprovalRequest{"shell_y_n", "Proceed [y/n]", yn}, partial::WaitingForInput{"Proceed [y/n]"}}},
        {"Done? ", {partial::WaitingForInput{"Done? "}}},
        {"Overwrite (yes/no)",
         {partial::ApprovalRequest{"shell_y_n", "Overwrite (yes/no)",
                                   {{"yes", "Yes", ApprovalKind::Safe}, {"no", "No", ApprovalKind::Safe}}}}},
        {"compiling", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // Both calls must agree: the first argument has no effect on what these lines give.
        EXPECT_EQ(default_parse_line(0, c.line), c.want) << c.line;
        EXPECT_EQ(default_parse_line(1, c.line), c.want) << c.line;
    }
}

// The request id "r1" shows up in the approval and elicitation events; the other kinds leave it
// out. The tool arguments go in as b, a and come out as a, b, because nlohmann::json sorts object
// keys by default.
TEST(DefaultLineParser, PartialsBecomeEventsOfTheSameName) {
    struct {
        SessionEventPartial p;
        const char* text;
    } cases[] = {
        {partial::WaitingForInput{"ok?"}, R"({"type":"waiting_for_input","session_id":"s","hint":"ok?","at":""})"},
        {partial::ToolCall{"Bash", R"({"b":1,"a":0})"_json},
         R"({"type":"tool_call","session_id":"s","tool":"Bash","args_json":{"a":0,"b":1},"at":""})"},
        {partial::FileChanged{"a.txt", "created"},
         R"({"type":"file_changed","session_id":"s","path":"a.txt","change_kind":"created","at":""})"},
        {partial::CommandRunning{"ls"}, R"({"type":"command_running","session_id":"s","command":"ls","at":""})"},
        {partial::CommandFinished{"ls", -9},
         R"({"type":"command_finished","session_id":"s","command":"ls","exit_code":-9,"at":""})"},
        {partial::ApprovalRequest{"shell_y_n", "go? [y/n]", {{"y", "Yes", ApprovalKind::Safe}}},
         R"({"type":"approval_requested","session_id":"s","request_id":"r1","kind":"shell_y_n","prompt":"go? [y/n]","options":[{"id":"y","label":"Yes","kind":"safe"}],"at":""})"},
        {partial::ElicitationRequest{"Name?"},
         R"({"type":"elicitation_requested","session_id":"s","request_id":"r1","prompt":"Name?","at":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(timeless(event_from_partial(c.p, "s", "r1")), c.text);
}

TEST(AutomationTexts, TestTailJoinsTheStreamsAndKeepsTheLast4096Bytes) {
    struct {
        // The line feed between the streams is added when both have text, even if the first
        // already ends in one. It counts towards the limit: 4000 + 1 + 200 is 4201 bytes, so the
        // first 105 go and 3895 "a" remain.
        std::string out, err, want;
    } cases[] = {
        {"", "", ""},
        {"out", "", "out"},
        {"", "err", "err"},
        {"out\n", "err", "out\n\nerr"},
        {std::string(5000, 'a'), "", std::string(4096, 'a')},
        {std::string(4000, 'a'), std::string(200, 'b'), std::string(3895, 'a') + "\n" + std::string(200, 'b')},
        // The cut falls inside "é": the tail starts at the next character.
        {"é" + std::string(4095, 'a'), "", std::string(4095, 'a')},
        {"x\xff", "", "x\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test_output_tail(c.out, c.err), c.want) << c.out.size() << "+" << c.err.size();
}

TEST(AutomationTexts, PullRequestAddressFromToolOutput) {
    struct {
        const char* output;
        // Address and number are judged apart: an address stays even when its number is missing,
        // is no number, or is too large, as 18446744073709551616 is by one for 64 unsigned bits.
        // Closing punctuation such as ")." is taken off first, and a no-break space ends the
        // address like any blank.
        PrAddress want;
    } cases[] = {
        {"https://github.com/o/r/pull/12\n", {"https://github.com/o/r/pull/12", 12}},
        {"Creating pull request...\nhttps://github.com/o/r/pull/12).", {"https://github.com/o/r/pull/12", 12}},
        {"see https://example.com/docs for help\r\n  https://h/o/r/pull/3 opened  \r\n", {"https://h/o/r/pull/3", 3}},
        {"a pull request for branch \"x\" already exists:\nhttps://h/o/r/pull/99,", {"https://h/o/r/pull/99", 99}},
        {"https://h/o/r/pull/abc", {"https://h/o/r/pull/abc", std::nullopt}},
        {"https://h/o/r/pull/+5", {"https://h/o/r/pull/+5", 5}},
        {"https://h/o/r/pull/", {"https://h/o/r/pull/", std::nullopt}},
        {"https://h/o/r/pull/18446744073709551616", {"https://h/o/r/pull/18446744073709551616", std::nullopt}},
        {"https://h/o/r/pull/7\u00a0next", {"https://h/o/r/pull/7", 7}},
        {"http://h/o/r/pull/1", {"", std::nullopt}},
        {"", {"", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_pr_address(c.output), c.want) << c.output;
}

// The limit counts characters, not bytes: 200 "é" are 400 bytes and stay whole. The ellipsis is
// added on top and only after a cut, so a shortened summary has 201 characters.
TEST(MemoryTexts, SummaryIsTheFirst200Characters) {
    EXPECT_EQ(memory_injection_summary(""), "");
    EXPECT_EQ(memory_injection_summary(repeat("é", 200)), repeat("é", 200));
    EXPECT_EQ(memory_injection_summary(repeat("é", 201)), repeat("é", 200) + "\u2026");
    EXPECT_EQ(memory_injection_summary(std::string(300, 'a')), std::string(200, 'a') + "\u2026");
}

}  // namespace
}  // namespace velmora::model
