// Opening the platform's applications: web applications in windows of their
// own (site icon, window class, initialisation script, icon refresh from their
// pages, pop-up windows for their pages' new windows), external sites and games
// through the system opener; and the bodies of the page's application commands. Runtime tasks; window work goes to the
// main thread through platform::on_main.
#pragma once

#include "favicon/site_icon.h"
#include "raccourcis/shortcuts.h"
#include "settings/settings.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::net {
class HttpClient;
}
namespace velmora::platform {
class Desktop;
}

namespace velmora::raccourcis {

// What opening applications needs of the program; app fills it.
struct AppLinks {
  // Where the windows live: main-thread work goes through it.
  std::shared_ptr<platform::Desktop> desktop;
  std::filesystem::path data_dir;   // the applications' records
  std::filesystem::path local_dir;  // the icon cache
  std::shared_ptr<net::HttpClient> http;
  Executor executor;  // the runtime
  Executor blocking;  // file work
  Clock* clock = nullptr;
  // The settings in force.
  std::function<Settings()> settings;
  // Tells the page that the icon of the application at this address changed ("icone-maj").
  std::function<void(const std::string& url)> icon_changed;

  // The initialisation script of a new application window, made from the
  // settings in force.
  std::function<std::string(const Settings&)> init_script;
  // Main thread: shows the main window.
  std::function<void(platform::Desktop&)> show_main_window;
  // The running program, the desktop folder and the menu folder (see ShortcutPlaces).
  std::function<std::optional<std::filesystem::path>()> launcher;
  std::function<std::optional<std::filesystem::path>()> desktop_dir;
  std::function<std::optional<std::filesystem::path>()> applications_dir;
  std::string default_icon;
  std::string version;
  // How long a new window waits for its site icon.
  std::chrono::milliseconds icon_wait{1500};
  // How long installing waits for the site icon.
  std::chrono::milliseconds install_icon_wait{8000};
  // Labels of the application windows being built. Main thread only.
  std::shared_ptr<std::set<std::string>> opening = std::make_shared<std::set<std::string>>();
  // Every site icon lookup of the program and its decoding slots.
  std::shared_ptr<IconLookups> icon_lookups = std::make_shared<IconLookups>();
};
using LinksRef = std::shared_ptr<const AppLinks>;

inline constexpr std::string_view window_title_suffix = " — Velmora";
inline constexpr int app_window_width = 1280;
inline constexpr int app_window_height = 820;
inline constexpr int app_window_min_width = 480;
inline constexpr int app_window_min_height = 360;
// The refresh counter once a refresh obtained an icon.
inline constexpr std::uint8_t refresh_done = 255;
inline constexpr std::uint8_t refresh_limit = 5;

[[nodiscard]] SiteIconLinks icon_links(const AppLinks& links);
[[nodiscard]] ShortcutPlaces shortcut_places(const AppLinks& links);

// By the entry's "type": "web" (default) in its own window, "externe" through
// the system opener, "jeu" through its launch address.
Task<Status> open_app(LinksRef links, Json entry);

// The window "app-<id>": brought forward when open (or being built);
// otherwise the https address is checked, the application recorded, its icon
// awaited at most `icon_wait`, and the window built.
Task<Status> open_app_window(LinksRef links, std::string id, std::string nom, std::string url);

// "--appli <id>": the stored application alone, or the main window.
Task<void> open_installed_app(LinksRef links, std::string id);

// The window's icon once the site's icon is at hand; `window` is the
// window's token (AppWindowContext::open): its lookup stops once the window is gone.
Task<void> set_app_window_icon_later(LinksRef links, std::string label, std::string url,
                                     std::weak_ptr<const void> window);

// What one application window's page-load hook holds.
struct AppWindowContext {
  std::string host;
  std::shared_ptr<std::atomic<std::uint8_t>> refresh_count = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::string id;
  std::string url;
  // Weak: the desktop keeps the hook as long as the window, and the links keep the desktop.
  std::weak_ptr<const AppLinks> links;
  // Lives as long as the hook, so as the window: the window's icon lookups
  // hold it weakly and stop once it is gone.
  std::shared_ptr<const void> open = std::make_shared<const bool>(true);
};

// Main thread: a finished load of `page_url` in the window `label`.
void on_app_page_load(const AppWindowContext& context, const std::string& label, const std::string& page_url);

// The icon fetched again with the window's cookies for the site; a changed
// icon updates the cache, the window, the shortcuts and the page ("icone-maj").
// `window`: as for set_app_window_icon_later.
Task<void> refresh_app_icon(LinksRef links, std::string label, std::string id, std::string url,
                            std::shared_ptr<std::atomic<std::uint8_t>> refresh_count, std::weak_ptr<const void> window);

// Keeps the application's shortcut icon file made from its cached site icon;
// the window class itself is given when the window is built.
void apply_window_identity(const AppLinks& links, std::string_view id);

// The Cookie header value of a list of cookies ("a=1; b=2").
[[nodiscard]] std::string cookie_value(const std::vector<std::pair<std::string, std::string>>& cookies);

// Command bodies.
Task<Result<ShortcutLocations>> install_app(LinksRef links, Json entry);
Task<Result<ShortcutLocations>> uninstall_app(LinksRef links, std::string id);
Task<std::vector<std::string>> installed_ids(LinksRef links);
Task<std::optional<std::string>> icon_data_url(LinksRef links, std::string url);
// Main thread, at setup.
void refresh_shell_icons(const AppLinks& links);

}  // namespace velmora::raccourcis
