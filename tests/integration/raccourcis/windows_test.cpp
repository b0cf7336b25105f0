// Opening applications: the kinds, the application window and its icon wait,
// "--appli", the icon refresh from the window's pages, and the install and
// uninstall commands.
#include "fixture.h"

#include "favicon/normalize.h"
#include "raccourcis/installed_apps.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "util/log.h"

#include <fstream>
#include <iterator>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests for opening application entries through raccourcis::open_app and related commands, against
// the fixture's desktop object and a scripted local site that serves pages and icons. The desktop
// object records windows, call strings and the addresses handed to the system, and it can be told
// to refuse those hand-offs or window creation. The helpers below wrap open_app, build a web
// entry, count recorded calls by prefix and seed the icon cache for a URL. Each test drives
// coroutines on the fixture's io_context with run or drive, and advances the manual clock when a
// wait must run out. Records are read back from roaming/applis.json under the test folder.
class AppWindows : public AppsTest {
 protected:
  // The entry is taken by value and moved in, so each call hands open_app its own Json.
  Task<Status> open(Json entry) { return raccourcis::open_app(links, std::move(entry)); }
  Json web(const std::string& id, const std::string& url, const std::string& nom = "Démo") {
    return {{"id", id}, {"nom", nom}, {"type", "web"}, {"url", url}};
  }
  std::vector<std::string> calls() { return desktop->calls_snapshot(); }
  // Matches by prefix, so "create app-Dmo" counts every creation of that window, and
  // "set_window_icon" counts icon changes on every window.
  long count_calls(std::string_view prefix) {
    return std::ranges::count_if(calls(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
  // Writes the normalized PNG for the given red level into the cache file for url, so a later
  // opening finds a fresh icon and asks the site for nothing. An ASSERT inside this void helper
  // only returns from the helper.
  void cache(const std::string& url, std::uint8_t red) {
    ASSERT_TRUE(write_cache_file(cache_file(url), *normalize_icon_png(png_of(red))));
  }
};

TEST_F(AppWindows, KindsAndTheirRefusals) {
  struct Case {
    const char* what;
    Json entry;
    std::string error;  // empty: success
    // The address expected as the newest entry of the opened list; nullopt means nothing may be
    // handed to the system.
    std::optional<std::string> opened;
  };
  // Type names are compared exactly, so "Web" is unknown. An empty entry, or one that is not an
  // object, fails with the URL parser's error for a missing url. A jeu entry opens its lancer and
  // ignores url. A jeu entry without a string lancer succeeds and opens nothing.
  const Case cases[] = {
      {"{}", Json::object(), "relative URL without a base", std::nullopt},
      {"not an object", Json::array({1}), "relative URL without a base", std::nullopt},
      {"Web in capitals", {{"type", "Web"}, {"url", "https://site.test/"}}, "type d'appli inconnu", std::nullopt},
      {"externe over http",
       {{"type", "externe"}, {"url", "http://site.test/"}},
       "adresse refusée (https uniquement)",
       std::nullopt},
      {"externe as written",
       {{"type", "externe"}, {"url", "HTTPS://site.test/a b"}},
       "",
       std::string("HTTPS://site.test/a b")},
      {"jeu steam",
       {{"type", "jeu"}, {"lancer", "steam://run/1"}, {"url", "http://x"}},
       "",
       std::string("steam://run/1")},
      {"jeu epic",
       {{"type", "jeu"}, {"lancer", "com.epicgames.launcher://apps/x"}},
       "",
       std::string("com.epicgames.launcher://apps/x")},
      {"jeu Steam in capitals", {{"type", "jeu"}, {"lancer", "Steam://run/1"}}, "lancement refusé", std::nullopt},
      {"jeu https", {{"type", "jeu"}, {"lancer", "https://site.test/"}}, "lancement refusé", std::nullopt},
      {"jeu without lancer", {{"type", "jeu"}, {"url", "https://site.test/"}}, "", std::nullopt},
      {"jeu with a number", {{"type", "jeu"}, {"lancer", 3}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The opened list grows across cases, so each case compares against its own starting size.
    const auto before = desktop->opened_snapshot().size();
    auto result = run(open(c.entry));
    // Success maps to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.what;
    auto opened = desktop->opened_snapshot();
    if (c.opened) {
      ASSERT_EQ(opened.size(), before + 1) << c.what;
      EXPECT_EQ(opened.back(), *c.opened) << c.what;
    } else {
      EXPECT_EQ(opened.size(), before) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / "roaming" / "applis.json")) << "only web applications are recorded";
  // Not even the web-typed cases built a window, because each of them was refused first.
  EXPECT_TRUE(desktop->window_labels().empty());
}

// An address whose scheme no program handles: the page gets the system's
// text as it is, and the log says which address and why.
TEST_F(AppWindows, AnAddressNoProgramOpensIsLogged) {
  // From here on, every address handed to the desktop fails with this text.
  desktop->refuse_uris = "Operation not supported";
  LogCapture log(log::main());
  for (const Json& entry : {Json{{"type", "jeu"}, {"lancer", "factorio://run"}},
                            Json{{"type", "externe"}, {"url", "https://site.test/"}}}) {
    // The address to look for in the log: lancer for the jeu entry, url for the externe one.
    const std::string address = entry.contains("lancer") ? entry["lancer"] : entry["url"];
    auto result = run(open(entry));
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error(), "Operation not supported");
    const auto lines = log.lines();
    // A matching line starts with "warning ", names the address and ends with the system's text.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
      return line.starts_with("warning ") && line.find(address) != std::string::npos &&
             line.ends_with("Operation not supported");
    })) << address;
  }
  EXPECT_TRUE(desktop->opened_snapshot().empty());
}

TEST_F(AppWindows, AWindowWithItsCachedIcon) {
  const std::string url = site.origin() + "/app?x=1";
  cache(url, 90);
  // The id "Dé mo!" is reduced to "Dmo", so the space, the accented letter and the punctuation are
  // dropped. A type that is not a string still opens a web window here.
  ASSERT_TRUE(run(open({{"id", "Dé mo!"}, {"nom", "Démo"}, {"url", url}, {"type", 7}})));
  // The window label is "app-" followed by the reduced id.
  auto w = desktop->window("app-Dmo");
  ASSERT_TRUE(w);
  const auto& o = w->options;
  EXPECT_EQ(o.title, "Démo — Velmora");
  EXPECT_EQ(o.url, url);
  // Size 1280 by 820, with a minimum of 480 by 360.
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height), std::make_tuple(1280, 820, 480, 360));
  EXPECT_TRUE(o.centered);
  EXPECT_TRUE(o.visible);
  EXPECT_FALSE(o.local_page) << "no bridge";
  EXPECT_TRUE(o.app_web_data);
  EXPECT_EQ(o.wm_class, "Velmora.Appli.Dmo");
  EXPECT_EQ(o.init_script, "window.__marque = 1;");
  EXPECT_EQ(o.popup_title_suffix, " — Velmora") << "the page's new windows open as windows of the application";
  ASSERT_TRUE(o.icon);
  EXPECT_EQ(o.icon->width, 128u);
  // The cached icon was fresh, so the site got no request at all.
  EXPECT_EQ(site.request_count(), 0u) << "a fresh icon costs no request";
  // The opening records the application under its reduced id, with the url and name as given.
  auto record = get_appli(dir.path / "roaming", "Dmo");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url, url);
  EXPECT_EQ(record->nom, "Démo");
  // The identity keeps the shortcut icon file of an opened application.
  EXPECT_TRUE(fs::exists(dir.path / "local" / "raccourcis"));

  // Open again with another name and an address that is not https: only brought forward.
  ASSERT_TRUE(run(open(web("Dmo", "http://ailleurs.test/", "Autre"))));
  // The second opening uses the same id, so it only brings the existing window forward. It creates
  // no second window, and it ends with unminimize, show and focus in that order.
  EXPECT_EQ(count_calls("create app-Dmo"), 1);
  auto seen = calls();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"unminimize_window app-Dmo", "show_window app-Dmo", "focus_window app-Dmo"}));
  // The record keeps the name from the first opening, not "Autre".
  EXPECT_EQ(get_appli(dir.path / "roaming", "Dmo")->nom, "Démo");
}

