/*
 * Compares paths by component and works out where a path below a root leads, without creating
 * anything. resolve_inside walks the existing part from the canonical root, passes resolved links
 * to path_within, and appends the components that were not found.
 */
#include "core/paths.hpp"

#include <system_error>

#include "core/error.hpp"

namespace fs = std::filesystem;

namespace velmora::core {

bool path_within(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    // Whole names are compared, so /a/bc is not within /a/b. An empty base matches every path.
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi)
        if (pi == p.end() || *pi != *bi) return false;
    return true;
}

Result<fs::path> resolve_inside(const fs::path& root, const fs::path& relative) {
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return failf("{}: {}", root.string(), ec.message());
    if (relative.is_absolute()) return failf("{} is not a path below {}", relative.string(), root.string());
    fs::path at = base;
    fs::path shown = root;
    auto it = relative.begin();
    for (; it != relative.end(); ++it) {
        if (it->empty() || *it == ".") continue;
        if (*it == "..") return failf("{} is not a path below {}", relative.string(), root.string());
        shown /= *it;
        const fs::path next = at / *it;
        const auto st = fs::symlink_status(next, ec);
        // A missing entry can set ec too, so not_found is told apart from real errors here.
        if (ec && st.type() != fs::file_type::not_found) return failf("{}: {}", shown.string(), ec.message());
        if (st.type() == fs::file_type::not_found) break;
        if (st.type() != fs::file_type::symlink) {
            at = next;
            continue;
        }
        const fs::path real = fs::weakly_canonical(next, ec);
        if (ec) return failf("{}: {}", shown.string(), ec.message());
        if (!path_within(real, base))
            return failf("{} resolves outside {} (to {})", shown.string(), root.string(), real.string());
        at = real;
    }
    // The iterator still stands at the first missing component: with only /w/a present, a/new/f
    // gives /w/a/new/f. The names after it have not been looked at yet, hence the second test for
    // "..".
    for (; it != relative.end(); ++it)
        if (!it->empty() && *it != ".") {
            if (*it == "..") return failf("{} is not a path below {}", relative.string(), root.string());
            at /= *it;
        }
    return at;
}

}  // namespace velmora::core
