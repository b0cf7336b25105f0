#include "app/wiring.h"

#include "app/config.h"
#include "app/shell.h"
#include "app/voice.h"
#include "applis/applis.h"
#include "auth/login.h"
#include "gpu/shared.h"
#include "gpu/status.h"
#include "hub/api.h"
#include "hub/session.h"
#include "platform/folders.h"
#include "storage/storage.h"
#include "velmora/config.h"

#include <cstdlib>
#include <mutex>

namespace velmora::app {

namespace {

// The one backup store of the program, made from Core on first use (Core exists
// only once setup runs, after the services are wired).
class StorageHolder {
 public:
  std::shared_ptr<storage::Storage> get(const CoreRef& core) {
    std::lock_guard lock(mutex_);
    if (!storage_) storage_ = storage::Storage::create(core);
    return storage_;
  }
  std::shared_ptr<storage::Storage> existing() {
    std::lock_guard lock(mutex_);
    return storage_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<storage::Storage> storage_;
};

}  // namespace

// Each subsystem fills its members here as it lands; until then its commands
// answer not_available() and its task is not started.
Services make_services() {
  Services services;

  // Platform link: the token lives in the Secret Service. The links are read
  // when the supervisor starts, so the storage and tunnel hand-offs may be
  // filled in below before that.
  auto auth = std::make_shared<auth::Auth>(auth::secret_service_store());
  auto hub_links = std::make_shared<hub::HubLinks>();
  hub_links->auth = auth;
  hub_links->tunnel = std::make_shared<hub::TunnelLink>();
  auto backup = std::make_shared<StorageHolder>();
  hub_links->send_inventory = [backup]() -> Task<void> {
    if (auto store = backup->existing()) co_await storage::send_inventory(*store);
  };
  hub_links->storage_request = [backup](Json message) {
    if (auto store = backup->existing()) storage::spawn_storage_request(store, std::move(message));
  };
  services.hub_supervisor = [hub_links, backup](CoreRef core) {
    backup->get(core);  // the session's storage hand-offs need the store
    return hub::hub_supervisor(std::move(core), *hub_links);
  };
  services.device_login = [auth](CoreRef core) { return auth::device_login(std::move(core), auth); };
  services.logout = [auth](CoreRef core) { return auth::logout(std::move(core), auth); };
  services.hub_request = [](CoreRef core, std::string method, std::string path,
                            std::optional<Json> body) -> Task<Result<Json>> {
    co_return co_await hub::hub_request(*core, std::move(method), std::move(path), std::move(body));
  };
  services.refresh_unread_count = [](CoreRef core) { return hub::refresh_unread_count(std::move(core)); };

  // Backup storage.
  services.storage_task = [backup](CoreRef core) { return storage::storage_task(backup->get(core)); };
  services.release_backup = [backup](CoreRef core) -> Task<Status> {
    auto store = backup->get(core);
    co_return co_await storage::liberer_sauvegarde(*store);
  };

  // GPU sharing: the off report at exit. The controller that fills the flags
  // comes with its own subsystem.
  auto gpu_shared = std::make_shared<gpu::GpuShared>();
  services.announce_gpu_off = [gpu_shared](Core& core) { gpu::announce_gpu_off(core, *gpu_shared); };

  // Applications and shortcuts.
  auto apps = std::make_shared<applis::AppLinks>();
  // The windows' initialisation script is the noise filter's, with the voice
  // settings of the moment; the end-to-end tests may put a marker script in
  // its place.
  if (const char* test_script = std::getenv("VELMORA_TEST_APP_INIT_SCRIPT"))
    apps->init_script = [script = std::string(test_script)](const Settings&) { return script; };
  else
    apps->init_script = [](const Settings& s) { return voice_init_script(s); };
  apps->show_main_window = [](platform::Desktop& desktop) { show_main_window(desktop); };
  apps->launcher = []() -> std::optional<std::filesystem::path> {
    auto path = platform::current_executable();
    if (!path) return std::nullopt;
    return *path;
  };
  apps->desktop_dir = [] { return platform::user_desktop_dir(); };
  apps->applications_dir = []() -> std::optional<std::filesystem::path> {
    auto folders = platform::user_folders();
    if (!folders) return std::nullopt;
    return folders->data_home / "applications";
  };
  apps->default_icon = app_id();
  apps->version = std::string(config::version);
  std::shared_ptr<const applis::AppLinks> app_links = apps;
  services.open_app = [app_links](CoreRef core, Json appli) {
    return applis::open_app(std::move(core), app_links, std::move(appli));
  };
  services.open_installed_app = [app_links](CoreRef core, std::string id) {
    return applis::open_installed_app(std::move(core), app_links, std::move(id));
  };
  services.site_icon_data_url = [](CoreRef core, std::string url) {
    return applis::icon_data_url(std::move(core), std::move(url));
  };
  services.install_app = [app_links](CoreRef core, Json appli) {
    return applis::install_app(std::move(core), app_links, std::move(appli));
  };
  services.uninstall_app = [app_links](CoreRef core, std::string id) {
    return applis::uninstall_app(std::move(core), app_links, std::move(id));
  };
  services.installed_app_ids = [](CoreRef core) { return applis::installed_ids(std::move(core)); };
  services.refresh_shell_icons_once = [app_links](Core& core) { applis::refresh_shell_icons(core, *app_links); };

  return services;
}

}  // namespace velmora::app