TEST_F(AppWindows, RefusedAddressesOpenAndRecordNothing) {
  // Each of these is refused before any record or window is made.
  const std::pair<std::string, std::string> cases[] = {
      {"http://site.test/", "adresse refusée (https uniquement)"},
      {"https://exa mple.test/", "invalid domain character"},
      {"", "relative URL without a base"},
  };
  for (const auto& [url, error] : cases) {
    auto result = run(open(web("a", url)));
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), error);
  }
  EXPECT_TRUE(desktop->window_labels().empty());
  EXPECT_FALSE(fs::exists(dir.path / "roaming" / "applis.json"));

  // The framework's refusal: its text, the record kept, no window.
  desktop->refuse_windows = "refus du gestionnaire";
  auto refused = run(open(web("a", site.origin() + "/")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refus du gestionnaire");
  // The record was written before the window was attempted, so it survives the refusal.
  EXPECT_TRUE(get_appli(dir.path / "roaming", "a"));
  // The label was released: a later opening builds the window.
  desktop->refuse_windows.reset();
  // A window is created after the earlier refusal, which shows the label was freed.
  ASSERT_TRUE(run(open(web("a", site.origin() + "/"))));
  EXPECT_TRUE(desktop->window("app-a"));
}

// A slow site: the window opens once the 1.5 s are over, without an icon; the
// icon arrives later. A second opening meanwhile builds no second window.
TEST_F(AppWindows, ASlowSiteGetsItsIconAfterTheWindow) {
  devhub::Reply slow = png_reply(120);
  slow.delay = 300ms;
  site.script.on("GET", "/favicon.ico", slow);
  const std::string url = site.origin() + "/";
  std::optional<Status> first, second;
  // The first opening waits on the icon lookup before it builds its window.
  asio::co_spawn(io, open(web("lent", url)), [&](std::exception_ptr, Status s) { first = s; });
  ASSERT_TRUE(drive([&] { return !site.requests_to("/favicon.ico").empty(); }));
  // A second opening of the same id during that wait reports success at once and creates nothing.
  // The window still comes only from the first opening.
  asio::co_spawn(io, open(web("lent", url)), [&](std::exception_ptr, Status s) { second = s; });
  ASSERT_TRUE(drive([&] { return second.has_value(); }));
  EXPECT_TRUE(*second);
  EXPECT_FALSE(desktop->has_window("app-lent"));

  // Running out the 1.5 s wait ends the first opening, which then builds its window without an
  // icon.
  clock.advance(io, 1500ms);
  ASSERT_TRUE(drive([&] { return first.has_value(); }));
  EXPECT_TRUE(*first);
  auto w = desktop->window("app-lent");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->options.icon);
  // The icon arrives later and is set on the existing window; it is also written to the cache.
  ASSERT_TRUE(drive([&] { return desktop->window("app-lent")->icon.has_value(); }));
  EXPECT_EQ(count_calls("create app-lent"), 1);
  EXPECT_TRUE(fs::exists(cache_file(url)));
}

