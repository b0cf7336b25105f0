// What the shell asks of the other subsystems, as one struct of callables
// filled in one place (app/wiring.cpp). Every member is filled there; the
// shell calls them without checking (tests fill them with stubs).
#pragma once

#include "raccourcis/shortcuts.h"
#include "state/core.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app {

using CoreRef = std::shared_ptr<Core>;

struct Services {
  // The four long-lived tasks, started once by setup (runtime threads).
  std::function<Task<void>(CoreRef)> hub_supervisor;
  std::function<Task<void>(CoreRef)> gpu_controller;
  std::function<Task<void>(CoreRef)> storage_task;
  std::function<Task<void>(CoreRef)> update_check_loop;

  // Platform link.
  std::function<Task<void>(CoreRef)> device_login;
  std::function<Task<void>(CoreRef)> logout;
  // GET (body none) or POST of a hub API path; the hub's JSON, null when not JSON.
  std::function<Task<Result<Json>>(CoreRef, std::string method, std::string path, std::optional<Json> body)>
      hub_request;
  std::function<Task<void>(CoreRef)> refresh_unread_count;

  // Applications and shortcuts.
  std::function<Task<Status>(CoreRef, Json appli)> open_app;
  std::function<Task<void>(CoreRef, std::string id)> open_installed_app;
  std::function<Task<std::optional<std::string>>(CoreRef, std::string url)> site_icon_data_url;
  // Where the shortcuts were written, or deleted from.
  std::function<Task<Result<ShortcutLocations>>(CoreRef, Json appli)> install_app;
  std::function<Task<Result<ShortcutLocations>>(CoreRef, std::string id)> uninstall_app;
  std::function<Task<std::vector<std::string>>(CoreRef)> installed_app_ids;
  // Main thread, once at setup.
  std::function<void(const CoreRef&)> refresh_shell_icons_once;

  // Backup storage: the body of liberer_sauvegarde.
  std::function<Task<Status>(CoreRef)> release_backup;

  // GPU sharing: clears the service flags and queues the off report. Any thread.
  std::function<void(Core&)> announce_gpu_off;
  // GPU sharing: ends the running local service with its process tree; after
  // the event loop has returned and the off report had its chance. Blocking.
  std::function<void()> end_gpu_service;

  // Self-update.
  std::function<Task<Result<std::optional<std::string>>>(CoreRef)> check_update;
  std::function<Task<Status>(CoreRef)> install_update;
};

}  // namespace velmora::app
