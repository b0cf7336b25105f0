#include "app/shell.h"

#include "app/args.h"
#include "app/config.h"
#include "util/log.h"
#include "util/url.h"

namespace velmora::app {

void show_main_window(platform::Desktop& desktop) {
  const std::string label(main_label);
  if (!desktop.has_window(label)) {
    // Closing "main" without the tray option destroys it; every way back to
    // the window (tray, second launch) builds it again.
    if (auto made = desktop.create_window(main_window_options()); !made) {
      log::main()->warn("fenêtre principale : {}", made.error());
      return;
    }
  }
  (void)desktop.unminimize_window(label);
  (void)desktop.show_window(label);
  (void)desktop.focus_window(label);
}

Status build_tray(const ShellRef& shell) {
  platform::TrayOptions options;
  options.id = "velmora";
  options.tooltip = "Velmora";
  options.icon = app_icon();
  options.menu = {{"ouvrir", "Ouvrir Velmora", false},
                  {"gpu", "Partager mon GPU", true},
                  {"", "", false},
                  {"quitter", "Quitter", false}};
  std::weak_ptr<Shell> weak = shell;
  options.on_menu = [weak](const std::string& id) {
    if (auto s = weak.lock()) on_tray_menu_event(s, id);
  };
  options.on_activate = [weak] {
    if (auto s = weak.lock()) on_tray_activate(s);
  };
  auto tray = shell->desktop->create_tray(std::move(options));
  if (!tray) return fail(tray.error());
  std::lock_guard lock(shell->tray_mutex);
  shell->tray = std::move(*tray);
  return {};
}

void on_tray_menu_event(const ShellRef& shell, const std::string& item_id) {
  auto ex = shell->core->executor;
  if (item_id == "ouvrir")
    show_main_window(*shell->desktop);
  else if (item_id == "gpu")
    spawn_detached(ex, "bascule GPU", toggle_gpu_from_tray(shell));
  else if (item_id == "quitter")
    shell->desktop->request_exit(0);  // the exit handler sends the one off report
}

void on_tray_activate(const ShellRef& shell) { show_main_window(*shell->desktop); }

Task<void> toggle_gpu_from_tray(ShellRef shell) {
  auto& core = *shell->core;
  std::function<Settings(const Settings&)> flip = [](const Settings& s) {
    Settings next = s;
    next.gpu.actif = !s.gpu.actif;
    return next;
  };
  auto changed = co_await core.update_settings(std::move(flip));
  // A failed save leaves the file and the settings in force as they were;
  // the check item is put back to the value in force just below.
  if (!changed) log::main()->warn("réglages non enregistrés : {}", changed.error());
  core.gpu_wake.raise();
  co_await sync_tray_gpu_item(shell);
  if (changed && core.events) core.events->emit("reglages-change", OrderedJson(nullptr));
}

Task<void> sync_tray_gpu_item(ShellRef shell) {
  bool actif = shell->core->current_settings.read([](const Settings& s) { return s.gpu.actif; });
  auto set = [shell, actif] {
    std::lock_guard lock(shell->tray_mutex);
    if (shell->tray) shell->tray->set_checked("gpu", actif);
  };
  co_await platform::on_main(*shell->desktop, std::move(set));
}

Status open_link_outside(platform::Desktop& desktop, std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return fail(fmt::format("lien refusé (https uniquement) : {}", url));
  return desktop.open_uri(parsed->href());
}

bool close_hides_main(bool tray_shown, bool close_to_tray) { return tray_shown && close_to_tray; }

bool on_close_request(const ShellRef& shell, const std::string& label) {
  if (label != main_label) return false;
  bool to_tray = shell->core->current_settings.read([](const Settings& s) { return s.fermer_dans_la_barre; });
  bool shown = false;
  {
    std::lock_guard lock(shell->tray_mutex);
    shown = shell->tray && shell->tray->shown();
  }
  if (!close_hides_main(shown, to_tray)) return false;
  (void)shell->desktop->hide_window(label);
  return true;
}

bool on_exit_request(const ShellRef& shell) {
  auto& core = *shell->core;
  bool session = core.hub_sender.read([](const std::optional<HubSender>& s) { return s.has_value(); });
  shell->services.announce_gpu_off(core);
  return session;
}

void spawn_open_appli(const ShellRef& shell, std::string id) {
  spawn_detached(shell->core->executor, "ouverture d'appli",
                 shell->services.open_installed_app(shell->core, std::move(id)));
}

void on_second_instance(const ShellRef& shell, const std::vector<std::string>& args) {
  if (auto id = appli_argument(args))
    spawn_open_appli(shell, std::move(*id));
  else
    show_main_window(*shell->desktop);
}

void handle_start_arguments(const ShellRef& shell, const std::vector<std::string>& args) {
  if (auto id = appli_argument(args))
    spawn_open_appli(shell, std::move(*id));
  else if (!has_cache_flag(args))
    show_main_window(*shell->desktop);
}

void start_long_lived_tasks(const ShellRef& shell) {
  auto ex = shell->core->executor;
  const auto& s = shell->services;
  // The check item takes the settings' value as the hub supervisor starts.
  spawn_detached(ex, "case GPU", sync_tray_gpu_item(shell));
  auto& tasks = shell->long_lived;
  tasks.push_back(spawn_abortable(ex, "superviseur du hub", s.hub_supervisor(shell->core)));
  tasks.push_back(spawn_abortable(ex, "contrôleur GPU", s.gpu_controller(shell->core)));
  tasks.push_back(spawn_abortable(ex, "sauvegarde", s.storage_task(shell->core)));
  tasks.push_back(spawn_abortable(ex, "mise à jour", s.update_check_loop(shell->core)));
}

}  // namespace velmora::app
