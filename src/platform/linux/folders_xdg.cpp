#include "platform/folders.h"

#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace velmora::platform {

namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_below_home) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / fallback_below_home;
  return std::nullopt;
}

}  // namespace

Result<UserFolders> user_folders() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!config || !data) return fail("dossier personnel introuvable (HOME non défini)");
  return UserFolders{*config, *data};
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("emplacement du launcher inconnu : " + ec.message());
  return path;
}

}  // namespace velmora::platform
