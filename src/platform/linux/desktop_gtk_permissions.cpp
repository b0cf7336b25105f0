// What a page may use: device names, the microphone and camera (asked to the
// user for application windows), and notifications.
#include "platform/linux/desktop_gtk_internal.h"

#include "util/url.h"

namespace velmora::platform::gtk_desktop {

namespace {

// What a capture request asks for, in the words of the question to the user.
std::string capture_words(WebKitUserMediaPermissionRequest* request) {
  const bool audio = webkit_user_media_permission_is_for_audio_device(request);
  const bool video = webkit_user_media_permission_is_for_video_device(request);
  if (audio && video) return "votre micro et votre caméra";
  return video ? "votre caméra" : "votre micro";
}

// Asks the user, without blocking the main loop; the request is decided when
// the dialog answers, and denied if the dialog goes away unanswered (a request
// finalized without a decision is denied).
void ask_capture(GtkWidget* parent, const std::string& page_url, WebKitUserMediaPermissionRequest* request) {
  std::string host = "cette page";
  if (auto url = Url::parse(page_url); url && url->host() && !url->host()->empty()) host = std::string(*url->host());
  const std::string question = "« " + host + " » demande à utiliser " + capture_words(request) + ".";
  auto* dialog =
      gtk_message_dialog_new(GTK_WINDOW(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmora");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Refuser", GTK_RESPONSE_REJECT, "Autoriser", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  g_object_set_data_full(G_OBJECT(dialog), "velmora-request", g_object_ref(request), g_object_unref);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     guarded("permission de capture", [&] {
                       auto* held = WEBKIT_PERMISSION_REQUEST(g_object_get_data(G_OBJECT(d), "velmora-request"));
                       if (response == GTK_RESPONSE_ACCEPT)
                         webkit_permission_request_allow(held);
                       else
                         webkit_permission_request_deny(held);
                     });
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  gtk_widget_show_all(dialog);
}

}  // namespace

gboolean LinuxDesktop::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  const bool may_capture = rec->options.local_page || rec->options.media_capture;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device names: the microphone list of the built-in page, the filter's device lookup in applications.
    if (may_capture)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool device = webkit_user_media_permission_is_for_audio_device(media) ||
                        webkit_user_media_permission_is_for_video_device(media);
    if (!may_capture || !device) {
      webkit_permission_request_deny(request);  // screen capture included
    } else if (rec->options.local_page) {
      webkit_permission_request_allow(request);  // the program's own microphone test
    } else {
      guarded("permission de capture", [&] { ask_capture(rec->window, rec->committed_url, media); });
    }
    return TRUE;
  }
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const auto& allow = rec->desktop->options_.allow_notifications;
  bool allowed = guarded("permission de notification", false,
                         [&] { return allow && allow(rec->label, rec->options.local_page, rec->committed_url); });
  if (allowed)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace velmora::platform::gtk_desktop
