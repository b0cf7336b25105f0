// What the files of the GTK desktop share: the window record and the desktop
// class whose members they define, one concern per file (desktop_gtk.cpp:
// start-up, contexts and the event loop; _windows, _page, _popups,
// _permissions, _notifications, _open, _automation, _tls, _downloads).
// Signal handlers run on the main thread and their bodies go through
// guarded(), so that no exception reaches the toolkit.
#pragma once

#include "platform/linux/desktop_gtk.h"
#include "platform/linux/gtk_guard.h"
#include "platform/popup_gate.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::gtk_desktop {

class LinuxDesktop;

struct WindowRec {
  LinuxDesktop* desktop = nullptr;
  std::string label;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shared with pending bridge replies: false once the window is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // The address of the document the view shows, set when a load commits. The
  // view's own address already names the target of a pending navigation,
  // while the previous document still runs.
  std::string committed_url;
  // Which of its page's new windows may open; armed by the view's input.
  PopupGate popup_gate;
  // The pending log line of refused new windows: written once they stop
  // coming, at the next input, or when the window goes.
  guint refusals_report = 0;
};

class LinuxDesktop final : public GtkDesktop {
 public:
  explicit LinuxDesktop(GtkDesktopOptions options);
  ~LinuxDesktop() override;

  // Set by create when it named WebKit's render node; cleared by load().
  bool render_device_switched_ = false;

  void post(std::function<void()> fn) override;
  Status create_window(const WindowOptions& options) override;
  [[nodiscard]] bool has_window(std::string_view label) const override { return windows_.contains(label); }
  [[nodiscard]] std::vector<std::string> window_labels() const override;
  [[nodiscard]] std::vector<std::string> local_page_windows() const override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  [[nodiscard]] bool window_focused(std::string_view label) const override;
  Status close_window(std::string_view label) override;
  Status set_window_icon(std::string_view label, const RgbaImage& icon) override;
  Status eval_script(std::string_view label, std::string_view script) override;
  void cookies_for(std::string_view label, std::string_view url,
                   std::function<void(Result<std::vector<Cookie>>)> done) override;
  void set_close_handler(std::function<bool(const std::string&)> handler) override {
    close_handler_ = std::move(handler);
  }
  void set_exit_handler(std::function<void()> handler) override { exit_handler_ = std::move(handler); }
  void set_bridge_handler(std::function<void(BridgeMessage)> handler) override { bridge_handler_ = std::move(handler); }
  void set_link_handler(std::function<void(const std::string&)> handler) override {
    link_handler_ = std::move(handler);
  }
  void set_notification_handler(std::function<void()> handler) override { notification_handler_ = std::move(handler); }
  Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) override;
  Status notify(std::string_view title, std::string_view body) override;
  Status open_uri(std::string_view uri) override;
  Status open_path(std::string_view path) override;
  void pick_folder(const FolderDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void request_exit(int code) override;
  Status restart() override;

  int run() override;
  [[nodiscard]] bool restart_requested() const override { return restart_; }

 private:
  WindowRec* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  WebKitWebView* new_view(WindowRec& rec, WebKitWebView* opener);
  WebKitWebView* own_view(WindowRec& rec);
  WindowRec* add_window(const WindowOptions& options, GdkPixbuf* icon, WebKitWebView* opener);
  void load(WebKitWebView* view, const char* url);
  WindowRec* open_popup(const WindowRec& opener, const std::string& url);
  // The pop-ups open now for the window `label` belongs to.
  [[nodiscard]] std::size_t popups_open_for(std::string_view label) const;
  WindowRec* create_automation_window();
  WindowRec* find_by_view(WebKitWebView* view) const;
  void allow_certificate_for(const WindowRec& rec);
  static gboolean on_tls_failure(WebKitWebView* view, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags errors,
                                 gpointer rec);
  void allow_certificate(WebKitWebContext* context, const std::string& pem_file, const std::string& host,
                         const WindowRec& rec);
  WebKitWebContext* context_for(const WindowOptions& options);
  void window_destroyed(WindowRec* rec);
  void exit_now();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer rec);
  static gboolean on_page_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                       gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer rec);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer rec);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer rec);
  void keep_notification(NotifyNotification* notification);
  void release_notification(NotifyNotification* notification);
  // `on_click` runs on the main thread when the user clicks the notification
  // (where the server offers actions; `action_label` names that action).
  Status show_notification(std::string_view title, std::string_view body, const char* action_label,
                           std::function<void()> on_click);
  static void on_notification_action(NotifyNotification*, char* action, gpointer click);
  static void on_notification_closed(NotifyNotification* notification, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer rec);
  static void on_view_close(WebKitWebView*, gpointer rec);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer rec);
  static gboolean on_view_input(GtkWidget*, GdkEvent* event, gpointer rec);
  static gboolean on_app_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                      gpointer rec);
  static void refused_popup(WindowRec& rec, const std::string& url);
  static void report_refused_popups(WindowRec& rec);
  static void on_ready_to_show(WebKitWebView*, gpointer rec);
  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer rec);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer rec);
  static void on_destroy(GtkWidget*, gpointer rec);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_download_finished(WebKitDownload* download, gpointer self);
  static void on_download_failed(WebKitDownload* download, GError* error, gpointer self);

  GtkDesktopOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* app_context_ = nullptr;  // made with the first application window
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows_;
  std::function<bool(const std::string&)> close_handler_;
  std::function<void()> exit_handler_;
  std::function<void(BridgeMessage)> bridge_handler_;
  std::function<void(const std::string&)> link_handler_;
  std::function<void()> notification_handler_;
  // Shown notifications, held until the server closes them: a notification
  // released earlier no longer hears its action.
  std::deque<NotifyNotification*> notifications_;
  int exit_code_ = 0;
  bool exiting_ = false;
  bool restart_ = false;
  bool automation_gave_main_ = false;
  int automation_windows_ = 0;
  int popups_ = 0;
};

// The text of a GLib error, which it frees; "erreur inconnue" without one.
std::string take_error(GError* error);

}  // namespace velmora::platform::gtk_desktop