// The late lookup finds the opening's failure still fresh and asks nothing.
TEST_F(AppWindows, ASiteWithoutIconKeepsTheDefaultIcon) {
  const std::string url = site.origin() + "/";
  ASSERT_TRUE(run(open(web("sans", url))));
  // Drives the io_context once more through an empty coroutine, so any follow-up lookup queued by
  // the opening runs before the count.
  run([]() -> Task<void> { co_return; }());
  // One request only: the later lookup reused the recorded failure of the opening.
  EXPECT_EQ(site.requests_to("/favicon.ico").size(), 1u);
  auto w = desktop->window("app-sans");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->options.icon);
  EXPECT_EQ(count_calls("set_window_icon"), 0);
}

TEST_F(AppWindows, OpeningFromTheCommandLine) {
  const auto roaming = dir.path / "roaming";
  // An unknown id shows the main window instead, counted in main_shown, and opens no application
  // window.
  run(raccourcis::open_installed_app(links, "inconnue"));
  EXPECT_EQ(main_shown, 1);
  EXPECT_TRUE(desktop->window_labels().empty());

  // A stored address that is not https also falls back to the main window.
  ASSERT_TRUE(upsert_appli(roaming, "vieille", "Vieille", "http://site.test/"));
  run(raccourcis::open_installed_app(links, "vieille"));
  EXPECT_EQ(main_shown, 2);

  // The stored name and address win; the main window stays as it was.
  ASSERT_TRUE(upsert_appli(roaming, "rangee", "Rangée", site.origin() + "/r"));
  cache(site.origin() + "/", 5);
  run(raccourcis::open_installed_app(links, "rangee"));
  auto w = desktop->window("app-rangee");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->options.title, "Rangée — Velmora");
  EXPECT_EQ(w->options.url, site.origin() + "/r");
  EXPECT_EQ(main_shown, 2);
  // Opening the same id again from the command line reuses the window and leaves the main window
  // alone.
  run(raccourcis::open_installed_app(links, "rangee"));
  EXPECT_EQ(count_calls("create app-rangee"), 1);
  EXPECT_EQ(main_shown, 2);
}

