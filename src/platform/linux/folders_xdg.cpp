/*
 * Locates per-user folders in the XDG manner and the running program's own path. xdg_dir prefers
 * an absolute environment value and otherwise falls back below HOME. user_desktop_dir reads
 * XDG_DESKTOP_DIR from user-dirs.dirs in the config folder and accepts only a directory that
 * exists and is not the home folder. current_executable resolves the /proc/self/exe link.
 */
#include "platform/folders.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace velmora::platform {

namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback_below_home) {
  // Only absolute values count. An empty or relative variable falls through to the HOME default.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / fallback_below_home;
  return std::nullopt;
}

}  // namespace

Result<UserFolders> user_folders() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  // Both folders depend on HOME when their variable is unset, so either one missing fails the
  // whole call.
  if (!config || !data) return fail("dossier personnel introuvable (HOME non défini)");
  return UserFolders{*config, *data};
}

std::optional<std::filesystem::path> user_desktop_dir() {
  const char* home = std::getenv("HOME");
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!home || home[0] != '/' || !config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  std::optional<std::string> value;
  // Every matching line overwrites `value`, so the last assignment in the file wins.
  while (std::getline(in, line)) {
    // XDG_DESKTOP_DIR="$HOME/Bureau": a shell assignment, double-quoted.
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    std::string text;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A backslash keeps the next character literally, so \" does not end the value. A value with
      // no closing quote is ignored.
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        text += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        text += rest[i];
      }
    }
    if (closed) value = text;
  }
  // Unset: "$HOME/Desktop", as xdg-user-dir answers. Nothing is created, and
  // the home folder itself (the setting for "no desktop") is never one.
  std::filesystem::path dir;
  if (!value)
    dir = std::filesystem::path(home) / "Desktop";
  else if (*value == "$HOME" || value->starts_with("$HOME/"))
    dir = std::filesystem::path(home) / value->substr(std::min<std::size_t>(value->size(), 6));
  else if (value->starts_with("/"))
    dir = *value;
  else
    return std::nullopt;
  std::error_code ec;
  // A folder that is missing, or that is the home folder, yields no desktop.
  if (std::filesystem::equivalent(dir, home, ec) || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("emplacement du launcher inconnu : " + ec.message());
  return path;
}

}  // namespace velmora::platform
