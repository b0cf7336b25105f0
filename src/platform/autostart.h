// Start at log-on: an XDG autostart entry that starts the program with "--cache".
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace velmora::platform {

class Autostart {
 public:
  // `autostart_dir` is "$XDG_CONFIG_HOME/autostart"; the entry is "<app_id>.desktop".
  Autostart(std::filesystem::path autostart_dir, std::string app_id, std::string display_name,
            std::filesystem::path executable);

  [[nodiscard]] Result<bool> is_enabled() const;
  [[nodiscard]] Status enable() const;
  [[nodiscard]] Status disable() const;
  [[nodiscard]] std::filesystem::path entry_path() const { return dir_ / (app_id_ + ".desktop"); }

 private:
  std::filesystem::path dir_;
  std::string app_id_;
  std::string display_name_;
  std::filesystem::path executable_;
};

// One argument of an Exec line, quoted and escaped as desktop entries require.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace velmora::platform
