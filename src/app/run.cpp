#include "app/run.h"

#include "app/acl.h"
#include "app/assets.h"
#include "app/build_tree.h"
#include "app/config.h"
#include "app/dev_aids.h"
#include "app/setup.h"
#include "app/wiring.h"
#include "auth/login.h"
#include "gpu/runtime/layout.h"
#include "gpu/runtime/process.h"
#include "net/http_client.h"
#include "platform/linux/desktop_gtk.h"
#include "platform/single_instance.h"
#include "update/installed_tree.h"
#include "util/clock.h"
#include "util/descriptor_limit.h"
#include "util/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace velmora::app {

namespace {

[[noreturn]] void fatal(const std::string& text) {
  log::main()->critical("{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// `exe` is the program's path as found at start: an update has since put the
// new program there, while /proc/self/exe now names the previous tree.
void restart_self(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  log::main()->error("redémarrage impossible : {}", std::strerror(errno));
}

// The loop has returned: the off report's drain and the tasks' abort run on
// the runtime; a runtime too busy to finish them in time is not waited for.
void wind_down(const ShellRef& shell, Shutdown& shutdown, Runtime& runtime) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  auto task = shutdown.wind_down(shell);
  asio::co_spawn(runtime.executor(), std::move(task), [ended](std::exception_ptr) { ended->set_value(); });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    log::main()->warn("arrêt : délai dépassé, arrêt forcé");
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Each connection, relay and file being written holds a descriptor.
  if (auto limit = raise_descriptor_limit(); !limit)
    log::main()->warn("limite de descripteurs : {}", limit.error());
  else if (limit->now != limit->before)
    log::main()->info("limite de descripteurs : {} portée à {}", limit->before, limit->now);

  auto executable = platform::current_executable();
  const bool from_build_tree = executable && update::in_build_tree(*executable, program_build_dir());

  // A second launch hands its arguments to the running program and ends.
  auto instance = platform::SingleInstance::acquire(
      platform::single_instance_socket_path(single_instance_name(app_id(), from_build_tree, program_build_dir())),
      args);
  if (!instance) log::main()->warn("instance unique : {}", instance.error());
  if (instance && !instance->primary) return 0;

  const DevAids aids = read_dev_aids(std::getenv, from_build_tree);

  platform::GtkDesktopOptions desktop_options;
  desktop_options.app_id = app_id();
  desktop_options.display_name = std::string(product_name);
  desktop_options.icon = app_icon();
  desktop_options.serve_local = [](std::string_view path) { return serve_asset(builtin_assets(), path); };
  desktop_options.allow_notifications = [test_sites = aids.app_notifications](const std::string& label, bool local_page,
                                                                              const std::string& url) {
    if (test_sites && !local_page && label.starts_with("app-") && url.starts_with("https://")) return true;
    return check_call(builtin_grants(), "notification:notify", Caller{label, label, local_page, url}).has_value();
  };
  desktop_options.automation =
      automation_allowed(args, from_build_tree, executable ? *executable : std::filesystem::path());
  if (!desktop_options.automation && std::ranges::find(args, "--automation") != args.end())
    log::main()->warn("--automation ignoré : réservé au programme lancé depuis son dossier de construction");
  desktop_options.windows_without_downloads = {std::string(auth::login_window_label)};
  // Development aid: the login window shows the development hub's page, and
  // the applications it serves on its host open. The hub in use is known once
  // the shell exists.
  auto hub_shell = std::make_shared<std::weak_ptr<Shell>>();
  if (!aids.hub_certificate.empty()) {
    auto hub_url = [hub_shell]() -> std::string {
      auto shell = hub_shell->lock();
      return shell ? current_hub_url(*shell->core) : std::string();
    };
    desktop_options.allowed_certificate = platform::GtkDesktopOptions::AllowedCertificate{
        std::string(auth::login_window_label), aids.hub_certificate, std::move(hub_url)};
  }
  // Test aid: the end-to-end tests serve Ollama's release archive themselves.
  if (!aids.ollama_releases.empty()) gpu::runtime::use_test_releases(aids.ollama_releases);
  if (aids.ollama_port != 0) gpu::runtime::use_test_ollama_port(aids.ollama_port);
  // Application windows keep their cookies and site storage in a web data
  // folder of their own, which outlives the process.
  if (auto places = platform::user_folders()) {
    desktop_options.app_data_dir = (places->data_home / app_id() / "applis-web").string();
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache && cache[0] == '/')
      desktop_options.app_cache_dir = (std::filesystem::path(cache) / app_id() / "applis-web").string();
    else if (home && home[0] == '/')
      desktop_options.app_cache_dir = (std::filesystem::path(home) / ".cache" / app_id() / "applis-web").string();
  }
  // Test aids of the end-to-end tests: application windows accept that
  // certificate from their site; WebKit's mock capture devices stand in for
  // the microphone.
  desktop_options.app_test_certificate = aids.app_certificate;
  desktop_options.mock_capture_devices = aids.mock_capture;
  auto desktop = platform::GtkDesktop::create(std::move(desktop_options));
  if (!desktop) fatal("démarrage du launcher: " + desktop.error());
  // Loading the page starts WebKit's network and web processes, which take
  // longer to start than the rest of start-up: the main window is made now so
  // that they start while the shell is built. None of the page's requests or
  // messages is handled before the main loop runs, after setup.
  if (auto made = (*desktop)->create_window(main_window_options()); !made)
    log::main()->warn("fenêtre principale : {}", made.error());

  auto folders = platform::user_folders();
  if (!folders) fatal("démarrage du launcher: " + folders.error());

  Runtime runtime(2, 4);
  auto http = net::HttpClient::create(runtime.executor());
  if (!http) fatal("client HTTP: " + http.error());

  auto shutdown = std::make_shared<Shutdown>();
  SetupParts parts;
  parts.desktop = *desktop;
  parts.folders = *folders;
  parts.executable = executable ? *executable : std::filesystem::path(args.front());
  parts.executor = runtime.executor();
  parts.blocking_executor = runtime.blocking_executor();
  parts.http_client = *http;
  parts.services = make_services(aids);
  parts.args = args;
  auto shell = setup(std::move(parts), shutdown);
  if (!shell) fatal("démarrage du launcher: " + shell.error());
  *hub_shell = *shell;

  if (instance && instance->primary) {
    // Peers are read on the runtime; the window work happens on the main thread.
    std::weak_ptr<Shell> weak = *shell;
    std::weak_ptr<platform::GtkDesktop> weak_desktop = *desktop;
    auto on_args = [weak, weak_desktop](std::vector<std::string> second_args) {
      auto d = weak_desktop.lock();
      if (!d) return;
      d->post([weak, second_args = std::move(second_args)] {
        if (auto s = weak.lock()) on_second_instance(s, second_args);
      });
    };
    instance->primary->serve(runtime.executor(), system_clock(), std::move(on_args));
  }

  int code = (*desktop)->run();
  wind_down(*shell, *shutdown, runtime);
  (*shell)->services.end_gpu_service();
  bool restart = (*desktop)->restart_requested();
  // Its listener's tasks run on the runtime, which must still exist when it goes.
  if (instance) instance->primary.reset();
  shell->reset();
  http->reset();
  runtime.stop();
  desktop->reset();
  if (restart && executable) restart_self(*executable, args);
  return code;
}

}  // namespace velmora::app
