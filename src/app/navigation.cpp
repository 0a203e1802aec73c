#include "app/navigation.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace velmora::app {

namespace {

std::string lower_scheme(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "";
    std::string s(parsed->scheme());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The address without its fragment: a move to another fragment stays in the same document.
std::string_view document_of(std::string_view url) { return url.substr(0, url.find('#')); }

}  // namespace

Navigation decide_navigation(const NavigationRequest& r, const PermissionTable& permissions) {
    const std::string scheme = lower_scheme(r.target);
    if (!r.new_window) {
        const bool own = r.target == "about:blank" || (!r.requested.empty() && r.target == r.requested) ||
                         (!r.current.empty() && document_of(r.target) == document_of(r.current)) ||
                         permissions.own_origin(page_origin(r.target));
        if (own) return Navigation::Load;
    }
    // Only the schemes that are safe to hand to the user's programs, and only when the user asked for it.
    const bool outside = scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
    return outside && r.user_gesture ? Navigation::OpenOutside : Navigation::Drop;
}

}  // namespace velmora::app
