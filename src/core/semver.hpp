#pragma once
// Semantic versions: the program's own version and the versions of releases.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// A semantic version (a leading "v" allowed); ordered by precedence, build metadata ignored.
struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata, kept for the text only
    std::strong_ordering operator<=>(const SemVer& o) const;
    bool operator==(const SemVer& o) const { return (*this <=> o) == 0; }
    // "1.2.3", "1.2.3-rc.1", "1.2.3+build.7".
    std::string text() const;
};
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace velmora::core
