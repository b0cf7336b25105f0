// The desktop as the program sees it: windows by label with their web views,
// the tray, notifications, the opener, the folder dialog and the process's end.
// Every member except post() and request_exit() runs on the main thread (the
// desktop's event loop); other threads reach it through post() or on_main().
#pragma once

#include "util/async.h"
#include "util/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Straight RGBA pixels, row by row, 4 bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The program's own origin. The built-in page is served there, only to the
// view created to show it (WindowOptions::local_page).
inline constexpr std::string_view local_scheme = "velmora";
inline constexpr std::string_view local_host = "localhost";
inline constexpr std::string_view local_origin = "velmora://localhost";

// Whether `url` parses as an address of the program's own origin: scheme and
// host in any letter case, no port, no user info. The one test of "is this
// our own address" wherever an address has to be judged.
[[nodiscard]] bool is_local_address(std::string_view url);

// Whether a page may have `url` opened in a new window of its own: an http or
// https address, or a blank window ("" or about:blank) that its opener then
// fills in. Any other scheme (mailto:, file:, javascript:, data:, …) is refused.
[[nodiscard]] bool may_open_in_new_window(std::string_view url);

// A call of the page bridge: `body` is the JSON text the page posted.
// `local_page` says the calling view was created to show the built-in page;
// `page_url` is the address of the document that made the call. `reply`
// takes the finished reply text; it may be called from any thread, at most
// once; a reply for a view that has gone is dropped.
struct BridgeMessage {
  std::string window_label;
  bool local_page = false;
  std::string page_url;
  std::string body;
  std::function<void(std::string reply_text)> reply;
};

// The answer to a request for the program's own origin.
struct LocalResponse {
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  int width = 1100;
  int height = 720;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool centered = true;
  bool zoom_enabled = true;
  // Runs at document start in the main frame only.
  std::string init_script;
  // Only for the view that shows the built-in page: the bridge's message
  // handler is registered on its content manager, the program's scheme is
  // served to it, and it may not leave the program's origin.
  bool local_page = false;
  std::optional<RgbaImage> icon;
  // The window's own class for the window manager (WM_CLASS, and the
  // application id under Wayland); empty: the program's.
  std::string wm_class;
  // Keeps cookies and site storage in the applications' persistent web data,
  // apart from the built-in page's.
  bool app_web_data = false;
  // The page may capture the microphone and the camera once the user allows
  // it (asked each time, naming the page's host). The built-in page always may.
  bool media_capture = false;
  // New windows the page asks for (a link with a target, window.open). Set:
  // an address that may_open_in_new_window() accepts opens in a pop-up window
  // related to this one (same web data, so `window.opener` and postMessage
  // work both ways), with this window's initialisation script, class, capture
  // rights and pop-up rule, titled with its page's title followed by this text,
  // closed by its page; other addresses, and windows beyond PopupGate's (one
  // per user gesture, `popup_limit` open), are refused and logged. Unset: the
  // page opens no window.
  std::optional<std::string> popup_title_suffix;
  // Main thread, after each finished load of the main frame.
  std::function<void(const std::string& label, const std::string& url)> on_page_load;
};

struct Cookie {
  std::string name;
  std::string value;
};

struct FolderDialogOptions {
  std::string title;
  std::string default_path;
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool check = false;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  RgbaImage icon;
  std::vector<TrayItem> menu;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void()> on_activate;                        // main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Sets a check item without raising its own activation.
  virtual void set_checked(std::string_view item_id, bool checked) = 0;
  // Main thread: whether a panel shows the icon now. It comes and goes with
  // the panel (one started after the program, one restarted, none at all),
  // and a panel may go without a word: this asks, waiting briefly.
  [[nodiscard]] virtual bool shown() const = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Any thread: runs `fn` later on the main thread.
  virtual void post(std::function<void()> fn) = 0;

  // Windows by label.
  virtual Status create_window(const WindowOptions& options) = 0;
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
  // The windows whose view was created to show the built-in page. Events
  // go to these only: a view's address says nothing about who runs in it.
  [[nodiscard]] virtual std::vector<std::string> local_page_windows() const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  [[nodiscard]] virtual bool window_focused(std::string_view label) const = 0;
  virtual Status close_window(std::string_view label) = 0;
  virtual Status set_window_icon(std::string_view label, const RgbaImage& icon) = 0;
  // Runs `script` in the window's main frame; the result is not awaited.
  virtual Status eval_script(std::string_view label, std::string_view script) = 0;
  virtual void cookies_for(std::string_view label, std::string_view url,
                           std::function<void(Result<std::vector<Cookie>>)> done) = 0;

  // Main thread: a window's close request. Answer true to keep the window.
  virtual void set_close_handler(std::function<bool(const std::string& label)> handler) = 0;
  // Main thread: called once when the program is about to end (last window
  // closed, request_exit, a termination signal), before the loop stops.
  virtual void set_exit_handler(std::function<void()> handler) = 0;
  // Main thread: a call of the page bridge from the view showing the built-in page.
  virtual void set_bridge_handler(std::function<void(BridgeMessage)> handler) = 0;
  // Main thread: the user followed a link of the built-in page that leads
  // outside the program's origin; the view itself stays where it is.
  virtual void set_link_handler(std::function<void(const std::string& url)> handler) = 0;
  // Main thread: the user clicked one of the program's notifications (its
  // default action, where the notification server offers actions).
  virtual void set_notification_handler(std::function<void()> handler) = 0;

  // The tray; a missing panel is no error (the icon is not shown until one comes).
  virtual Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) = 0;
  // System notification; texts are shown as plain text.
  virtual Status notify(std::string_view title, std::string_view body) = 0;
  // Hands an address, exactly as written, to the default program of its scheme
  // (never a shell, never read as a file path).
  virtual Status open_uri(std::string_view uri) = 0;
  // Opens a local file or folder with the user's default program for it.
  virtual Status open_path(std::string_view path) = 0;
  // Asks for a folder; `done` gets the chosen path, or none when cancelled.
  virtual void pick_folder(const FolderDialogOptions& options,
                           std::function<void(std::optional<std::string>)> done) = 0;

  // Any thread: ends the event loop with `code` after the exit handler ran.
  virtual void request_exit(int code) = 0;
  // Starts the program again with the same arguments once this process ends.
  virtual Status restart() = 0;
};

// Runs `fn` on the main thread and resumes the awaiting task with its result
// on the task's own executor. An exception thrown by `fn` comes back to the awaiter.
template <class F>
auto on_main(Desktop& desktop, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto run = [&desktop, ex, fn = std::move(fn)](auto handler) mutable {
    // std::function needs a copyable target: the move-only handler rides in a shared box.
    auto box = std::make_shared<decltype(handler)>(std::move(handler));
    desktop.post([ex, fn = std::move(fn), box]() mutable {
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace(0);
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [box, error, value = std::move(value)]() mutable {
        if constexpr (std::is_void_v<R>)
          std::move (*box)(error);
        else
          std::move (*box)(error, std::move(value).value_or(R{}));
      });
    });
  };
  if constexpr (std::is_void_v<R>)
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(run), asio::use_awaitable);
  else
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        std::move(run), asio::use_awaitable);
}

}  // namespace velmora::platform
