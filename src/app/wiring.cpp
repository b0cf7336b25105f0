#include "app/wiring.h"

#include "app/build_tree.h"
#include "app/config.h"
#include "app/links.h"
#include "app/shell.h"
#include "app/voice.h"
#include "auth/login.h"
#include "gpu/controller.h"
#include "gpu/models/models.h"
#include "gpu/runtime/process.h"
#include "gpu/runtime/runtime.h"
#include "gpu/shared.h"
#include "gpu/status.h"
#include "hub/api.h"
#include "hub/session.h"
#include "platform/desktop.h"
#include "platform/folders.h"
#include "raccourcis/app_windows.h"
#include "storage/storage.h"
#include "tunnel/tunnel.h"
#include "update/update.h"
#include "util/free_space.h"
#include "velmora/config.h"

#include <functional>
#include <mutex>

namespace velmora::app {

namespace {

// A part of the program made from Core on first use (Core exists only once
// setup runs, after the services are wired), then the same for the program's life.
template <class T>
class MadeOnFirstUse {
 public:
  explicit MadeOnFirstUse(std::function<std::shared_ptr<T>(const CoreRef&)> make) : make_(std::move(make)) {}
  std::shared_ptr<T> get(const CoreRef& core) {
    std::lock_guard lock(mutex_);
    if (!made_) made_ = make_(core);
    return made_;
  }
  std::shared_ptr<T> existing() {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  std::function<std::shared_ptr<T>(const CoreRef&)> make_;
  std::mutex mutex_;
  std::shared_ptr<T> made_;
};

// The GPU controller, once the trees that failed installations could only put
// aside are gone: before it, so that no installation of its own meets the sweep.
Task<void> gpu_controller_after_sweep(std::filesystem::path local_dir, Executor blocking, gpu::ControllerLinks links) {
  // Named, not a temporary of the co_await expression (GCC 12 destroys such
  // a lambda's captures twice).
  auto sweep = [local_dir = std::move(local_dir)] {
    const auto layout = gpu::runtime::host_layout();
    for (const auto* row : {&layout.llm, &layout.image})
      if (!row->unavailable) gpu::runtime::remove_put_aside_trees(local_dir, *row);
  };
  co_await run_blocking(blocking, std::move(sweep));
  co_await gpu::gpu_controller_task(std::move(links));
}

}  // namespace

Services make_services(const DevAids& aids) {
  Services services;

  // Platform link: the token lives in the Secret Service. The links are read
  // when the supervisor starts, so the storage and tunnel hand-offs may be
  // filled in below before that.
  auto auth = std::make_shared<auth::Auth>(auth::secret_service_store());
  auto hub_links = std::make_shared<hub::HubLinks>();
  hub_links->auth = auth;
  // The one backup store of the program.
  auto backup = std::make_shared<MadeOnFirstUse<storage::Storage>>([](const CoreRef& core) {
    storage::StorageOptions options;
    options.http = storage::make_http_transfer(core->http_client);
    return storage::Storage::create(storage_links(core), std::move(options));
  });
  hub_links->send_inventory = [backup]() -> Task<void> {
    if (auto store = backup->existing()) co_await storage::send_inventory(*store);
  };
  hub_links->storage_request = [backup](Json message) {
    if (auto store = backup->existing()) storage::spawn_storage_request(store, std::move(message));
  };
  hub_links->end_storage_session = [backup] {
    if (auto store = backup->existing()) (void)storage::end_session_requests(*store);
  };
  // The tunnel: the hub's requests and WebSockets to the local services, counted
  // in the shared flags' in_flight (the status's "requetes").
  auto gpu_shared = std::make_shared<gpu::GpuShared>();
  auto tunnel_registry = std::make_shared<MadeOnFirstUse<tunnel::Registry>>(
      [gpu_shared](const CoreRef& core) {
        tunnel::TunnelLinks links;
        links.gpu = gpu_shared;
        links.ollama_port = gpu::runtime::ollama_port_in_use();
        return tunnel::make_registry(tunnel_links(core, std::move(links)));
      });
  hub_links->tunnel_message = [tunnel_registry](const std::string& kind, const Json& message) {
    if (auto registry = tunnel_registry->existing()) registry->on_message(kind, message);
  };
  hub_links->end_tunnel_session = [tunnel_registry] {
    if (auto registry = tunnel_registry->existing()) registry->end_session();
  };
  services.hub_supervisor = [hub_links, backup, tunnel_registry](CoreRef core) {
    // The session's storage and tunnel hand-offs need them.
    backup->get(core);
    tunnel_registry->get(core);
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
  services.announce_gpu_off = [gpu_shared](Core& core) { gpu::announce_gpu_off(gpu_state_links(core), *gpu_shared); };

  // Self-update: the endpoint and key of the compiled configuration; the
  // program's path is taken now, before an update can move its tree.
  update::UpdateLinks updating;
  const auto updater_settings = updater_config();
  updating.endpoint = updater_settings["endpoints"][0].get<std::string>();
  // Development aid of the end-to-end tests: a local update server (https
  // still; the package must still verify against the compiled key).
  if (!aids.update_url.empty()) updating.endpoint = aids.update_url;
  updating.public_key = updater_settings["pubkey"].get<std::string>();
  updating.running_version = config::version;
  if (auto program = platform::current_executable()) {
    updating.program = *program;
    updating.installed = update::find_installed_tree(*program, program_build_dir());
  }
  updating.free_space = volume_free_bytes;
  // Made with Core, on first use.
  auto updater = std::make_shared<MadeOnFirstUse<update::Updater>>([updating, gpu_shared](const CoreRef& core) {
    update::UpdateLinks links = update_links(core, updating);
    links.announce_gpu_off = [core, gpu_shared] { gpu::announce_gpu_off(gpu_state_links(*core), *gpu_shared); };
    links.resume_gpu_status = [core, gpu_shared] { gpu::resend_gpu_status(gpu_state_links(*core), *gpu_shared); };
    links.restart = [core]() -> Status {
      auto desktop = core->app_handle;
      if (!desktop) return fail("redémarrage impossible : pas de fenêtre");
      desktop->post([desktop] { (void)desktop->restart(); });
      return {};
    };
    return std::make_shared<update::Updater>(std::move(links));
  });
  services.update_check_loop = [updater](CoreRef core) { return update::update_check_loop(updater->get(core)); };
  services.check_update = [updater](CoreRef core) -> Task<Result<std::optional<std::string>>> {
    auto made = updater->get(core);
    co_return co_await made->check_update();
  };
  services.install_update = [updater](CoreRef core) -> Task<Status> {
    auto made = updater->get(core);
    co_return co_await made->install_update();
  };

  // The GPU controller and the service it runs, which ends with the program.
  auto gpu_services = std::make_shared<gpu::runtime::ServiceRegistry>();
  services.gpu_controller = [gpu_shared, gpu_services, tunnel_registry](CoreRef core) {
    gpu::ControllerLinks links = controller_links(core, gpu_shared, gpu_services);
    links.abort_tunnel_requests = [tunnel_registry](std::optional<std::string> svc) {
      if (auto registry = tunnel_registry->existing()) registry->abort_tunnel_requests(svc);
    };
    const gpu::models::ModelLinks models = model_links(*core, gpu_shared);
    links.sync_ollama_models = [models](std::vector<LlmModel> offered, bool offer_received, std::uint64_t total_mb,
                                        std::uint64_t reserve_mb) {
      return gpu::models::sync_ollama_models(models, std::move(offered), offer_received, total_mb, reserve_mb);
    };
    links.sync_comfy_models = [models](std::vector<ImageModel> fitting) {
      return gpu::models::sync_comfy_models(models, std::move(fitting));
    };
    return gpu_controller_after_sweep(core->local_dir, core->blocking_executor, std::move(links));
  };
  services.end_gpu_service = [gpu_services] { gpu_services->end_all(); };

  // Applications and shortcuts.
  auto apps = std::make_shared<raccourcis::AppLinks>();
  // The windows' initialisation script is the noise filter's, with the voice
  // settings of the moment; the end-to-end tests may put a marker script in
  // its place.
  if (aids.app_init_script)
    apps->init_script = [script = *aids.app_init_script](const Settings&) { return script; };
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
  // Made with Core, on first use.
  auto applications = std::make_shared<MadeOnFirstUse<const raccourcis::AppLinks>>(
      [apps](const CoreRef& core) { return std::make_shared<const raccourcis::AppLinks>(app_links(core, *apps)); });
  services.open_app = [applications](CoreRef core, Json appli) {
    return raccourcis::open_app(applications->get(core), std::move(appli));
  };
  services.open_installed_app = [applications](CoreRef core, std::string id) {
    return raccourcis::open_installed_app(applications->get(core), std::move(id));
  };
  services.site_icon_data_url = [applications](CoreRef core, std::string url) {
    return raccourcis::icon_data_url(applications->get(core), std::move(url));
  };
  services.install_app = [applications](CoreRef core, Json appli) {
    return raccourcis::install_app(applications->get(core), std::move(appli));
  };
  services.uninstall_app = [applications](CoreRef core, std::string id) {
    return raccourcis::uninstall_app(applications->get(core), std::move(id));
  };
  services.installed_app_ids = [applications](CoreRef core) {
    return raccourcis::installed_ids(applications->get(core));
  };
  services.refresh_shell_icons_once = [applications](const CoreRef& core) {
    raccourcis::refresh_shell_icons(*applications->get(core));
  };

  return services;
}

}  // namespace velmora::app
