/*
 * Turns the environment and the program's location into the development aids, the single-instance
 * socket name and the automation switch. Each function returns its neutral value (empty aids, the
 * bare app id, false) for a program not run from its build tree. automation_allowed is the one
 * exception: it also accepts a marker file beside the program.
 */
#include "app/dev_aids.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace velmora::app {

DevAids read_dev_aids(const EnvironmentReader& environment, bool from_build_tree) {
  DevAids aids;
  // An installed program reads no variable at all, so it gets a DevAids equal to a
  // default-constructed one.
  if (!from_build_tree) return aids;
  // An unset variable reads as empty, so an empty string field means the aid is off.
  auto text = [&](const char* name) -> std::string {
    const char* value = environment(name);
    return value ? value : "";
  };
  aids.hub_certificate = text("VELMORA_DEV_HUB_CERT");
  if (auto url = text("VELMORA_DEV_UPDATE_URL"); url.starts_with("https://")) aids.update_url = std::move(url);
  aids.ollama_releases = text("VELMORA_DEV_OLLAMA_RELEASES");
  if (const auto port = text("VELMORA_DEV_OLLAMA_PORT"); !port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number from 1 to 65535. "8080x" stops before the x, and "0" or
    // "70000" fall outside the range. Each of these leaves ollama_port at 0, which means the fixed
    // port.
    if (ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535)
      aids.ollama_port = static_cast<std::uint16_t>(value);
  }
  aids.app_certificate = text("VELMORA_TEST_APP_CERT");
  // This is read raw rather than through text, so that a set but empty variable still gives an
  // empty script that differs from an unset one.
  if (const char* script = environment("VELMORA_TEST_APP_INIT_SCRIPT")) aids.app_init_script = script;
  // Only the exact text "1" turns these aids on.
  aids.mock_capture = text("VELMORA_TEST_MOCK_CAPTURE") == "1";
  aids.app_notifications = text("VELMORA_TEST_APP_NOTIFICATIONS") == "1";
  return aids;
}

std::string single_instance_name(const std::string& app_id, bool from_build_tree,
                                 const std::filesystem::path& build_dir) {
  if (!from_build_tree) return app_id;
  // FNV-1a: the same folder gives the same name in every build of the program.
  std::uint64_t hash = 0xcbf29ce484222325u;
  // The path's native bytes are hashed as they are, so the same folder spelled differently (a
  // trailing slash, or a path through a symlink) gives another name.
  for (unsigned char c : build_dir.native()) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  return fmt::format("{}.build-{:016x}", app_id, hash);
}

bool automation_allowed(const std::vector<std::string>& args, bool from_build_tree,
                        const std::filesystem::path& program) {
  if (std::ranges::find(args, "--automation") == args.end()) return false;
  if (from_build_tree) return true;
  // With no known program path, there is no folder in which to look for the marker.
  if (program.empty()) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a symlink with the marker's name does not count. A
  // failed status is not a regular file, so it gives false.
  return std::filesystem::is_regular_file(
      std::filesystem::symlink_status(program.parent_path() / automation_marker, ec));
}

}  // namespace velmora::app
