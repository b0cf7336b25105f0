// A recording Desktop for tests: windows are records, every call is noted in
// `calls`, posted functions run when the test calls run_posted() (or at once
// with `run_posts_inline`). Thread-safe, so tasks on a runtime may use it.
#pragma once

#include "platform/desktop.h"

#include <map>
#include <mutex>

namespace velmora::platform {

class FakeTray final : public Tray {
 public:
  void set_checked(std::string_view item_id, bool checked) override;
  [[nodiscard]] bool shown() const override;
  std::map<std::string, bool, std::less<>> checked;
  // Whether a panel shows the icon; a test takes the panel away by clearing it.
  bool icon_shown = true;
  int set_count = 0;
  TrayOptions options;
  mutable std::mutex mutex;
};

class FakeDesktop final : public Desktop {
 public:
  struct FakeWindow {
    WindowOptions options;
    std::string url;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::vector<std::string> scripts;
    std::optional<RgbaImage> icon;  // as built, then as last set
  };

  void post(std::function<void()> fn) override;
  Status create_window(const WindowOptions& options) override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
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
  void set_close_handler(std::function<bool(const std::string&)> handler) override;
  void set_exit_handler(std::function<void()> handler) override;
  void set_bridge_handler(std::function<void(BridgeMessage)> handler) override;
  void set_link_handler(std::function<void(const std::string&)> handler) override;
  void set_notification_handler(std::function<void()> handler) override;
  Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) override;
  Status notify(std::string_view title, std::string_view body) override;
  Status open_uri(std::string_view uri) override;
  Status open_path(std::string_view path) override;
  void pick_folder(const FolderDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void request_exit(int code) override;
  Status restart() override;

  // Test side.
  std::size_t run_posted();
  // Simulates the user closing a window: asks the close handler, then closes
  // (and ends the loop, running the exit handler, when it was the last).
  bool user_closes(const std::string& label);
  std::optional<FakeWindow> window(std::string_view label) const;
  std::vector<std::string> calls_snapshot() const;
  std::vector<std::string> opened_snapshot() const;

  bool run_posts_inline = true;
  std::optional<int> exit_code;
  int exit_handler_runs = 0;
  FakeTray* tray = nullptr;  // owned by whoever holds the created tray
  std::optional<std::string> folder_answer;
  std::function<bool(const std::string&)> close_handler;
  std::function<void()> exit_handler;
  std::function<void(BridgeMessage)> bridge_handler;
  std::function<void(const std::string&)> link_handler;
  std::function<void()> notification_handler;
  std::vector<std::pair<std::string, std::string>> notifications;
  // What cookies_for answers, whatever the window and address.
  Result<std::vector<Cookie>> cookies = std::vector<Cookie>{};
  // When set, create_window fails with this text.
  std::optional<std::string> refuse_windows;
  // When set, notify and open_uri fail with these texts, showing and opening nothing.
  std::optional<std::string> refuse_notifications;
  std::optional<std::string> refuse_uris;

 private:
  void note(std::string call);
  mutable std::recursive_mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::string> calls_;
  std::vector<std::string> opened_;
};

}  // namespace velmora::platform
