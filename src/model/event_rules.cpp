#include "model/event_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.hpp"

namespace velmora::model {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

std::string lossy(std::string_view bytes) {
    return core::is_valid_utf8(bytes) ? std::string(bytes) : core::utf8_lossy(bytes);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` begins with `word` (small ASCII letters and signs) in any letter case.
bool starts_with_any_case(std::string_view s, std::string_view word) {
    if (s.size() < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (ascii_lower_char(s[k]) != word[k]) return false;
    return true;
}

// `s` holds `word` (small ASCII, beginning with a sign that has no case) in any letter case. This
// runs on every line of output: no lowered copy, and the sign is found by memchr.
bool contains_any_case(std::string_view s, std::string_view word) {
    for (size_t at = s.find(word.front()); at != std::string_view::npos; at = s.find(word.front(), at + 1))
        if (starts_with_any_case(s.substr(at), word)) return true;
    return false;
}

// White_Space trimmed from both ends; ASCII bytes are decided without a character lookup.
std::string_view trimmed(std::string_view s) {
    const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = s.size();
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
    if (!s.empty() && ((static_cast<unsigned char>(s.front()) | static_cast<unsigned char>(s.back())) & 0x80))
        return core::trim_unicode(s);
    return s;
}

// Rust-style debug text of an optional code, which the failed message has always carried.
std::string code_debug_text(std::optional<int32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string exited_with_code(std::optional<int32_t> code) { return "exited with code " + code_debug_text(code); }

// Offset of the first White_Space character, or s.size().
size_t first_white_space(std::string_view s) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) return static_cast<size_t>(start);
    }
    return s.size();
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

std::string truncate_prompt_for_broadcast(std::string_view prompt) {
    if (prompt.size() <= kBroadcastPromptLimit) return std::string(prompt);
    std::string out(core::utf8_prefix(prompt, kBroadcastPromptLimit));
    out += "\u2026[truncated]";
    return out;
}

// ---- LineSplitter ----

std::string_view LineSplitter::text_of(std::string_view bytes) {
    if (!replace_invalid_ || core::is_valid_utf8(bytes)) return bytes;
    scratch_ = core::utf8_lossy(bytes);
    return scratch_;
}

bool LineSplitter::known_valid(size_t nl) {
    if (!replace_invalid_ || nl < valid_to_) return true;
    if (nl < checked_to_) return false;  // the lines checked at once were not all valid: one by one
    const auto* last = static_cast<const char*>(::memrchr(pending_.data() + nl, '\n', pending_.size() - nl));
    checked_to_ = static_cast<size_t>(last - pending_.data()) + 1;
    // "\n" is no part of any other character: the lines are valid exactly when they are, taken together.
    valid_to_ = core::is_valid_utf8(std::string_view(pending_).substr(start_, checked_to_ - start_)) ? checked_to_ : 0;
    return nl < valid_to_;
}

void LineSplitter::drop_taken() {
    if (start_ > 0) {
        pending_.erase(0, start_);
        scanned_ -= start_;
        valid_to_ = valid_to_ > start_ ? valid_to_ - start_ : 0;
        checked_to_ = checked_to_ > start_ ? checked_to_ - start_ : 0;
        start_ = 0;
    }
}

void LineSplitter::push(std::string_view bytes) {
    drop_taken();
    pending_.append(bytes);
}

size_t LineSplitter::piece_of(std::string_view text) const {
    const size_t piece = core::utf8_prefix(text, cap_).size();
    return piece + 3 < cap_ || piece == 0 ? cap_ : piece;  // not a character boundary: invalid bytes
}

bool LineSplitter::next(std::string_view& line) {
    const std::string_view all(pending_);
    const size_t nl = all.find('\n', scanned_);
    // The line's text so far; a "\r" at the end of what has come may yet be part of its end.
    size_t end = nl == std::string_view::npos ? all.size() : nl;
    if (end > start_ && all[end - 1] == '\r') --end;
    if (end - start_ > cap_) {
        const size_t piece = piece_of(all.substr(start_, end - start_));
        line = text_of(all.substr(start_, piece));
        in_place_ = false;
        start_ += piece;
        if (nl == std::string_view::npos) scanned_ = all.size();
        return true;
    }
    if (nl == std::string_view::npos) {
        scanned_ = all.size();
        return false;
    }
    line = known_valid(nl) ? all.substr(start_, end - start_) : text_of(all.substr(start_, end - start_));
    in_place_ = end == nl && line.data() == all.data() + start_;
    start_ = scanned_ = nl + 1;
    return true;
}

bool LineSplitter::next_lines(std::string_view& lines) {
    const std::string_view all(pending_);
    const size_t from = std::max(start_, scanned_);
    if (from >= all.size()) return false;
    const auto* last = static_cast<const char*>(::memrchr(all.data() + from, '\n', all.size() - from));
    if (!last) return false;
    const size_t nl = static_cast<size_t>(last - all.data());
    const std::string_view span = all.substr(start_, nl + 1 - start_);
    if (span.size() > cap_ || std::memchr(span.data(), '\r', span.size()) || !known_valid(nl)) return false;
    lines = span;
    in_place_ = true;
    start_ = scanned_ = nl + 1;
    return true;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    push(bytes);
    std::string_view line;
    while (next(line)) lines.emplace_back(line);
    return lines;
}

std::optional<std::string> LineSplitter::take_rest() {
    if (!has_rest()) return std::nullopt;
    const std::string_view all = std::string_view(pending_).substr(start_);
    // Over the cap only by the "\r" that next() kept back as the start of a line end: the line, then the rest.
    if (all.size() > cap_) {
        const size_t piece = piece_of(all);
        std::string line(text_of(all.substr(0, piece)));
        start_ += piece;
        scanned_ = std::max(scanned_, start_);
        return line;
    }
    std::string rest(text_of(all));
    pending_.clear();
    start_ = scanned_ = valid_to_ = checked_to_ = 0;
    return rest;
}

// ---- End events ----

SessionEvent piped_exit_event(std::string session_id, std::optional<int32_t> code) {
    if (code == 0) return Completed{std::move(session_id), 0, now_rfc3339()};
    return Failed{std::move(session_id), exited_with_code(code), now_rfc3339()};
}

SessionEvent wait_failed_event(std::string session_id, std::string_view error) {
    return Failed{std::move(session_id), fmt::format("wait failed: {}", error), now_rfc3339()};
}

SessionEvent stopped_event(std::string session_id) {
    return Stopped{std::move(session_id), std::string(kStopReasonUserRequest), now_rfc3339()};
}

SessionEvent tmux_exit_event(std::string session_id, std::optional<int32_t> code, bool stalled) {
    if (stalled || (code && *code != 0)) return Failed{std::move(session_id), exited_with_code(code), now_rfc3339()};
    return Completed{std::move(session_id), code, now_rfc3339()};
}

SessionEvent reattached_exit_event(std::string task_id, std::optional<int32_t> code) {
    if (code && *code != 0)
        return Failed{std::move(task_id), fmt::format("CLI exited with code {}", *code), now_rfc3339()};
    return Completed{std::move(task_id), code, now_rfc3339()};
}

// ---- Default line parser ----

std::optional<std::vector<ApprovalOption>> detect_yn_prompt(std::string_view line) {
    // Every form holds a "/": most lines are passed over without a search.
    if (!contains(line, "/")) return std::nullopt;
    if (!contains_any_case(line, "(y/n)") && !contains_any_case(line, "[y/n]") && !contains_any_case(line, "(yes/no)") &&
        !contains_any_case(line, "[yes/no]"))
        return std::nullopt;
    const bool words = contains(line, "(yes/no)") || contains(line, "[yes/no]");
    const bool capital_y = contains(line, "Y");
    const bool capital_n = contains(line, "N");
    return std::vector<ApprovalOption>{
        {words ? "yes" : "y", "Yes", capital_y ? ApprovalKind::Primary : ApprovalKind::Safe},
        {words ? "no" : "n", "No", capital_n && !capital_y ? ApprovalKind::Primary : ApprovalKind::Safe},
    };
}

namespace {

// The usual prompt phrases, in small letters.
constexpr std::array<std::string_view, 9> kPromptPhrases{
    "press enter", "continue?", "confirm", "approve", "permission", "waiting for input", "select one", "[y/n]", "(y/n)"};

// For each byte, the phrases that begin with it in either letter case (a bit each).
constexpr auto kPhrasesStartingWith = [] {
    std::array<uint16_t, 256> t{};
    for (size_t k = 0; k < kPromptPhrases.size(); ++k) {
        const auto c = static_cast<unsigned char>(kPromptPhrases[k].front());
        t[c] = static_cast<uint16_t>(t[c] | (1u << k));
        if (c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<uint16_t>(t[c - 'a' + 'A'] | (1u << k));
    }
    return t;
}();

// One pass over the line: only where a phrase could begin is it compared.
bool holds_prompt_phrase(std::string_view t) {
    for (size_t at = 0; at < t.size(); ++at) {
        uint16_t candidates = kPhrasesStartingWith[static_cast<unsigned char>(t[at])];
        if (!candidates) continue;
        const std::string_view rest = t.substr(at);
        for (size_t k = 0; candidates; ++k, candidates >>= 1)
            if ((candidates & 1) && starts_with_any_case(rest, kPromptPhrases[k])) return true;
    }
    return false;
}

}  // namespace

namespace {

// The phrases that hold neither "?" nor "/", which the search for a sign looks for by themselves.
constexpr std::array<std::string_view, 6> kSignPhrases{"press enter", "permission", "confirm",
                                                       "approve",     "waiting for input", "select one"};

// A sign begins at `at`: exactly, not a guess.
bool sign_at(std::string_view text, size_t at) {
    const char c = text[at];
    if (c == '?' || c == '/') return true;
    const char lower = ascii_lower_char(c);
    const std::string_view rest = text.substr(at);
    for (const auto phrase : kSignPhrases)
        if (phrase.front() == lower && starts_with_any_case(rest, phrase)) return true;
    return false;
}

using Bytes16 = uint8_t __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
bool any_set(V m) {
    uint64_t w[2];
    std::memcpy(w, &m, sizeof w);
    return (w[0] | w[1]) != 0;
}

}  // namespace

size_t find_prompt_sign(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t at = 0;
    // Sixteen bytes at a time: where a sign or the first two letters of a phrase may begin (small
    // letters made by setting the case bit, so some other bytes pass too); those places are then
    // looked at one by one.
    for (; at + 17 <= n; at += 16) {
        const Bytes16 raw = load16(p + at);
        const Bytes16 a = raw | 0x20;
        const Bytes16 b = load16(p + at + 1) | 0x20;
        const auto m = (raw == '?') | (raw == '/') | ((a == 'p') & ((b == 'r') | (b == 'e'))) |
                       ((a == 'c') & (b == 'o')) | ((a == 'a') & (b == 'p')) | ((a == 'w') & (b == 'a')) |
                       ((a == 's') & (b == 'e'));
        if (!any_set(m)) continue;
        for (size_t k = at; k < at + 16; ++k)
            if (sign_at(text, k)) return k;
    }
    for (; at < n; ++at)
        if (sign_at(text, at)) return at;
    return n;
}

bool looks_like_interactive_prompt(std::string_view line) {
    // Trimmed first, and searched only when the cheap answers do not settle it: this runs on every line.
    const std::string_view t = trimmed(line);
    if (t.empty()) return false;
    if (t.back() == '?') return true;
    return holds_prompt_phrase(t);
}

std::vector<SessionEventPartial> default_parse_line(uint8_t /*stream*/, std::string_view line) {
    std::vector<SessionEventPartial> out;
    if (auto options = detect_yn_prompt(line))
        out.emplace_back(
            partial::ApprovalRequest{std::string(kShellYesNoKind), std::string(line), std::move(*options)});
    if (looks_like_interactive_prompt(line)) out.emplace_back(partial::WaitingForInput{std::string(line)});
    return out;
}

SessionEvent event_from_partial(SessionEventPartial p, std::string session_id, std::string request_id) {
    std::string at = now_rfc3339();
    return std::visit(
        overloaded{
            [&](partial::WaitingForInput& x) -> SessionEvent {
                return WaitingForInput{std::move(session_id), std::move(x.hint), std::move(at)};
            },
            [&](partial::ToolCall& x) -> SessionEvent {
                return ToolCall{std::move(session_id), std::move(x.tool), std::move(x.args), std::move(at)};
            },
            [&](partial::FileChanged& x) -> SessionEvent {
                return FileChanged{std::move(session_id), std::move(x.path), std::move(x.change_kind), std::move(at)};
            },
            [&](partial::CommandRunning& x) -> SessionEvent {
                return CommandRunning{std::move(session_id), std::move(x.command), std::move(at)};
            },
            [&](partial::CommandFinished& x) -> SessionEvent {
                return CommandFinished{std::move(session_id), std::move(x.command), x.exit_code, std::move(at)};
            },
            [&](partial::ApprovalRequest& x) -> SessionEvent {
                return ApprovalRequested{std::move(session_id), std::move(request_id), std::move(x.kind),
                                         std::move(x.prompt),   std::move(x.options),  std::move(at)};
            },
            [&](partial::ElicitationRequest& x) -> SessionEvent {
                return ElicitationRequested{std::move(session_id), std::move(request_id), std::move(x.prompt),
                                            std::move(at)};
            },
        },
        p);
}

// ---- Automation and memory texts ----

std::string test_output_tail(std::string_view stdout_bytes, std::string_view stderr_bytes) {
    std::string text = lossy(stdout_bytes);
    const std::string err = lossy(stderr_bytes);
    if (!err.empty()) {
        if (!text.empty()) text += '\n';
        text += err;
    }
    if (text.size() > kTestTailLimit) {
        size_t start = text.size() - kTestTailLimit;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
        text.erase(0, start);
    }
    return text;
}

PrAddress find_pr_address(std::string_view output) {
    while (!output.empty()) {
        const size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trim_unicode(line);
        const size_t at = line.find("https://");
        if (at == std::string_view::npos) continue;
        std::string_view url = line.substr(at);
        url = url.substr(0, first_white_space(url));
        while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ')')) url.remove_suffix(1);
        if (!contains(url, "/pull/")) continue;
        return PrAddress{std::string(url), parse_unsigned(url.substr(url.rfind('/') + 1))};
    }
    return {};
}

std::string memory_injection_summary(std::string_view text) {
    if (core::utf8_char_count(text) <= kMemorySummaryChars) return std::string(text);
    std::string out(core::utf8_first_chars(text, kMemorySummaryChars));
    out += "\u2026";
    return out;
}

}  // namespace velmora::model
