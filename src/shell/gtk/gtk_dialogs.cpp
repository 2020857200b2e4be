// The window's dialogs: messages, saving, and the chooser of the page's file inputs, whose
// choice the asset scheme then offers.
#include <string>
#include <vector>

#include "shell/gtk/gtk_desktop_impl.h"

namespace shell {

namespace {

// A label with its own mnemonic: underscores the caller wrote stay literal, and the first
// letter answers to Alt.
std::string mnemonic(std::string_view label) {
  // The leading underscore marks the first letter for GTK, and a doubled one is drawn as a single
  // underscore: "save_as" becomes "_save__as" and reads "save_as" on the button. An empty label
  // gives a lone "_".
  std::string out = "_";
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

// Builds the chooser, shows it and returns at once; the response handler below answers the request
// later on the main loop, either with the chosen paths or with a cancel.
gboolean GtkDesktop::Impl::on_file_chooser(WebKitFileChooserRequest* request) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Open File", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  // The filter comes from the types the page's input accepts. Null means the page named none, and
  // the dialog then lists files of every type.
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_set_filter(chooser, filter);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The request is answered after this handler has returned, so the dialog holds a reference of
  // its own, dropped when the dialog goes away.
  g_object_set_data_full(G_OBJECT(dialog), "varnic-request", g_object_ref(request), g_object_unref);
  // Answered from the loop, not in a loop of the dialog's own inside the engine's signal.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* impl = static_cast<Impl*>(p);
                     auto* req = static_cast<WebKitFileChooserRequest*>(g_object_get_data(G_OBJECT(d), "varnic-request"));
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n != nullptr; n = n->next) {
                         paths.emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     // An accepted dialog can still yield no local path, so the list decides here
                     // and not the response: an empty one cancels the request.
                     if (paths.empty()) {
                       webkit_file_chooser_request_cancel(req);
                     } else {
                       // Offered before the page learns of the choice, so that its first question finds them.
                       impl->offer_chosen(paths);
                       // A null-terminated array that borrows the strings in paths, which must
                       // stay unchanged until the request has taken the selection.
                       std::vector<const gchar*> list;
                       for (const std::string& path : paths) list.push_back(path.c_str());
                       list.push_back(nullptr);
                       webkit_file_chooser_request_select_files(req, list.data());
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   this);
  gtk_widget_show(dialog);
  // TRUE tells WebKit that the request is taken care of; with FALSE it would put up its own
  // chooser.
  return TRUE;
}
// Runs the dialog on the main thread through sync, which returns only once the task has run or
// been dropped, so the lambda may hold references to the caller's dialog and to answer. The result
// is the label of the pressed button as the caller wrote it, without the mnemonic.
base::Result<std::string> GtkDesktop::message_dialog(const MessageDialog& dialog) {
  std::string answer;
  auto ran = impl_->sync([d = impl_.get(), &dialog, &answer] {
    GtkMessageType type = GTK_MESSAGE_INFO;
    switch (dialog.kind) {
      case DialogKind::info: type = GTK_MESSAGE_INFO; break;
      case DialogKind::warning: type = GTK_MESSAGE_WARNING; break;
      case DialogKind::error: type = GTK_MESSAGE_ERROR; break;
      case DialogKind::question: type = GTK_MESSAGE_QUESTION; break;
    }
    // The title is the headline when there is one, with the message as secondary text below. With
    // an empty title the message moves up to the headline and is not shown twice.
    const std::string& primary = dialog.title.empty() ? dialog.message : dialog.title;
    GtkWidget* w = gtk_message_dialog_new(GTK_WINDOW(d->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type, GTK_BUTTONS_NONE, "%s", primary.c_str());
    if (!dialog.title.empty() && !dialog.message.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", dialog.message.c_str());
    }
    gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
    std::vector<std::string> buttons = dialog.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    int default_index = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // The response id is the button's index. GTK's own responses are negative, so the two cannot
      // be confused.
      gtk_dialog_add_button(GTK_DIALOG(w), mnemonic(buttons[i]).c_str(), static_cast<int>(i));
      // Compared with the plain label. No match leaves the first button as the default, and among
      // equal labels the last one wins.
      if (buttons[i] == dialog.default_button) default_index = static_cast<int>(i);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(w), default_index);
    int response = gtk_dialog_run(GTK_DIALOG(w));
    gtk_widget_destroy(w);
    // With two buttons, 0 and 1 pick a label, while GTK_RESPONSE_DELETE_EVENT, which is -4, falls
    // through to the other branch.
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
      answer = buttons[static_cast<std::size_t>(response)];
    } else {
      // Escape or the window's close button: the cancel button, or no choice at all.
      answer = dialog.cancel_button;
    }
  });
  if (!ran) return std::unexpected(ran.error());
  return answer;
}

// A cancelled dialog is a success with an empty path; an error means that the dialog could not
// run.
base::Result<std::string> GtkDesktop::save_dialog(const SaveDialog& dialog) {
  std::string path;
  auto ran = impl_->sync([d = impl_.get(), &dialog, &path] {
    GtkWidget* w = gtk_file_chooser_dialog_new(dialog.title.c_str(), GTK_WINDOW(d->window),
                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                               GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
    // GTK itself asks before an existing file is accepted, so an accepted path has already been
    // confirmed by the user.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, dialog.can_create_directories);
    if (!dialog.default_directory.empty()) gtk_file_chooser_set_current_folder(chooser, dialog.default_directory.c_str());
    if (!dialog.default_filename.empty()) gtk_file_chooser_set_current_name(chooser, dialog.default_filename.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    if (gtk_dialog_run(GTK_DIALOG(w)) == GTK_RESPONSE_ACCEPT) {
      // Null when the choice has no local path, which leaves the result empty as after a cancel.
      // The returned string is ours to free.
      if (char* file = gtk_file_chooser_get_filename(chooser)) {
        path = file;
        g_free(file);
      }
    }
    gtk_widget_destroy(w);
  });
  if (!ran) return std::unexpected(ran.error());
  return path;
}

}  // namespace shell
