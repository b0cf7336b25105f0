#include "app/dev_aids.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace velmora::app {

DevAids read_dev_aids(const EnvironmentReader& environment, bool from_build_tree) {
  DevAids aids;
  if (!from_build_tree) return aids;
  auto text = [&](const char* name) -> std::string {
    const char* value = environment(name);
    return value ? value : "";
  };
  aids.hub_certificate = text("VELMORA_DEV_HUB_CERT");
  if (auto url = text("VELMORA_DEV_UPDATE_URL"); url.starts_with("https://")) aids.update_url = std::move(url);
  aids.ollama_releases = text("VELMORA_DEV_OLLAMA_RELEASES");
  aids.app_certificate = text("VELMORA_TEST_APP_CERT");
  if (const char* script = environment("VELMORA_TEST_APP_INIT_SCRIPT")) aids.app_init_script = script;
  aids.mock_capture = text("VELMORA_TEST_MOCK_CAPTURE") == "1";
  return aids;
}

std::string single_instance_name(const std::string& app_id, bool from_build_tree,
                                 const std::filesystem::path& build_dir) {
  if (!from_build_tree) return app_id;
  // FNV-1a: the same folder gives the same name in every build of the program.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : build_dir.native()) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  return fmt::format("{}.build-{:016x}", app_id, hash);
}

}  // namespace velmora::app
