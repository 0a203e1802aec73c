#pragma once
// The platform's dialogs: the sign-in question and the folder chooser.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/deep_link.hpp"
#include "workbench/layout.hpp"

typedef struct _GtkWindow GtkWindow;

namespace velmora::desktop {

using FolderDone = std::function<void(std::optional<std::filesystem::path>)>;

// The platform's dialog that chooses one folder; `done` gets the folder, or nothing when cancelled. Main thread.
void choose_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& start,
                   FolderDone done);

// Asked before any sign-in link's token is kept; it names the account and the workspace.
std::shared_ptr<app::deep_link::SignInConfirmer> native_sign_in_confirmer();
// The workbench's folder dialog, shown from any thread.
std::shared_ptr<workbench::FolderPicker> native_folder_picker();

}  // namespace velmora::desktop
