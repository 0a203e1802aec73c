#pragma once
// The program's presence outside its windows: the tray icon with its menu, and the toasts.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "desktop/owned.hpp"

namespace velmora::desktop {

class Tray : public Owned<Tray> {
public:
    // What choosing a menu item does, by the item's id (app/tray.hpp). Main thread.
    using Chosen = std::function<void(const std::string& id)>;

    Tray(Owner owner, Chosen chosen) : Owned(std::move(owner)), chosen_(std::move(chosen)) {}

    core::Result<void> build();
    // The icon and the watch on the tray host go; the menu goes with the icon.
    void remove();

    bool built() const { return indicator_ != nullptr; }
    // A tray host (a StatusNotifierWatcher on the session bus) shows the tray icon: closing the main or the
    // supervisor window only hides it then. Followed as the host comes and goes.
    bool host() const { return host_; }
    GtkWidget* menu() const { return menu_; }

private:
    Chosen chosen_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    bool host_ = false;
    guint host_watch_ = 0;
};

// Shown from the toasts' own thread; returns at once.
void show_toast(std::string_view title, std::string_view body);

}  // namespace velmora::desktop
