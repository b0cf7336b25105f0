// Site icons against local sites: the cache and its freshness, where
// candidates come from and which hosts they may end on, the body caps, and
// the cookie's reach.
#include "fixture.h"

#include "favicon/normalize.h"
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using SiteIcons = AppsTest;

TEST_F(SiteIcons, OneCacheFilePerOriginAndOnlyWebAddresses) {
  const auto same = cache_file("https://site.test/a/b?q=1#f");
  EXPECT_EQ(cache_file("https://site.test:443/"), same);
  EXPECT_NE(cache_file("http://site.test/"), same);
  EXPECT_NE(cache_file("https://site.test:8443/"), same);
  EXPECT_EQ(same.parent_path(), dir.path / "local" / "icones-v2");
  EXPECT_EQ(same.filename().string().size(), 24u);

  for (const char* text : {"ftp://site.test/", "file:///etc/passwd", "mailto:a@site.test", "site", ""}) {
    EXPECT_FALSE(run(site_icon(icons(), text))) << text;
    EXPECT_FALSE(run(site_icon_data_url(icons(), text))) << text;
  }
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir.path / "local" / "icones-v2"));
}

TEST_F(SiteIcons, FreshStaleAndMissing) {
  site.script.on("GET", "/favicon.ico", png_reply(200));
  const std::string url = site.origin() + "/app";
  const auto file = cache_file(url);
  const auto old_icon = normalize_icon_png(png_of(10));
  const auto new_icon = normalize_icon_png(png_of(200));
  ASSERT_TRUE(old_icon && new_icon);
  const auto t0 = fs::file_time_type::clock::now();

  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> age;  // of the cached file; none: no file
    bool site_up;
    std::optional<std::vector<std::uint8_t>> expected;
    bool fetched;
  };
  const Case cases[] = {
      {"fresh", 3600s, true, old_icon, false},
      {"modified in the future", -3600s, true, old_icon, false},
      {"a second short of stale", 604'799s, true, old_icon, false},
      {"exactly seven days old", 604'800s, true, new_icon, true},
      {"stale, site down", 700'000s, false, old_icon, true},
      {"missing, site down", std::nullopt, false, std::nullopt, true},
      {"missing", std::nullopt, true, new_icon, true},
  };
  for (const auto& c : cases) {
    forget_failed_lookups();
    fs::remove(file);
    if (c.age) {
      ASSERT_TRUE(write_cache_file(file, *old_icon));
      fs::last_write_time(file, t0 - *c.age);
    }
    if (c.site_up)
      site.script.on("GET", "/favicon.ico", png_reply(200));
    else
      site.script.on("GET", "/favicon.ico", devhub::Reply::text(503, "panne"));
    site.recorder.clear();
    auto links = icons();
    links.now = [t0] { return t0; };
    EXPECT_EQ(run(site_icon(links, url)), c.expected) << c.what;
    EXPECT_EQ(site.request_count() > 0, c.fetched) << c.what;
    if (c.expected) {
      EXPECT_EQ(read_text(file), as_text(*c.expected)) << c.what;
      if (!c.site_up) {
        EXPECT_EQ(fs::last_write_time(file), t0 - *c.age) << c.what << ": the file is not touched";
      }
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.what;
    }
  }
  auto data_url = run(site_icon_data_url(icons(), url));
  ASSERT_TRUE(data_url);
  EXPECT_TRUE(data_url->starts_with("data:image/png;base64,iVBORw0KGgo")) << *data_url;
}

TEST_F(SiteIcons, CandidatesAndTheHostsTheyMayEndOn) {
  const std::string cdn_icon = cdn.origin() + "/icone.png";
  struct Case {
    const char* what;
    std::function<void()> script;
    bool icon;
  };
  const Case cases[] = {
      {"an icon on a content host",
       [&] {
         site.script.on("GET", "/", devhub::Reply::html("<link rel=icon href='" + cdn_icon + "'>"));
         cdn.script.on("GET", "/icone.png", png_reply(30));
       },
       true},
      {"the page moved to another host: its links are not used, /favicon.ico is",
       [&] {
         site.script.on("GET", "/", devhub::Reply::text(302, "").with_header("Location", autre.origin() + "/"));
         autre.script.on("GET", "/", devhub::Reply::html("<link rel=icon href='" + cdn_icon + "'>"));
         cdn.script.on("GET", "/icone.png", png_reply(30));
         site.script.on("GET", "/favicon.ico", png_reply(40));
       },
       true},
      {"/favicon.ico moved to another host is refused",
       [&] {
         site.script.on("GET", "/favicon.ico",
                        devhub::Reply::text(302, "").with_header("Location", autre.origin() + "/favicon.ico"));
         autre.script.on("GET", "/favicon.ico", png_reply(40));
       },
       false},
      {"a page as /favicon.ico", [&] { site.script.on("GET", "/favicon.ico", devhub::Reply::html("<p>404</p>")); },
       false},
      {"a manifest's icon",
       [&] {
         site.script.on("GET", "/", devhub::Reply::html("<link rel=manifest href=/m.json>"));
         site.script.on("GET", "/m.json",
                        devhub::Reply::json(200, {{"icons", {{{"src", "/m.png"}, {"sizes", "192x192"}}}}}));
         site.script.on("GET", "/m.png", png_reply(50));
       },
       true},
  };
  for (const auto& c : cases) {
    forget_failed_lookups();
    for (Site* s : {&site, &cdn, &autre}) {
      s->script.clear();
      s->recorder.clear();
    }
    c.script();
    auto page = parse_web_url(site.origin() + "/");
    EXPECT_EQ(run(fetch_site_icon(icons(), *page, std::nullopt)).has_value(), c.icon) << c.what;
  }
  // The moved page: the content host was never asked.
  site.script.clear();
  cdn.recorder.clear();
  site.script.on("GET", "/", devhub::Reply::text(302, "").with_header("Location", autre.origin() + "/"));
  autre.script.on("GET", "/", devhub::Reply::html("<link rel=icon href='" + cdn_icon + "'>"));
  (void)run(fetch_site_icon(icons(), *parse_web_url(site.origin() + "/"), std::nullopt));
  EXPECT_EQ(cdn.request_count(), 0u);
}

TEST_F(SiteIcons, BodyCaps) {
  auto fetch = [&](std::uint64_t cap) {
    return run(fetch_capped(icons(), *parse_web_url(site.origin() + "/b"), cap, {}, {}));
  };
  const std::string body(1000, 'x');
  site.script.on("GET", "/b", devhub::Reply::text(200, body));
  EXPECT_TRUE(fetch(1000)) << "exactly the cap";
  EXPECT_FALSE(fetch(999)) << "announced beyond the cap";
  devhub::Reply chunked = devhub::Reply::text(200, "");
  chunked.chunks = {std::string(600, 'x'), std::string(400, 'x')};
  site.script.on("GET", "/b", chunked);
  EXPECT_TRUE(fetch(1000)) << "unannounced, exactly the cap";
  EXPECT_FALSE(fetch(999)) << "unannounced, past the cap";
  site.script.on("GET", "/b", devhub::Reply::text(404, body));
  EXPECT_FALSE(fetch(1000)) << "an error status";

  // An icon announcing one byte more than 2 MiB is refused before its body.
  devhub::Reply big = devhub::Reply::text(200, std::string(icon_body_cap + 1, 'x'), "image/png");
  site.script.on("GET", "/favicon.ico", big);
  EXPECT_FALSE(run(fetch_site_icon(icons(), *parse_web_url(site.origin() + "/"), std::nullopt)));
}

// The cookie goes to requests of the page's own origin only: not to another
// host, not to the same host on another port, and never when empty.
TEST_F(SiteIcons, TheCookieReachesThePagesOriginOnly) {
  site.script.on(
      "GET", "/",
      devhub::Reply::html("<link rel=manifest href=/m.json><link rel=icon sizes=16x16 href='" + cdn.origin() +
                          "/c.png'><link rel=icon sizes=8x8 href='" + site_other_port.origin() + "/p.png'>"));
  site.script.on("GET", "/m.json", devhub::Reply::json(200, {{"icons", Json::array()}}));
  for (const char* cookie : {"a=1; b=2", ""}) {
    for (Site* s : {&site, &cdn, &site_other_port}) s->recorder.clear();
    EXPECT_FALSE(run(fetch_site_icon(icons(), *parse_web_url(site.origin() + "/"), std::string(cookie))));
    const auto own = site.recorder.journal().requests;
    ASSERT_EQ(own.size(), 3u) << "page, manifest, /favicon.ico";
    for (const auto& r : own)
      EXPECT_EQ(r.header("Cookie"), *cookie ? std::optional<std::string>(cookie) : std::nullopt) << r.target;
    ASSERT_EQ(cdn.request_count(), 1u);
    EXPECT_FALSE(cdn.recorder.journal().requests[0].header("Cookie"));
    ASSERT_EQ(site_other_port.request_count(), 1u);
    EXPECT_FALSE(site_other_port.recorder.journal().requests[0].header("Cookie"));
  }
}

}  // namespace
}  // namespace velmora::testing
