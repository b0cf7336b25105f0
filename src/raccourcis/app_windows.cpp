#include "raccourcis/app_windows.h"

#include "favicon/normalize.h"
#include "platform/desktop.h"
#include "raccourcis/app_id.h"
#include "util/log.h"
#include "util/read_file.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>

namespace velmora::raccourcis {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string text_or(const Json& entry, const char* key, std::string fallback) {
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

platform::RgbaImage to_platform(RgbaImage image) {
  platform::RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels = std::move(image.pixels);
  return out;
}

// Unminimises, shows and focuses; each failure is ignored.
void bring_forward(platform::Desktop& desktop, const std::string& label) {
  (void)desktop.unminimize_window(label);
  (void)desktop.show_window(label);
  (void)desktop.focus_window(label);
}

// A scheme no program handles (a game's without its store installed) fails
// here: the page shows the text, the log keeps which address it was.
Task<Status> open_with_system(LinksRef links, std::string address) {
  auto open = [desktop = links->desktop, address] { return desktop->open_uri(address); };
  auto opened = co_await platform::on_main(*links->desktop, std::move(open));
  if (!opened) log::main()->warn("{} non ouvert par le système : {}", address, opened.error());
  co_return opened;
}

Task<void> show_main(LinksRef links) {
  if (!links->show_main_window) co_return;
  auto show = [desktop = links->desktop, links] { links->show_main_window(*desktop); };
  co_await platform::on_main(*links->desktop, std::move(show));
}

// The cookies a window's view holds for `url`, as the view answers them.
Task<Result<std::vector<platform::Cookie>>> window_cookies(std::shared_ptr<platform::Desktop> desktop,
                                                           std::string label, std::string url) {
  using Answer = Result<std::vector<platform::Cookie>>;
  auto ex = co_await asio::this_coro::executor;
  auto start = [desktop, label = std::move(label), url = std::move(url), ex](auto handler) mutable {
    auto box = std::make_shared<decltype(handler)>(std::move(handler));
    desktop->post([desktop, label, url, ex, box] {
      desktop->cookies_for(label, url, [ex, box](Answer answer) {
        asio::post(ex, [box, answer = std::move(answer)]() mutable { std::move (*box)(std::move(answer)); });
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(std::move(start),
                                                                                       asio::use_awaitable);
}

// The window's build, once the label is reserved in `opening`.
Task<Status> build_app_window(LinksRef links, std::string label, std::string id, std::string nom,
                              std::string url) {
  auto address = require_https(url);
  if (!address) co_return fail(address.error());

  auto record = [data_dir = links->data_dir, id, nom, url] { return upsert_appli(data_dir, id, nom, url); };
  (void)co_await run_blocking(links->blocking, std::move(record));

  std::string script =
      links->init_script && links->settings ? links->init_script(links->settings()) : std::string();

  // The icon is awaited for a bounded time; an unfinished lookup is abandoned.
  auto lookup = site_icon_rgba(icon_links(*links), url);
  auto limit = links->clock->sleep_for(links->icon_wait);
  auto raced = co_await (std::move(lookup) || std::move(limit));
  std::optional<RgbaImage> icon;
  if (raced.index() == 0) icon = std::move(std::get<0>(raced));

  AppWindowContext context;
  context.host = address->host() ? std::string(*address->host()) : std::string();
  context.id = id;
  context.url = url;
  context.links = links;
  std::weak_ptr<const void> window = context.open;

  platform::WindowOptions options;
  options.label = label;
  options.title = nom + std::string(window_title_suffix);
  options.url = address->href();
  options.width = app_window_width;
  options.height = app_window_height;
  options.min_width = app_window_min_width;
  options.min_height = app_window_min_height;
  options.centered = true;
  options.visible = true;
  options.init_script = std::move(script);
  if (icon) options.icon = to_platform(std::move(*icon));
  options.wm_class = app_window_class(id);
  options.app_web_data = true;
  options.media_capture = true;
  // Links with a target and window.open (sign-in and call pop-ups) open
  // windows of the application, related to this one.
  options.popup_title_suffix = std::string(window_title_suffix);
  options.on_page_load = [context](const std::string& window, const std::string& page_url) {
    on_app_page_load(context, window, page_url);
  };
  const bool has_icon = options.icon.has_value();

  auto build = [desktop = links->desktop, opening = links->opening, options = std::move(options)] {
    opening->erase(options.label);
    return desktop->create_window(options);
  };
  auto built = co_await platform::on_main(*links->desktop, std::move(build));
  if (!built) co_return fail(built.error());
  log::main()->info("fenêtre de {} ouverte", id);

  auto identity = [links, id] { apply_window_identity(*links, id); };
  co_await run_blocking(links->blocking, std::move(identity));
  if (!has_icon)
    spawn_detached(links->executor, "icône de fenêtre",
                   set_app_window_icon_later(links, label, url, std::move(window)));
  co_return Status{};
}

}  // namespace

SiteIconLinks icon_links(const AppLinks& app) {
  SiteIconLinks links;
  links.http = app.http;
  links.local_dir = app.local_dir;
  links.lookups = app.icon_lookups;
  links.clock = app.clock;
  return links;
}

ShortcutPlaces shortcut_places(const AppLinks& links) {
  ShortcutPlaces places;
  places.data_dir = links.data_dir;
  places.local_dir = links.local_dir;
  places.launcher = links.launcher;
  places.desktop_dir = links.desktop_dir;
  places.applications_dir = links.applications_dir;
  places.default_icon = links.default_icon;
  places.version = links.version;
  return places;
}

Task<Status> open_app(LinksRef links, Json entry) {
  const std::string id = app_slug(entry);
  const std::string nom = text_or(entry, "nom", "Velmora");
  const std::string url = text_or(entry, "url", "");
  const std::string type = text_or(entry, "type", "web");
  if (type == "web") co_return co_await open_app_window(std::move(links), id, nom, url);
  if (type == "externe") {
    if (auto checked = require_https(url); !checked) co_return fail(checked.error());
    co_return co_await open_with_system(std::move(links), url);
  }
  if (type == "jeu") {
    const std::string lancer = text_or(entry, "lancer", "");
    if (lancer.empty()) co_return Status{};
    static constexpr std::array<std::string_view, 3> prefixes = {"steam://", "com.epicgames.launcher://",
                                                                 "factorio://"};
    if (std::ranges::none_of(prefixes, [&](std::string_view p) { return lancer.starts_with(p); }))
      co_return fail("lancement refusé");
    co_return co_await open_with_system(std::move(links), lancer);
  }
  co_return fail("type d'appli inconnu");
}

Task<Status> open_app_window(LinksRef links, std::string id, std::string nom, std::string url) {
  const std::string label = "app-" + id;
  // An open window, or one being built, is brought forward and nothing else
  // happens; otherwise the label is reserved until the window exists.
  enum class Found { open, building, none };
  auto find = [desktop = links->desktop, opening = links->opening, label] {
    if (desktop->has_window(label)) {
      bring_forward(*desktop, label);
      return Found::open;
    }
    if (opening->contains(label)) return Found::building;
    opening->insert(label);
    return Found::none;
  };
  if (co_await platform::on_main(*links->desktop, std::move(find)) != Found::none) co_return Status{};

  Status result;
  try {
    result = co_await build_app_window(links, label, std::move(id), std::move(nom), std::move(url));
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (!result) {
    auto release = [opening = links->opening, label] { opening->erase(label); };
    co_await platform::on_main(*links->desktop, std::move(release));
  }
  co_return result;
}

Task<void> open_installed_app(LinksRef links, std::string id) {
  log::main()->info("ouverture de l'appli {} seule (raccourci)", id);
  auto find = [data_dir = links->data_dir, id] { return get_appli(data_dir, id); };
  auto record = co_await run_blocking(links->blocking, std::move(find));
  if (!record) {
    co_await show_main(links);
    co_return;
  }
  auto opened = co_await open_app_window(links, record->id, record->nom, record->url);
  if (!opened) {
    log::main()->warn("ouverture de {} : {}", id, opened.error());
    co_await show_main(links);
  }
}

Task<void> set_app_window_icon_later(LinksRef links, std::string label, std::string url,
                                     std::weak_ptr<const void> window) {
  auto for_window = icon_links(*links);
  for_window.owner = std::move(window);
  auto lookup = site_icon(std::move(for_window), std::move(url));
  auto icon = co_await std::move(lookup);
  if (!icon) co_return;
  auto decode = [bytes = std::move(*icon)] { return decode_rgba(bytes); };
  auto image = co_await run_blocking(links->blocking, std::move(decode));
  if (!image) co_return;
  auto set = [desktop = links->desktop, label, image = to_platform(std::move(*image))] {
    (void)desktop->set_window_icon(label, image);
  };
  co_await platform::on_main(*links->desktop, std::move(set));
}

void on_app_page_load(const AppWindowContext& context, const std::string& label, const std::string& page_url) {
  auto page = Url::parse(page_url);
  if (!page || !page->host() || *page->host() != context.host) return;
  // Test and increment in one step: at most `refresh_limit` refreshes, none
  // once one obtained an icon.
  auto& count = *context.refresh_count;
  std::uint8_t seen = count.load();
  do {
    if (seen >= refresh_limit) return;
  } while (!count.compare_exchange_weak(seen, std::uint8_t(seen + 1)));
  auto links = context.links.lock();
  if (!links) return;
  spawn_detached(links->executor, "icône depuis la fenêtre",
                 refresh_app_icon(links, label, context.id, context.url, context.refresh_count, context.open));
}

std::string cookie_value(const std::vector<std::pair<std::string, std::string>>& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

Task<void> refresh_app_icon(LinksRef links, std::string label, std::string id, std::string url,
                            std::shared_ptr<std::atomic<std::uint8_t>> refresh_count,
                            std::weak_ptr<const void> window) {
  auto parsed = Url::parse(url);
  if (!parsed) {
    refresh_count->store(refresh_done);
    co_return;
  }
  auto cookies = co_await window_cookies(links->desktop, label, parsed->href());
  std::vector<std::pair<std::string, std::string>> pairs;
  if (cookies)
    for (auto& c : *cookies) pairs.emplace_back(std::move(c.name), std::move(c.value));
  auto page = parse_web_url(url);
  if (!page) co_return;
  auto links_of_icons = icon_links(*links);
  links_of_icons.owner = std::move(window);
  auto fetch = fetch_site_icon(links_of_icons, *page, cookie_value(pairs));
  auto icon = co_await std::move(fetch);
  if (!icon) co_return;

  // The file is rewritten in both cases: an unchanged icon is fresh again.
  // An unchanged icon ends the window's refreshes before the file is renewed.
  auto store = [path = icon_cache_path(links_of_icons, *page), bytes = *icon, refresh_count] {
    const auto old = read_file_bytes(path);
    const bool same = old && *old == bytes;
    if (same) refresh_count->store(refresh_done);
    (void)write_cache_file(path, bytes);
    return same;
  };
  const bool unchanged = co_await run_blocking(links->blocking, std::move(store));
  if (unchanged) co_return;
  log::main()->info("icône de {} mise à jour depuis sa fenêtre", id);
  auto decode = [bytes = std::move(*icon)] { return decode_rgba(bytes); };
  if (auto image = co_await run_blocking(links->blocking, std::move(decode))) {
    auto set = [desktop = links->desktop, label, image = to_platform(std::move(*image))] {
      (void)desktop->set_window_icon(label, image);
    };
    co_await platform::on_main(*links->desktop, std::move(set));
  }
  auto shortcuts = [links, id] {
    apply_window_identity(*links, id);
    refresh_shortcuts_if_icon_changed(shortcut_places(*links), id);
  };
  co_await run_blocking(links->blocking, std::move(shortcuts));
  if (links->icon_changed) links->icon_changed(url);
  refresh_count->store(refresh_done);
}

void apply_window_identity(const AppLinks& links, std::string_view id) {
  auto appli = get_appli(links.data_dir, id);
  if (!appli) return;
  (void)build_shortcut_icon(shortcut_places(links), *appli);
}

Task<Result<ShortcutLocations>> install_app(LinksRef links, Json entry) {
  const std::string id = app_slug(entry);
  const std::string url = text_or(entry, "url", "");
  if (auto checked = require_https(url); !checked) co_return fail(checked.error());
  const std::string nom = text_or(entry, "nom", "Velmora");
  auto record = [data_dir = links->data_dir, id, nom, url] { return upsert_appli(data_dir, id, nom, url); };
  auto recorded = co_await run_blocking(links->blocking, std::move(record));
  if (!recorded) co_return fail(recorded.error());

  // Only fills the icon cache; a slow site is abandoned after the limit.
  auto warm = site_icon(icon_links(*links), url);
  auto limit = links->clock->sleep_for(links->install_icon_wait);
  (void)co_await (std::move(warm) || std::move(limit));

  auto create = [places = shortcut_places(*links), id] { return create_shortcuts(places, id); };
  co_return co_await run_blocking(links->blocking, std::move(create));
}

Task<Result<ShortcutLocations>> uninstall_app(LinksRef links, std::string id) {
  // Reduced as installer_appli reduces it, so that any id the page holds
  // finds the record that installing made.
  auto remove = [places = shortcut_places(*links), id = slug_chars(id, 40)] {
    return remove_shortcuts(places, id);
  };
  co_return co_await run_blocking(links->blocking, std::move(remove));
}

Task<std::vector<std::string>> installed_ids(LinksRef links) {
  auto list = [data_dir = links->data_dir] { return installed_app_ids(data_dir); };
  co_return co_await run_blocking(links->blocking, std::move(list));
}

Task<std::optional<std::string>> icon_data_url(LinksRef links, std::string url) {
  // Named first: an aggregate temporary in a co_await expression (g++ 12).
  auto lookup = site_icon_data_url(icon_links(*links), std::move(url));
  co_return co_await std::move(lookup);
}

void refresh_shell_icons(const AppLinks& links) {
  refresh_shell_icons_once(shortcut_places(links));
}

}  // namespace velmora::raccourcis
