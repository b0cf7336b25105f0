#include "app/setup.h"

#include "app/bridge.h"
#include "app/config.h"
#include "util/log.h"
#include "util/private_files.h"

namespace velmora::app {

namespace {

// Readable by this user only: the folders hold the settings, logs and caches.
Status make_folder(const std::filesystem::path& dir) {
  if (int err = create_private_dirs(dir); err != 0) {
    const auto ec = std::error_code(err, std::system_category());
    return fail(fmt::format("{} : {} (os error {})", dir.string(), ec.message(), ec.value()));
  }
  return {};
}

}  // namespace

Result<ShellRef> setup(SetupParts parts, std::shared_ptr<Shutdown> shutdown) {
  const std::string id = app_id();
  auto data_dir = parts.folders.config_home / id;
  auto local_dir = parts.folders.data_home / id;
  if (auto made = make_folder(data_dir); !made) return fail(made.error());
  if (auto made = make_folder(local_dir); !made) return fail(made.error());
  log::init_log_files(local_dir / "logs");

  auto shell = std::make_shared<Shell>();
  shell->desktop = parts.desktop;
  shell->services = std::move(parts.services);
  shell->autostart = std::make_unique<platform::Autostart>(parts.folders.config_home / "autostart", id,
                                                           std::string(product_name), parts.executable);
  CoreParts core_parts;
  core_parts.app = parts.desktop;
  core_parts.events = std::make_shared<PageEvents>(parts.desktop);
  core_parts.data_dir = data_dir;
  core_parts.local_dir = local_dir;
  core_parts.http_client = std::move(parts.http_client);
  core_parts.executor = parts.executor;
  core_parts.blocking_executor = parts.blocking_executor;
  core_parts.clock = parts.clock;
  shell->core = Core::create(std::move(core_parts));

  // The handlers hold the shell weakly: the desktop must not keep it alive.
  std::weak_ptr<Shell> weak = shell;
  auto& desktop = *parts.desktop;
  desktop.set_close_handler([weak](const std::string& label) {
    auto s = weak.lock();
    return s && on_close_request(s, label);
  });
  desktop.set_exit_handler([weak, shutdown] {
    if (auto s = weak.lock()) shutdown->begin(s);
  });
  desktop.set_bridge_handler([weak, shutdown](platform::BridgeMessage message) {
    if (shutdown->closing())
      message.reply(reply_text(fail(std::string(closing_text))));
    else if (auto s = weak.lock())
      handle_bridge_message(s, std::move(message));
    else
      message.reply(reply_text(fail("bridge unavailable")));
  });

  desktop.set_link_handler([weak](const std::string& url) {
    auto s = weak.lock();
    if (!s) return;
    if (auto opened = open_link_outside(*s->desktop, url); !opened) log::main()->warn("{}", opened.error());
  });
  // A click on one of the program's notifications brings its window, as for
  // any application's notification.
  desktop.set_notification_handler([weak] {
    if (auto s = weak.lock()) show_main_window(*s->desktop);
  });

  if (!desktop.has_window(main_label))
    if (auto made = desktop.create_window(main_window_options()); !made) return fail(made.error());

  if (auto tray = build_tray(shell); !tray) return fail(tray.error());
  shell->services.refresh_shell_icons_once(shell->core);
  handle_start_arguments(shell, parts.args);
  start_long_lived_tasks(shell);
  return shell;
}

}  // namespace velmora::app
