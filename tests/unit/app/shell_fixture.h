// A shell on the recording desktop, with its own io_context driven by the
// test (virtual time through ManualClock) and a small blocking pool.
#pragma once

#include "app/shell.h"
#include "fakes/fake_desktop.h"
#include "state/core.h"
#include "support/recorded_events.h"
#include "util/clock.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace velmora::testing {

inline platform::WindowOptions window_options(std::string label, std::string url = {}, bool visible = false) {
  platform::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.visible = visible;
  return o;
}

// Every service answers at once and harmlessly; a test replaces the ones it watches.
inline app::Services stub_services() {
  app::Services s;
  auto idle = [](app::CoreRef) -> Task<void> { co_return; };
  s.hub_supervisor = idle;
  s.gpu_controller = idle;
  s.storage_task = idle;
  s.update_check_loop = idle;
  s.device_login = idle;
  s.logout = idle;
  s.refresh_unread_count = idle;
  s.hub_request = [](app::CoreRef, std::string, std::string, std::optional<Json>) -> Task<Result<Json>> {
    co_return Json(nullptr);
  };
  s.open_app = [](app::CoreRef, Json) -> Task<Status> { co_return Status{}; };
  s.open_installed_app = [](app::CoreRef, std::string) -> Task<void> { co_return; };
  s.site_icon_data_url = [](app::CoreRef, std::string) -> Task<std::optional<std::string>> { co_return std::nullopt; };
  s.install_app = [](app::CoreRef, Json) -> Task<Result<ShortcutLocations>> { co_return ShortcutLocations{}; };
  s.uninstall_app = [](app::CoreRef, std::string) -> Task<Result<ShortcutLocations>> {
    co_return ShortcutLocations{};
  };
  s.installed_app_ids = [](app::CoreRef) -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
  s.refresh_shell_icons_once = [](const app::CoreRef&) {};
  s.release_backup = [](app::CoreRef) -> Task<Status> { co_return Status{}; };
  // As the GPU subsystem's: the off report goes to the session, if one runs,
  // ahead of the data queued there.
  s.announce_gpu_off = [](Core& core) {
    (void)send_to_hub_ahead(core, Json{{"t", "gpu"}, {"state", "off"}, {"reason", "launcher fermé"}});
  };
  s.end_gpu_service = [] {};
  s.check_update = [](app::CoreRef) -> Task<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>{};
  };
  s.install_update = [](app::CoreRef) -> Task<Status> { co_return Status{}; };
  return s;
}

class ShellFixture {
 public:
  explicit ShellFixture(std::optional<std::filesystem::path> data_dir = std::nullopt) {
    root = std::filesystem::temp_directory_path() /
           ("velmora-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    desktop = std::make_shared<platform::FakeDesktop>();
    shell = std::make_shared<app::Shell>();
    shell->desktop = desktop;
    shell->services = stub_services();
    CoreParts parts;
    parts.app = desktop;
    parts.events = events;
    parts.data_dir = data_dir ? *data_dir : root / "data";
    parts.local_dir = root / "local";
    parts.executor = io.get_executor();
    parts.blocking_executor = pool.get_executor();
    parts.clock = &clock;
    shell->core = Core::create(std::move(parts));
    shell->autostart = std::make_unique<platform::Autostart>(root / "autostart", "cloud.velmora.launcher", "Velmora",
                                                             "/opt/velmora/velmora-launcher");
  }
  ~ShellFixture() {
    shell.reset();
    pool.join();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Runs `task` to its end on the test's io_context (blocking work included).
  template <class T>
  T run(Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    drive([&] { return done; });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void run(Task<void> task) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    drive([&] { return done; });
    if (error) std::rethrow_exception(error);
  }
  // Turns the io_context until `ready` holds (work on the pool finishes in
  // its own time; the bound only stops a broken test from hanging).
  template <class P>
  void drive(P ready) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "task did not finish";
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
  }
  void build_tray() { ASSERT_TRUE(app::build_tray(shell).has_value()); }
  Settings settings() { return shell->core->current_settings.get(); }

  static int& counter() {
    static int n = 0;
    return n;
  }

  // Declared so that the io_context (and the task frames it may still hold)
  // goes before the clock and the pool that those frames refer to.
  std::filesystem::path root;
  asio::thread_pool pool{2};
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<platform::FakeDesktop> desktop;
  app::ShellRef shell;
};

}  // namespace velmora::testing
