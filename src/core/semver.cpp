/*
 * Turns version text into a comparable value and back. Parsing cuts the text from the right: build
 * metadata first, then the pre-release, then the three core numbers, and one bad piece makes the
 * whole result empty. Comparison leans on what parsing checked, since it reads digit-only
 * pre-release identifiers as numbers without testing for failure.
 */
#include "core/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace velmora::core {

namespace {

// The whole text must be digits that fit 64 bits: "12a", an empty text, an overflowing number and,
// unless allowed, "01" give nullopt.
std::optional<uint64_t> numeric(std::string_view s, bool allow_leading_zero = false) {
    if (s.empty() || (!allow_leading_zero && s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool identifier_ok(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-';
    });
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2" and the caller can refuse them; an empty
// text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
    return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    SemVer v;
    // Build metadata is cut first because it may hold a '-' itself: the dash in "1.0.0+a-b" must
    // not start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!identifier_ok(id)) return std::nullopt;
            v.build.emplace_back(id);
        }
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // A digit-only identifier must also pass numeric(): "rc.01" is refused, while "rc.0a1"
            // passes as text.
            if (!identifier_ok(id) || (all_digits(id) && !numeric(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core_parts = split(text, '.');
    if (core_parts.size() != 3) return std::nullopt;
    auto major = numeric(core_parts[0]), minor = numeric(core_parts[1]), patch = numeric(core_parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // A pre-release comes before its release.
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (size_t i = 0; i < std::min(pre.size(), o.pre.size()); ++i) {
        const bool a_num = all_digits(pre[i]), b_num = all_digits(o.pre[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        // Numbers compare by value, so rc.9 comes before rc.10, which a text comparison would
        // reverse. The dereference needs digits that fit 64 bits, as parse_semver ensures.
        if (a_num && b_num) c = *numeric(pre[i], true) <=> *numeric(o.pre[i], true);
        else if (a_num != b_num) c = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
        else c = pre[i].compare(o.pre[i]) <=> 0;
        if (c != 0) return c;
    }
    // The shared identifiers are equal here, so the longer list is the later version: 1.0.0-rc
    // comes before 1.0.0-rc.1.
    return pre.size() <=> o.pre.size();
}

std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + joined(pre);
    if (!build.empty()) out += "+" + joined(build);
    return out;
}

}  // namespace velmora::core