// The page-load hook: loads of the application's host only, at most five
// refreshes, none once one obtained an icon.
TEST_F(AppWindows, RefreshLimits) {
  const std::string url = site.origin() + "/";
  ASSERT_TRUE(run(open(web("r", url))));
  // The window's page-load hook is called directly to simulate the page loads.
  auto hook = desktop->window("app-r")->options.on_page_load;
  ASSERT_TRUE(hook);
  // The test waits for the opening's own lookup, then clears the recorder, so that only requests
  // caused by the hook are counted.
  ASSERT_TRUE(drive([&] { return site.requests_to("/favicon.ico").size() >= 1; }));
  site.recorder.clear();

  // Loads on another host and about:blank start no refresh.
  hook("app-r", autre.origin() + "/connexion");
  hook("app-r", "about:blank");
  for (int i = 0; i < 6; ++i) {
    // Each refresh asks the site, not the memory of the last failure.
    forget_failed_lookups();
    hook("app-r", url + "page" + std::to_string(i));
    // The wait for load i expects min(i+1, 5) favicon requests, with no lookup still running.
    // Loads 0 to 4 add one request each. The sixth load, i = 5, is already satisfied at 5, which
    // the final counts confirm.
    ASSERT_TRUE(drive([&] {
      return site.requests_to("/favicon.ico").size() >= std::size_t(std::min(i + 1, 5)) &&
             links->icon_lookups->running() == 0;
    }));
  }
  // Each refresh asks the page then /favicon.ico: the sixth load started none.
  run([]() -> Task<void> { co_return; }());
  EXPECT_EQ(site.requests_to("/favicon.ico").size(), 5u);
  EXPECT_EQ(site.requests_to("/").size(), 5u);
  // No event was sent, because no refresh obtained an icon.
  EXPECT_TRUE(events->all().empty());
}

TEST_F(AppWindows, RefreshWithTheWindowsCookiesUpdatesEverything) {
  const std::string url = site.origin() + "/";
  const auto roaming = dir.path / "roaming";
  // The site serves an icon, so the opening obtains one and sets it on the window.
  site.script.on("GET", "/favicon.ico", png_reply(10));
  ASSERT_TRUE(run(open(web("c", url))));
  ASSERT_TRUE(drive([&] { return desktop->window("app-c")->icon.has_value(); }));
  ASSERT_TRUE(mark_installed(roaming, "c", {}, std::nullopt));
  std::filesystem::create_directories(dir.path / "applications");

  // Unchanged: the file renewed, nothing sent, no later refresh.
  const auto file = cache_file(url);
  // The cache file is backdated by 48 h, so that a renewal shows up as a changed write time.
  fs::last_write_time(file, fs::file_time_type::clock::now() - 48h);
  const auto old_time = fs::last_write_time(file);
  // The window's cookies are sent to the page as a single Cookie header, joined with "; ".
  desktop->cookies = std::vector<platform::Cookie>{{"a", "1"}, {"b", "2"}};
  site.recorder.clear();
  auto hook = desktop->window("app-c")->options.on_page_load;
  hook("app-c", url);
  ASSERT_TRUE(drive([&] { return fs::last_write_time(file) != old_time; }));
  ASSERT_GE(site.requests_to("/").size(), 1u);
  EXPECT_EQ(site.requests_to("/")[0].header("Cookie"), "a=1; b=2");
  const auto icon_sets = count_calls("set_window_icon app-c");
  // An icon has already been obtained in this window, so a further load starts nothing.
  hook("app-c", url);
  run([]() -> Task<void> { co_return; }());
  EXPECT_EQ(site.requests_to("/").size(), 1u) << "no refresh after one obtained an icon";
  EXPECT_TRUE(events->all().empty());

  // A new window of the application starts again; the icon changed.
  ASSERT_TRUE(desktop->close_window("app-c"));
  // The site now serves a different icon while the cache still holds the old one. The new window
  // starts with a fresh refresh allowance.
  site.script.on("GET", "/favicon.ico", png_reply(220));
  cache(url, 10);
  ASSERT_TRUE(run(open(web("c", url))));
  hook = desktop->window("app-c")->options.on_page_load;
  desktop->cookies = std::vector<platform::Cookie>{};
  site.recorder.clear();
  hook("app-c", url + "x");
  // The changed icon sends one "icone-maj" event, with the application's url as its payload.
  ASSERT_TRUE(drive([&] { return !events->all().empty(); }));
  auto sent = events->all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "icone-maj");
  EXPECT_EQ(sent[0].payload, OrderedJson(url));
  // With an empty cookie list, no Cookie header is sent at all.
  EXPECT_FALSE(site.requests_to("/")[0].header("Cookie")) << "no cookie, no header";
  // The cache now holds the new normalized icon, and the window icon was set again.
  EXPECT_EQ(read_text(file), as_text(*normalize_icon_png(png_of(220))));
  EXPECT_GT(count_calls("set_window_icon app-c"), icon_sets);
  auto record = get_appli(roaming, "c");
  ASSERT_TRUE(record->icone) << "the installed application's shortcuts took the new icon";
  EXPECT_EQ(record->raccourcis.size(), 2u);
}

