// Applications against local sites: one HTTPS server per host name, every
// name resolved to 127.0.0.1 by the HTTP client and trusted through a
// throwaway CA; Core on the recording desktop, with one io_context run by the
// test thread and virtual time for every wait of the code under test.
#pragma once

#include "app/links.h"
#include "devhub/script.h"
#include "devhub/server.h"
#include "devhub/tls.h"
#include "fakes/fake_desktop.h"
#include "net/http_client.h"
#include "raccourcis/app_windows.h"
#include "support/drive.h"
#include "support/recorded_events.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/clock.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::testing {

// One host name's server.
struct Site : ScriptedHttpsServer {
  Site(const TestCa& ca, std::string host_name)
      : ScriptedHttpsServer(
            devhub::TlsIdentity{ca.ca_cert_pem, ca.server_cert_pem + ca.ca_cert_pem, ca.server_key_pem}),
        host(std::move(host_name)) {}
  [[nodiscard]] std::string origin() const { return "https://" + host + ":" + std::to_string(server->port()); }
  [[nodiscard]] std::string resolve() const { return host + ":" + std::to_string(server->port()) + ":127.0.0.1"; }
  [[nodiscard]] std::vector<devhub::Request> requests_to(std::string_view path) const {
    return recorder.journal().requests_to(path);
  }
  [[nodiscard]] std::size_t request_count() const { return recorder.journal().requests.size(); }

  std::string host;
};

// A 32 x 32 opaque PNG of one colour.
std::vector<std::uint8_t> png_of(std::uint8_t red, std::uint32_t side = 32);
std::string as_text(const std::vector<std::uint8_t>& bytes);
devhub::Reply png_reply(std::uint8_t red);

class AppsTest : public ::testing::Test {
 protected:
  AppsTest();
  ~AppsTest() override;

  // Runs a task on the test's io_context until it ends (real time only bounds a hang).
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    EXPECT_TRUE(drive_until(io, [&] { return out.has_value(); })) << "the task did not end";
    return std::move(*out);
  }
  void run(Task<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    EXPECT_TRUE(drive_until(io, [&] { return done; })) << "the task did not end";
  }
  bool drive(const std::function<bool()>& until) { return drive_until(io, until); }

  SiteIconLinks icons() const { return raccourcis::icon_links(*links); }
  // Lookups that found nothing are tried again.
  void forget_failed_lookups() { clock.advance(io, icon_retry_after); }
  std::filesystem::path cache_file(const std::string& url) const {
    return icon_cache_path(icons(), *parse_web_url(url));
  }

  TestCa ca = TestCa::create({"site.test", "cdn.test", "autre.test"}, {"127.0.0.1"});
  Site site{ca, "site.test"};
  Site cdn{ca, "cdn.test"};
  Site autre{ca, "autre.test"};
  Site site_other_port{ca, "site.test"};
  TempDir dir;
  // The pool and the clock outlive the io_context: tasks it still holds at
  // the end are destroyed with it and may hold Core's strand on the pool.
  static constexpr std::size_t pool_threads = 2;
  asio::thread_pool pool{pool_threads};
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<platform::FakeDesktop> desktop = std::make_shared<platform::FakeDesktop>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<Core> core;
  std::shared_ptr<raccourcis::AppLinks> links = std::make_shared<raccourcis::AppLinks>();
  int main_shown = 0;
};

}  // namespace velmora::testing
