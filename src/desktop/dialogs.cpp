/*
 * Asks the user two things through GTK, whether to sign in and which folder to take, and hands the
 * answer to a callback. The two classes build their dialogs in work given to post_main, so their
 * callers need not be on the main thread; choose_folder works on the thread that calls it. Nothing
 * here waits for the user: the callback moves to the heap, travels as the signal's data, and the
 * response handler runs it, frees it and lets the dialog go.
 */
#include "desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include "desktop/main_thread.hpp"

namespace velmora::desktop {

namespace {

class NativeSignInConfirmer final : public app::deep_link::SignInConfirmer {
public:
    void confirm_sign_in(std::string account, bool started_here, std::function<void(bool)> done) override {
        // The account and the callback move into the posted work, which may run after this call
        // has returned; `mutable` lets `done` be moved on from there.
        post_main([account = std::move(account), started_here, done = std::move(done)]() mutable {
            GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                       GTK_BUTTONS_NONE, "Sign in to Velmora as %s?", account.c_str());
            gtk_message_dialog_format_secondary_text(
                GTK_MESSAGE_DIALOG(dialog), "%s",
                started_here
                    ? "A sign-in link was opened. Any page or program can open one, so check that this is the "
                      "account and workspace you just signed in to: the account you sign in to can start sessions "
                      "on this computer."
                    : "A sign-in link was opened, but no sign-in was started from Velmora. The account you sign in "
                      "to can start sessions on this computer. Sign in only if you opened this link yourself.");
            gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Sign in", GTK_RESPONSE_YES,
                                   nullptr);
            // Enter pressed without reading the question answers Cancel.
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            // The dialog has no parent window that would keep it in front.
            gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
            auto* boxed = new std::function<void(bool)>(std::move(done));
            // Anything but the sign-in button counts as no, closing the dialog's window included:
            // GTK reports that as a response of its own.
            g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                 auto* cb = static_cast<std::function<void(bool)>*>(data);
                                 (*cb)(response == GTK_RESPONSE_YES);
                                 delete cb;
                                 gtk_widget_destroy(GTK_WIDGET(d));
                             }),
                             boxed);
            gtk_widget_show_all(dialog);
        });
    }
};

class NativeFolderPicker final : public workbench::FolderPicker {
public:
    void pick_folder(FolderDone done) override {
        post_main([done = std::move(done)]() mutable {
            choose_folder(nullptr, "Choose a folder", std::nullopt, std::move(done));
        });
    }
};

}  // namespace

void choose_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& start,
                   FolderDone done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    // Without a start folder GTK picks the one shown first.
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    auto* boxed = new FolderDone(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* cb = static_cast<FolderDone*>(data);
                         std::optional<std::filesystem::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // GTK gives no name for a choice without a local path; the callback
                             // then gets nothing, as after Cancel. The name is ours to free once
                             // `chosen` has copied it.
                             if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 chosen = f;
                                 g_free(f);
                             }
                         }
                         (*cb)(std::move(chosen));
                         delete cb;
                         // Drops the reference gtk_file_chooser_native_new gave. It is held until
                         // the answer, since no widget tree owns a native chooser.
                         g_object_unref(dialog);
                     }),
                     boxed);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

std::shared_ptr<app::deep_link::SignInConfirmer> native_sign_in_confirmer() {
    return std::make_shared<NativeSignInConfirmer>();
}

std::shared_ptr<workbench::FolderPicker> native_folder_picker() { return std::make_shared<NativeFolderPicker>(); }

}  // namespace velmora::desktop
