// The per-user folders of the program: roaming ($XDG_CONFIG_HOME/<app id>),
// local ($XDG_DATA_HOME/<app id>), and the autostart folder.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace velmora::platform {

struct UserFolders {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
};

// Fails when neither the XDG variable nor HOME gives an absolute path.
Result<UserFolders> user_folders();

// The running program's own file.
Result<std::filesystem::path> current_executable();

}  // namespace velmora::platform
