// Handing addresses and files to the user's programs, and the folder chooser.
#include "platform/linux/desktop_gtk_internal.h"

#include <gio/gio.h>

namespace velmora::platform::gtk_desktop {

Status LinuxDesktop::open_uri(std::string_view uri) {
  // GIO takes the text as a C string: a NUL inside would hand over less than was written.
  if (uri.find('\0') != std::string_view::npos) return fail("adresse refusée (caractère nul)");
  // The handler of the scheme gets the text unchanged (GIO only reads the
  // scheme from it); a second parse here would rewrite it, or refuse it and
  // take it for a path.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error)) return fail(take_error(error));
  return {};
}

Status LinuxDesktop::open_path(std::string_view path) {
  std::string target(path);
  if (!g_file_test(target.c_str(), G_FILE_TEST_EXISTS))
    return fail(target + " : No such file or directory (os error 2)");
  GFile* file = g_file_new_for_path(target.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) return fail(take_error(error));
  return {};
}

void LinuxDesktop::pick_folder(const FolderDialogOptions& options,
                               std::function<void(std::optional<std::string>)> done) {
  GtkWindow* parent = nullptr;
  if (auto* main = find("main")) parent = GTK_WINDOW(main->window);
  auto* chooser = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), parent,
                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!options.default_path.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
  auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_object_set_data_full(G_OBJECT(chooser), "velmora-done", boxed,
                         [](gpointer p) { delete static_cast<std::function<void(std::optional<std::string>)>*>(p); });
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                     guarded("choix de dossier", [&] {
                       auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(
                           g_object_get_data(G_OBJECT(dialog), "velmora-done"));
                       std::optional<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = path;
                           g_free(path);
                         }
                       }
                       if (cb) (*cb)(std::move(chosen));
                     });
                     g_object_unref(dialog);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace velmora::platform::gtk_desktop
