#include "fixture.h"

#include "favicon/png_codec.h"

#include <boost/asio/post.hpp>

#include <latch>

namespace velmora::testing {

std::vector<std::uint8_t> png_of(std::uint8_t red, std::uint32_t side) {
  RgbaImage image;
  image.width = image.height = side;
  image.pixels.assign(std::size_t(side) * side * 4, 255);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) image.pixels[i] = red;
  return *encode_png(image);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

devhub::Reply png_reply(std::uint8_t red) { return devhub::Reply::text(200, as_text(png_of(red)), "image/png"); }

AppsTest::AppsTest() {
  net::ClientOptions options;
  options.extra_roots = {ca.ca_cert_pem};
  options.resolve = {site.resolve(), cdn.resolve(), autre.resolve(), site_other_port.resolve()};
  auto made = net::HttpClient::create(io.get_executor(), options);
  if (!made) throw std::runtime_error(made.error());
  http = *made;
  std::filesystem::create_directories(dir.path / "roaming");
  std::filesystem::create_directories(dir.path / "local");
  CoreParts parts;
  parts.app = desktop;
  parts.events = events;
  parts.data_dir = dir.path / "roaming";
  parts.local_dir = dir.path / "local";
  parts.http_client = http;
  parts.executor = io.get_executor();
  parts.blocking_executor = pool.get_executor();
  parts.clock = &clock;
  core = Core::create(std::move(parts));

  links->init_script = [](const Settings&) { return std::string("window.__marque = 1;"); };
  links->show_main_window = [this](platform::Desktop&) { ++main_shown; };
  links->launcher = [this] { return std::optional(dir.path / "velmora-launcher"); };
  links->desktop_dir = [this] { return std::optional(dir.path / "Bureau"); };
  links->applications_dir = [this] { return std::optional(dir.path / "applications"); };
  links->default_icon = "cloud.velmora.launcher";
  links->version = "0.5.0";
  *links = app::app_links(core, *links);
  std::filesystem::create_directories(dir.path / "Bureau");
}

namespace {

// Returns once every task posted to `pool` before it has ended: one task per
// thread, each holding its thread until all have started.
void drain(asio::thread_pool& pool, std::size_t threads) {
  std::latch met(static_cast<std::ptrdiff_t>(threads));
  std::latch done(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(pool, [&] {
      met.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
}

}  // namespace

AppsTest::~AppsTest() {
  // Late tasks (a window's late icon) end before the client goes.
  clock.advance(io, std::chrono::hours(1));
  drive_until(
      io, [this] { return http->active_transfers() == 0; }, std::chrono::seconds(15));
  // Dropping the links joins the decoding slots: a decoding that ends there
  // resumes its lookup, whose next file work goes to the pool. A blocking task
  // still running when the io_context goes would hand its end to a freed one,
  // so the pool and the io_context are run in turn until neither has work.
  links.reset();
  core.reset();
  http.reset();
  for (;;) {
    drain(pool, pool_threads);
    if (io.stopped()) io.restart();
    if (io.poll() == 0) break;
    ManualClock::settle(io);
  }
}

}  // namespace velmora::testing
