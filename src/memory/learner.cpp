/*
 * Learns skills from a session's events and chooses stored ones for a new prompt. The scan pairs
 * an error line with a later sign of success and keeps the output between them; the skill built
 * from it takes its keywords from the error and the prompt. Selection splits the new prompt with
 * the same tokenizer, so both sides compare in the same form. Events must be added in the order
 * they happened.
 */
#include "memory/learner.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace velmora::memory::learner {

namespace {

// Compared with lowered text, so entries must be lower case. One-letter words are missing because
// the tokenizer drops them by length.
constexpr std::array<std::string_view, 20> kStopWords = {"an",  "is",  "to",  "of",  "in",   "on",   "at",
                                                         "or",  "it",  "as",  "be",  "by",   "the",  "for",
                                                         "and", "but", "was", "this", "that", "with"};
// These and the success words are looked for anywhere in the lowered line, so "fail" also finds
// "failed" and "failure".
constexpr std::array<std::string_view, 6> kErrorWords = {"error", "fail", "cannot", "exception", "panic", "refused"};
constexpr std::array<std::string_view, 5> kSuccessWords = {"success", "ok", "passed", "succeeded", "done"};

bool is_word_char(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

template <size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lowered.find(w) != lowered.npos; });
}

std::string keep(const Redactor& redact, std::string_view s) { return redact ? redact(s) : std::string(s); }

}  // namespace

// Splits at characters that are neither letters nor numbers, lowers the pieces and drops short and
// stop words, keeping duplicates. For example, "The build_2 failed" gives "build" and "failed":
// "the" is a stop word and "2" is too short.
std::vector<std::string> tokenize(std::string_view text) {
    const std::string valid = core::utf8_lossy(text);
    std::vector<std::string> out;
    auto take = [&](size_t from, size_t to) {
        if (to <= from) return;
        auto piece = core::unicode_lower(std::string_view(valid).substr(from, to - from));
        // The length is in bytes, so a single letter outside ASCII passes.
        if (piece.size() < 2) return;
        if (std::find(kStopWords.begin(), kStopWords.end(), piece) != kStopWords.end()) return;
        out.push_back(std::move(piece));
    };
    const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
    const int32_t n = static_cast<int32_t>(valid.size());
    int32_t i = 0;
    size_t start = 0;
    while (i < n) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0 || !is_word_char(c)) {
            take(start, static_cast<size_t>(at));
            start = static_cast<size_t>(i);
        }
    }
    // The loop takes a piece when it meets a separator; the last piece has none after it.
    take(start, valid.size());
    return out;
}

std::vector<LearnedSkill> inject_skills(const ProjectMemory& memory, std::string_view prompt) {
    const auto& skills = memory.learned_skills;
    if (skills.empty()) return {};
    const auto toks = tokenize(prompt);
    // The set holds views into toks, which must therefore outlive it.
    const std::unordered_set<std::string_view> tokens(toks.begin(), toks.end());
    if (tokens.empty()) {
        auto all = skills_by_success_rate(memory);
        if (all.size() > 3) all.resize(3);
        return all;
    }
    std::vector<std::pair<int32_t, const LearnedSkill*>> scored;
    for (const auto& s : skills) {
        int32_t hits = 0;
        for (const auto& k : s.triggers.keywords)
            if (tokens.contains(k)) ++hits;
        // A keyword hit outweighs the success rate: two hits at rate 70 score 270, one hit at rate
        // 90 scores 190. A skill without hits can still be chosen on its rate, after the better
        // scores.
        const int32_t score = 100 * hits + s.success_rate;
        if (score > 0) scored.emplace_back(score, &s);
    }
    // The stable sort leaves skills with equal scores in their stored order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<LearnedSkill> out;
    for (size_t i = 0; i < scored.size() && i < 3; ++i) out.push_back(*scored[i].second);
    return out;
}

void SkillScan::add(const model::SessionEvent& event) {
    const auto& kinds = event.kinds();
    const auto* out = std::get_if<model::Stdout>(&kinds);
    const auto* done = std::get_if<model::Completed>(&kinds);
    bool out_success = false;
    // Worked out once for all open errors, and skipped when none is open.
    if (out && !open_.empty()) out_success = contains_any(core::unicode_lower(out->line), kSuccessWords);
    // Each open error's window takes the event; the earlier error goes first, so that of two errors that end at
    // the same event the earlier is the pair kept.
    for (auto it = open_.begin(); it != open_.end();) {
        bool success = false;
        if (out) {
            // The line is kept before success is checked, so the line that reports success can
            // itself be part of the solution. Blank lines are not kept, but still use up the
            // window.
            if (it->candidates.size() < kMaxSolutionLines && !core::trim_unicode(out->line).empty())
                it->candidates.push_back(out->line);
            success = out_success;
        } else if (done) {
            // A completion without an exit code does not equal 0, so it does not count as success.
            success = done->exit_code == 0;
        }
        --it->left;
        if (success) {
            ++pairs_;
            // Only the first pair keeps its text; later ones just raise the count. If errors A and
            // B are open and one line reports success, both close, the count is 2 and A is kept.
            if (!first_) first_ = std::move(*it);
            it = open_.erase(it);
        } else if (it->left == 0) {
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    const auto* err = std::get_if<model::Stderr>(&kinds);
    // Opened after the loop, so an error's own event does not count against its window.
    if (err && contains_any(core::unicode_lower(err->line), kErrorWords)) open_.push_back(Open{err->line, {}, kWindow});
}

std::optional<LearnedSkill> extract_skill(std::span<const model::SessionEvent> events, std::string_view prompt,
                                          const Redactor& redact) {
    SkillScan scan;
    for (const auto& e : events) scan.add(e);
    return scan.skill(prompt, redact);
}

// Leaves the scan unchanged. The first pair is set whenever the count is above zero, so it may be
// read after the test.
std::optional<LearnedSkill> SkillScan::skill(std::string_view prompt, const Redactor& redact) const {
    const unsigned pairs = pairs_;
    if (pairs == 0) return std::nullopt;
    const std::string* error_line = &first_->error_line;
    const std::vector<std::string>& solution = first_->candidates;

    // The whole line is redacted before it is cut or split into keywords; a cut made first could
    // break up the text the redactor looks for.
    const std::string line = keep(redact, *error_line);
    std::string joined;
    for (size_t i = 0; i < solution.size(); ++i) {
        if (i) joined += '\n';
        joined += keep(redact, solution[i]);
    }
    LearnedSkill s;
    s.skill_id = core::uuid_v4();
    s.name = std::string(core::utf8_first_chars(line, 60));
    s.description = "Recovered from: " + std::string(core::utf8_first_chars(line, 120));
    std::vector<std::string> seen;
    // Duplicates go, the first place stays: words of the error line come before those of the
    // prompt.
    for (auto& t : tokenize(line + " " + keep(redact, prompt)))
        if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(std::move(t));
    s.triggers.keywords = std::move(seen);
    s.problem_statement = line;
    s.solution = std::move(joined);
    // One pair gives 70, two give 80, three or more 90. The value is also the starting success
    // rate, which ranks the skill when a prompt matches none of its keywords.
    s.confidence = static_cast<uint8_t>(std::min(60u + 10u * pairs, 90u));
    s.learned_at = core::now_rfc3339();
    s.applied_count = 1;
    s.success_rate = s.confidence;
    return s;
}

}  // namespace velmora::memory::learner
