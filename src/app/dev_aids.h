// Development and test aids: the environment variables that point the program
// at the development hub and the end-to-end tests' servers. Only a program
// that runs from its build tree reads them; an installed one (or any other
// copy) ignores them all, so that nothing in a user's environment can weaken
// its TLS checks, its pinned downloads or its application windows' script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

struct DevAids {
  // VELMORA_DEV_HUB_CERT: a PEM file; the login window, and application
  // windows on the hub's host, accept exactly that certificate there.
  std::string hub_certificate;
  // VELMORA_DEV_UPDATE_URL: the release record's address instead of the
  // compiled endpoint (https only).
  std::string update_url;
  // VELMORA_DEV_OLLAMA_RELEASES: where Ollama's archive comes from, with no
  // pinned digest.
  std::string ollama_releases;
  // VELMORA_DEV_OLLAMA_PORT: the text service's port (1 to 65535) instead of
  // its fixed one, so that tests side by side do not share it.
  std::uint16_t ollama_port = 0;
  // VELMORA_TEST_APP_CERT: a PEM file application windows accept from the
  // host of the address they open.
  std::string app_certificate;
  // VELMORA_TEST_APP_INIT_SCRIPT: application windows run this script in
  // place of the noise filter's (set, even empty, it replaces it).
  std::optional<std::string> app_init_script;
  // VELMORA_TEST_MOCK_CAPTURE=1: WebKit's mock microphone and camera.
  bool mock_capture = false;
  // VELMORA_TEST_APP_NOTIFICATIONS=1: application windows may show
  // notifications from any address, the tests' sites (not the platform's) included.
  bool app_notifications = false;

  bool operator==(const DevAids&) const = default;
};

// The value of an environment variable, or null (std::getenv in the program).
using EnvironmentReader = std::function<const char*(const char* name)>;

// The aids in force: none unless `from_build_tree`.
[[nodiscard]] DevAids read_dev_aids(const EnvironmentReader& environment, bool from_build_tree);

// The name of the single-instance socket: `app_id` for an installed program;
// for one run from its build tree, `app_id` and a mark of that folder, so that
// a launcher started from the build tree and an installed one never hand their
// arguments to each other, and two build folders keep apart too.
[[nodiscard]] std::string single_instance_name(const std::string& app_id, bool from_build_tree,
                                               const std::filesystem::path& build_dir);

// "--automation" lets a WebDriver drive every window, the bridge included, so
// it is a test aid too: honoured for a program run from its build tree, or for
// one whose own folder holds `automation_marker` as a regular file. Installing
// never writes that file; only whoever may replace the program itself can put
// it there (the self-update's end-to-end test does, in the tree it installs).
inline constexpr std::string_view automation_marker = "velmora-launcher.test-automation";
[[nodiscard]] bool automation_allowed(const std::vector<std::string>& args, bool from_build_tree,
                                      const std::filesystem::path& program);

}  // namespace velmora::app
