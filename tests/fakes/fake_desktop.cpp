/*
 * Records a desktop in memory for tests. Windows live in windows_ keyed by label, and most calls
 * append a line such as "show_window main" to calls_, all under one recursive mutex. Posted
 * functions run at once by default or wait for run_posted(). Closing the last window leads to
 * request_exit(0), and only the first exit request runs the exit handler and sets exit_code.
 */
#include "fakes/fake_desktop.h"

#include <fmt/format.h>

namespace velmora::platform {

void FakeTray::set_checked(std::string_view item_id, bool value) {
  std::lock_guard lock(mutex);
  // Only the last value per item is kept, while set_count grows on every call, repeats included.
  checked[std::string(item_id)] = value;
  ++set_count;
}

bool FakeTray::shown() const {
  std::lock_guard lock(mutex);
  return icon_shown;
}

void FakeDesktop::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakeDesktop::post(std::function<void()> fn) {
  // With run_posts_inline, which is the default, fn runs on the caller's thread with no lock held.
  if (run_posts_inline) {
    fn();
    return;
  }
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(fn));
}

std::size_t FakeDesktop::run_posted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // The queue is swapped out under the lock and run without it, so a function may post again.
    // Those new posts wait for the next run_posted() and are not in the returned count.
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
  return batch.size();
}

Status FakeDesktop::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  // The duplicate check comes before refuse_windows, so an existing label reports that error even
  // when windows are refused. A failed creation is not noted in calls_.
  if (windows_.contains(options.label)) return fail("a window with the label `" + options.label + "` already exists");
  if (refuse_windows) return fail(*refuse_windows);
  // An icon needs four bytes per pixel, so a 2 by 3 icon must carry exactly 24 bytes. A zero width
  // or height is refused.
  if (options.icon && (options.icon->width == 0 || options.icon->height == 0 ||
                       options.icon->pixels.size() != std::size_t(options.icon->width) * options.icon->height * 4))
    return fail("image d'icône invalide");
  FakeWindow w;
  w.options = options;
  w.url = options.url;
  // visible is copied out so that show and hide can change it while options stays as created.
  w.visible = options.visible;
  w.icon = options.icon;
  windows_.emplace(options.label, std::move(w));
  calls_.push_back("create " + options.label);
  return {};
}

bool FakeDesktop::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> FakeDesktop::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::vector<std::string> FakeDesktop::local_page_windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_)
    if (w.options.local_page) out.push_back(label);
  return out;
}

// Each generated operation notes its call before looking the window up, so a call on an unknown
// label still shows in calls_ even though it fails.
#define VELMORA_FAKE_WINDOW_OP(name, body)                     \
  Status FakeDesktop::name(std::string_view label) {           \
    std::lock_guard lock(mutex_);                              \
    calls_.push_back(fmt::format("{} {}", #name, label));      \
    auto it = windows_.find(label);                            \
    if (it == windows_.end()) return fail("window not found"); \
    auto& w = it->second;                                      \
    body;                                                      \
    return {};                                                 \
  }

// hide_window also drops focus, while focus_window does not make a window visible.
VELMORA_FAKE_WINDOW_OP(show_window, w.visible = true)
VELMORA_FAKE_WINDOW_OP(hide_window, w.visible = false; w.focused = false)
VELMORA_FAKE_WINDOW_OP(unminimize_window, w.minimized = false)
VELMORA_FAKE_WINDOW_OP(focus_window, w.focused = true)
#undef VELMORA_FAKE_WINDOW_OP

bool FakeDesktop::window_focused(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.focused;
}

Status FakeDesktop::close_window(std::string_view label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("close_window {}", label));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found");
    windows_.erase(it);
    last = windows_.empty();
  }
  // This runs after the lock is released, so the exit handler is called with no lock held. With
  // two windows open, only the second close exits.
  if (last) request_exit(0);
  return {};
}

Status FakeDesktop::set_window_icon(std::string_view label, const RgbaImage& icon) {
  note(fmt::format("set_window_icon {}", label));
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  it->second.icon = icon;
  return {};
}

Status FakeDesktop::eval_script(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("eval_script {}", label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  it->second.scripts.emplace_back(script);
  return {};
}

void FakeDesktop::cookies_for(std::string_view label, std::string_view url,
                              std::function<void(Result<std::vector<Cookie>>)> done) {
  Result<std::vector<Cookie>> answer = std::vector<Cookie>{};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("cookies " + std::string(label) + " " + std::string(url));
    answer = cookies;
  }
  // The configured cookies are copied under the lock and handed to done on the caller's thread,
  // whatever label and url were asked for.
  done(std::move(answer));
}

// The handlers are only stored in public fields; a test calls them itself to play the platform's
// events.
void FakeDesktop::set_close_handler(std::function<bool(const std::string&)> handler) {
  close_handler = std::move(handler);
}
void FakeDesktop::set_exit_handler(std::function<void()> handler) { exit_handler = std::move(handler); }
void FakeDesktop::set_bridge_handler(std::function<void(BridgeMessage)> handler) {
  bridge_handler = std::move(handler);
}
void FakeDesktop::set_link_handler(std::function<void(const std::string&)> handler) {
  link_handler = std::move(handler);
}
void FakeDesktop::set_notification_handler(std::function<void()> handler) { notification_handler = std::move(handler); }

Result<std::unique_ptr<Tray>> FakeDesktop::create_tray(TrayOptions options) {
  auto t = std::make_unique<FakeTray>();
  t->options = std::move(options);
  // tray points at the most recently created tray.
  tray = t.get();
  note("create_tray");
  return std::unique_ptr<Tray>(std::move(t));
}

Status FakeDesktop::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // A refusal returns before anything is recorded. Notifications are not noted in calls_.
  if (refuse_notifications) return fail(*refuse_notifications);
  notifications.emplace_back(title, body);
  return {};
}

Status FakeDesktop::open_uri(std::string_view uri) {
  std::lock_guard lock(mutex_);
  if (refuse_uris) return fail(*refuse_uris);
  opened_.emplace_back(uri);
  return {};
}

Status FakeDesktop::open_path(std::string_view path) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(path);
  return {};
}

void FakeDesktop::pick_folder(const FolderDialogOptions&, std::function<void(std::optional<std::string>)> done) {
  done(folder_answer);
}

void FakeDesktop::request_exit(int code) {
  note(fmt::format("request_exit {}", code));
  // request_exit(0) followed by request_exit(1) leaves exit_code at 0 and exit_handler_runs at 1,
  // though both calls are noted.
  if (exit_code) return;
  if (exit_handler) {
    ++exit_handler_runs;
    exit_handler();
  }
  exit_code = code;
}

Status FakeDesktop::restart() {
  note("restart");
  return {};
}

bool FakeDesktop::user_closes(const std::string& label) {
  // A close handler returning true keeps the window and makes this return false. Otherwise the
  // close's result is dropped, and true is returned even for an unknown label.
  if (close_handler && close_handler(label)) return false;
  (void)close_window(label);
  return true;
}

std::optional<FakeDesktop::FakeWindow> FakeDesktop::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeDesktop::calls_snapshot() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeDesktop::opened_snapshot() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace velmora::platform
