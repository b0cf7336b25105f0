// The application shell around Core: the desktop, the tray, the log-on
// entry and the other subsystems' services. Built once at setup on the main
// thread and shared by every command and handler for the life of the process.
//
// Threads: the handlers (tray, close, exit, second launch) run on the main
// thread; the tasks (toggle, sync) run on the runtime and reach the
// desktop only through platform::on_main.
#pragma once

#include "app/services.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "state/core.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::app {

struct Shell {
  std::shared_ptr<platform::Desktop> desktop;
  CoreRef core;
  Services services;
  std::unique_ptr<platform::Autostart> autostart;
  // Set by build_tray; read by sync_tray_gpu_item from any task.
  std::mutex tray_mutex;
  std::unique_ptr<platform::Tray> tray;
  // The long-lived tasks: started at setup, aborted at the end (app/shutdown.h).
  std::vector<AbortHandle> long_lived;
};
using ShellRef = std::shared_ptr<Shell>;


// Main thread. Brings "main" back: unminimised, shown, focused. When it was
// destroyed it is built again from the configuration first.
void show_main_window(platform::Desktop& desktop);

// Main thread: tray with "Ouvrir Velmora", "Partager mon GPU", "Quitter".
// "Quitter" asks the desktop to exit: the exit handler sends the off report,
// once, as for any other end, and the end gives it time to leave.
Status build_tray(const ShellRef& shell);
void on_tray_menu_event(const ShellRef& shell, const std::string& item_id);
void on_tray_activate(const ShellRef& shell);

// Runtime tasks.
Task<void> toggle_gpu_from_tray(ShellRef shell);
Task<void> sync_tray_gpu_item(ShellRef shell);

// Main thread: a link of the built-in page that leads outside it. https
// addresses open in the user's browser through the system opener; any other
// is refused with "lien refusé (https uniquement) : {}".
Status open_link_outside(platform::Desktop& desktop, std::string_view url);

// Whether closing "main" hides it rather than closing it: only when the
// setting asks for it and a panel shows the icon that brings it back.
// Otherwise it closes as any window does, and the last one ends the program
// through the desktop's exit handler (the off report first).
[[nodiscard]] bool close_hides_main(bool tray_shown, bool close_to_tray);
// Main thread: the close request of a window; true keeps it (hidden to the tray).
bool on_close_request(const ShellRef& shell, const std::string& label);
// Main thread: the program is about to end. Returns whether an off report
// was queued for a running session (the caller then gives it time to leave).
bool on_exit_request(const ShellRef& shell);

// Main thread: a second launch's arguments (program path first).
void on_second_instance(const ShellRef& shell, const std::vector<std::string>& args);
void spawn_open_appli(const ShellRef& shell, std::string id);

// Main thread, once: acts on this process's arguments and starts the four tasks.
void handle_start_arguments(const ShellRef& shell, const std::vector<std::string>& args);
void start_long_lived_tasks(const ShellRef& shell);

}  // namespace velmora::app
