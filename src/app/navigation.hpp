#pragma once
// Where a window of the program may go. It goes by itself (a link without the user's click, a redirect, a
// script) only to the program's own pages: any other page loaded in a window would be one step from the
// commands' origin check and the framework's grants. Another address opens in the user's browser when the user
// clicked it and goes nowhere otherwise.
#include <string_view>

#include "app/permissions.hpp"

namespace velmora::app {

enum class Navigation {
    Load,         // in the window
    OpenOutside,  // in the user's own program for the address
    Drop,
};

struct NavigationRequest {
    std::string_view target;     // the address asked for
    std::string_view current;    // the window's address now
    std::string_view requested;  // the address the program itself last asked the window to load
    bool new_window = false;     // a new window asked for (a target="_blank" link, window.open)
    bool user_gesture = false;   // the user's click or key led to it
};

Navigation decide_navigation(const NavigationRequest& request, const PermissionTable& permissions);

}  // namespace velmora::app
