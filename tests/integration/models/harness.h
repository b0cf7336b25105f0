// What the model synchronisation tests share: links over a test io_context run
// on the test thread, a blocking pool, virtual time, and the progress writes
// and warnings recorded.
#pragma once

#include "gpu/models/models.h"
#include "net/http_client.h"
#include "support/drive.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>

namespace velmora::gpu::models::testing {

class ModelsHarness {
 public:
  // `roots`: extra trust anchors of the client (the dev hub's CA).
  explicit ModelsHarness(std::vector<std::string> roots = {}) {
    net::ClientOptions options;
    options.extra_roots = std::move(roots);
    http = net::HttpClient::create(io.get_executor(), options).value();
    links.download.http = http;
    links.download.blocking = blocking.get_executor();
    links.download.clock = &clock;
    links.download.show = [this](std::optional<Progress> p) {
      std::lock_guard lock(mutex_);
      shows_.push_back(std::move(p));
    };
    links.shared = shared;
    links.models_dir = dir.path / "ComfyUI" / "models";
    links.room_dir = dir.path;
    // The models' own room rule reads free_bytes_; the download's reserve is
    // DownloadTest's subject and must not depend on the host's disk here.
    links.download.free_space = [](const std::filesystem::path&) {
      return std::optional<std::uint64_t>(std::uint64_t(1) << 40);
    };
    links.free_space = [this](const std::filesystem::path&) {
      std::lock_guard lock(mutex_);
      return free_bytes_;
    };
  }
  ~ModelsHarness() {
    links = {};
    http.reset();
    ManualClock::settle(io);
    blocking.join();
  }
  ModelsHarness(const ModelsHarness&) = delete;
  ModelsHarness& operator=(const ModelsHarness&) = delete;

  // Runs a task to its end on the test thread.
  void run(Task<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
      EXPECT_FALSE(e) << "the task threw";
      done = true;
    });
    ASSERT_TRUE(velmora::testing::drive_until(io, [&] { return done; }));
  }

  std::vector<std::optional<Progress>> shows() {
    std::lock_guard lock(mutex_);
    return shows_;
  }
  void set_free_bytes(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    free_bytes_ = bytes;
  }

  asio::io_context io;
  asio::thread_pool blocking{2};
  ManualClock clock;
  velmora::testing::TempDir dir{"velmora-models"};
  std::shared_ptr<GpuShared> shared = std::make_shared<GpuShared>();
  std::shared_ptr<net::HttpClient> http;
  ModelLinks links;
  LogCapture log{log::runtime()};

 private:
  std::mutex mutex_;
  std::vector<std::optional<Progress>> shows_;
  std::optional<std::uint64_t> free_bytes_ = 20'000'000'000;
};

}  // namespace velmora::gpu::models::testing
