// Downloads. The page names nothing on disk: the name is made safe and
// reserved in the user's download folder before a byte is written.
#include "platform/linux/desktop_gtk_internal.h"

#include "platform/download_file.h"
#include "util/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace velmora::platform::gtk_desktop {

namespace {

std::filesystem::path download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && dir[0] == '/') return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

constexpr const char* reserved_key = "velmora-reserved";

}  // namespace

void LinuxDesktop::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<LinuxDesktop*>(self_ptr);
  const bool accepted = guarded("téléchargement", false, [&] {
    auto* rec = self->find_by_view(webkit_download_get_web_view(download));
    const auto& refused = self->options_.windows_without_downloads;
    if (!rec || rec->options.local_page || std::ranges::find(refused, rec->label) != refused.end()) {
      const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
      log::main()->warn("téléchargement refusé dans la fenêtre {} : {}", rec ? rec->label : "?", uri ? uri : "");
      return false;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), self);
    g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), self);
    g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), self);
    return true;
  });
  if (!accepted) webkit_download_cancel(download);
}

gboolean LinuxDesktop::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const bool decided = guarded("téléchargement", false, [&] {
    auto name = safe_download_name(suggested ? suggested : "");
    auto path = reserve_download_file(download_folder(), name);
    if (!path) {
      log::main()->warn("téléchargement : {}", path.error());
      return false;
    }
    g_object_set_data_full(G_OBJECT(download), reserved_key, g_strdup(path->c_str()), g_free);
    // The file is the empty one just made for it: the download may replace it,
    // and nothing else.
    webkit_download_set_allow_overwrite(download, TRUE);
    // The 4.x API takes a file URI here (the 6.0 API a path).
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return true;
  });
  if (!decided) webkit_download_cancel(download);
  return TRUE;
}

void LinuxDesktop::on_download_finished(WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<LinuxDesktop*>(self_ptr);
  // "finished" follows "failed" too; that one has removed its file.
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), reserved_key));
  if (!path) return;
  guarded("téléchargement", [&] {
    auto name = std::filesystem::path(path).filename().string();
    log::main()->info("téléchargement terminé : {}", path);
    if (auto shown = self->notify("Téléchargement terminé", name + " est dans vos téléchargements."); !shown)
      log::main()->warn("notification : {}", shown.error());
  });
}

void LinuxDesktop::on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  guarded("téléchargement", [&] {
    const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), reserved_key));
    log::main()->warn("téléchargement interrompu : {}", error ? error->message : "?");
    if (!path) return;
    // The reserved file goes unless the download had already written into it.
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path);
    g_object_set_data(G_OBJECT(download), reserved_key, nullptr);
  });
}

}  // namespace velmora::platform::gtk_desktop