TEST_F(AppWindows, InstallAndUninstall) {
  const auto roaming = dir.path / "roaming";
  auto install = [&](Json entry) { return run(raccourcis::install_app(links, std::move(entry))); };
  // Both refusals happen before anything is written, so applis.json never appears.
  EXPECT_EQ(install({{"id", "a"}, {"url", "http://site.test/"}}).error(), "adresse refusée (https uniquement)");
  EXPECT_EQ(install({{"id", "a"}}).error(), "relative URL without a base");
  EXPECT_FALSE(fs::exists(roaming / "applis.json"));

  site.script.on("GET", "/favicon.ico", png_reply(70));
  // The id is reduced to "Monapplin2". The entry has no nom, so the record takes the default name
  // checked below.
  auto written = install({{"id", "Mon appli n°2 !"}, {"url", site.origin() + "/"}});
  ASSERT_TRUE(written) << written.error();
  // Installing writes both a desktop shortcut and a menu shortcut.
  EXPECT_EQ(*written, (ShortcutLocations{.desktop = true, .menu = true}));
  auto record = get_appli(roaming, "Monapplin2");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->nom, "Velmora");
  EXPECT_TRUE(record->installee);
  ASSERT_TRUE(record->icone);
  // Both shortcut files are named after the record's name, one in Bureau and one in
  // applications/<name>.
  EXPECT_EQ(record->raccourcis,
            (std::vector<std::string>{(dir.path / "Bureau" / "Velmora.desktop").string(),
                                      (dir.path / "applications" / "Velmora" / "Velmora.desktop").string()}));
  EXPECT_EQ(run(raccourcis::installed_ids(links)), std::vector<std::string>{"Monapplin2"});

  // The page may hold the id as it sent it: it is reduced the same way.
  EXPECT_EQ(run(raccourcis::uninstall_app(links, "Mon appli n°2 !")), (ShortcutLocations{.desktop = true, .menu = true}));
  EXPECT_TRUE(run(raccourcis::installed_ids(links)).empty());
  for (const auto& f : record->raccourcis) EXPECT_FALSE(fs::exists(f)) << f;
  // Uninstalling an id that was never installed still succeeds.
  ASSERT_TRUE(run(raccourcis::uninstall_app(links, "jamais")));
}

// A site slower than the install's limit: the shortcuts are made after 8 s
// with whatever the cache holds.
TEST_F(AppWindows, InstallGoesOnAfterItsIconLimit) {
  // The install waits up to 8 s for the icon; the reply here is delayed past that.
  devhub::Reply slow = png_reply(70);
  slow.delay = 500ms;
  site.script.on("GET", "/favicon.ico", slow);
  std::optional<Result<ShortcutLocations>> done;
  asio::co_spawn(io, raccourcis::install_app(links, {{"id", "s"}, {"url", site.origin() + "/"}}),
                 [&](std::exception_ptr, Result<ShortcutLocations> s) { done = s; });
  ASSERT_TRUE(drive([&] { return !site.requests_to("/favicon.ico").empty(); }));
  // Running out the 8 s limit lets the install go on with an empty cache, so the record is
  // installed without an icon.
  clock.advance(io, 8s);
  ASSERT_TRUE(drive([&] { return done.has_value(); }));
  ASSERT_TRUE(*done);
  auto record = get_appli(dir.path / "roaming", "s");
  EXPECT_TRUE(record->installee);
  EXPECT_FALSE(record->icone);
}

}  // namespace
}  // namespace velmora::testing
