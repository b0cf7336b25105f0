// The per-user folders of the program: roaming ($XDG_CONFIG_HOME/<app id>),
// local ($XDG_DATA_HOME/<app id>), and the autostart folder.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::platform {

struct UserFolders {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
};

// Fails when neither the XDG variable nor HOME gives an absolute path.
Result<UserFolders> user_folders();

// The user's desktop folder as `xdg-user-dir DESKTOP` names it: XDG_DESKTOP_DIR
// of $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/…" or absolute), else
// "$HOME/Desktop"; none when that is the home folder itself (no desktop) or
// does not exist (it is never created).
std::optional<std::filesystem::path> user_desktop_dir();

// The running program's own file.
Result<std::filesystem::path> current_executable();

}  // namespace velmora::platform
