// The launcher's site icons against the development hub's catalogue: its
// applications, looked up one after the other as their windows open, each keep
// their own icon, and the hub's own pages (its administration window) take
// none of theirs. Icons are kept per origin, so this holds only while each
// application has an origin of its own.
#include "devhub/devhub.h"
#include "devhub/pages.h"
#include "favicon/normalize.h"
#include "favicon/site_icon.h"
#include "net/http_client.h"
#include "support/drive.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

TEST(DevHubAppIcons, ApplicationsOpenedOneAfterTheOtherKeepTheirOwnIcons) {
  auto started = devhub::DevHub::start();
  ASSERT_TRUE(started) << started.error();
  const auto& hub = *started;

  asio::io_context io;
  net::ClientOptions options;
  options.extra_roots = {hub->ca_pem()};
  auto http = net::HttpClient::create(io.get_executor(), options);
  ASSERT_TRUE(http) << http.error();
  TempDir dir;
  SiteIconLinks links;
  links.http = *http;
  links.local_dir = dir.path;

  auto icon_of = [&](std::string url) {
    std::optional<std::optional<std::vector<std::uint8_t>>> out;
    asio::co_spawn(io, site_icon(links, std::move(url)), [&](std::exception_ptr e, auto icon) {
      if (e) std::rethrow_exception(e);
      out = std::move(icon);
    });
    EXPECT_TRUE(drive_until(io, [&] { return out.has_value(); })) << "the lookup did not end";
    return out.value_or(std::nullopt);
  };

  for (std::string_view app : devhub::demo_apps) {
    SCOPED_TRACE(app);
    const std::string svg = devhub::sample_icon_svg(app);
    const auto expected = normalize_icon_png({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()});
    ASSERT_TRUE(expected);
    // Twice: the second answer comes from the cache the first one filled.
    EXPECT_EQ(icon_of(hub->app_url(app)), expected);
    EXPECT_EQ(icon_of(hub->app_url(app)), expected);
  }
  EXPECT_EQ(icon_of(hub->url() + "/admin"), std::nullopt) << "the hub's pages name no icon";
}

}  // namespace
}  // namespace velmora::testing
