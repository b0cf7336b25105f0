#include "platform/autostart.h"

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace velmora::platform {

Autostart::Autostart(std::filesystem::path autostart_dir, std::string app_id, std::string display_name,
                     std::filesystem::path executable)
    : dir_(std::move(autostart_dir)),
      app_id_(std::move(app_id)),
      display_name_(std::move(display_name)),
      executable_(std::move(executable)) {}

std::string desktop_exec_quote(std::string_view arg) {
  // Quoting rule of the Exec key, then the string-value escape of key files:
  // a literal backslash ends up as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(entry_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return exists;
}

Status Autostart::enable() const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return fail(fmt::format("{} : {}", dir_.string(), ec.message()));
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << display_name_ << "\n"
        << "Exec=" << desktop_exec_quote(executable_.string()) << " --cache\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  auto tmp = entry_path();
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << entry.str();
    out.flush();
    if (!out) return fail(fmt::format("{} : {}", tmp.string(), std::strerror(errno)));
  }
  std::filesystem::rename(tmp, entry_path(), ec);
  if (ec) return fail(fmt::format("{} : {}", entry_path().string(), ec.message()));
  return {};
}

Status Autostart::disable() const {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) return fail(fmt::format("{} : {}", entry_path().string(), ec.message()));
  return {};
}

}  // namespace velmora::platform
