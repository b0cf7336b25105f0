// The development and test aids: read from a program in its build tree only.
#include "app/dev_aids.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace velmora::app {
namespace {

using EnvVariables = std::map<std::string, std::string>;

DevAids read_env(const EnvVariables& variables, bool from_build_tree) {
  return read_dev_aids(
      [&](const char* name) -> const char* {
        auto it = variables.find(name);
        return it == variables.end() ? nullptr : it->second.c_str();
      },
      from_build_tree);
}

DevAids aids_with(void (*set)(DevAids&)) {
  DevAids aids;
  set(aids);
  return aids;
}

TEST(DevAids, EachAidServesTheBuildTreeOnlyAndAnInstalledProgramIgnoresIt) {
  struct Case {
    const char* variable;
    const char* value;
    DevAids in_build_tree;  // what a program in its build tree reads
  } cases[] = {
      {"VELMORA_DEV_HUB_CERT", "/tmp/hub.pem", aids_with([](DevAids& a) { a.hub_certificate = "/tmp/hub.pem"; })},
      {"VELMORA_DEV_UPDATE_URL", "https://127.0.0.1:4443/latest.json",
       aids_with([](DevAids& a) { a.update_url = "https://127.0.0.1:4443/latest.json"; })},
      {"VELMORA_DEV_UPDATE_URL", "http://127.0.0.1:8080/latest.json", DevAids{}},  // https only
      {"VELMORA_DEV_OLLAMA_RELEASES", "https://127.0.0.1:4443/fichiers",
       aids_with([](DevAids& a) { a.ollama_releases = "https://127.0.0.1:4443/fichiers"; })},
      {"VELMORA_DEV_OLLAMA_PORT", "41234", aids_with([](DevAids& a) { a.ollama_port = 41234; })},
      // Not a port: the fixed one stays.
      {"VELMORA_DEV_OLLAMA_PORT", "0", DevAids{}},
      {"VELMORA_DEV_OLLAMA_PORT", "65536", DevAids{}},
      {"VELMORA_DEV_OLLAMA_PORT", "80x", DevAids{}},
      {"VELMORA_DEV_OLLAMA_PORT", "-1", DevAids{}},
      {"VELMORA_TEST_APP_CERT", "/tmp/site.pem", aids_with([](DevAids& a) { a.app_certificate = "/tmp/site.pem"; })},
      {"VELMORA_TEST_APP_INIT_SCRIPT", "window.__t = 1;",
       aids_with([](DevAids& a) { a.app_init_script = "window.__t = 1;"; })},
      // Set but empty, it still takes the noise filter's place.
      {"VELMORA_TEST_APP_INIT_SCRIPT", "", aids_with([](DevAids& a) { a.app_init_script = ""; })},
      {"VELMORA_TEST_MOCK_CAPTURE", "1", aids_with([](DevAids& a) { a.mock_capture = true; })},
      {"VELMORA_TEST_MOCK_CAPTURE", "0", DevAids{}},
      {"VELMORA_TEST_APP_NOTIFICATIONS", "1", aids_with([](DevAids& a) { a.app_notifications = true; })},
      {"VELMORA_TEST_APP_NOTIFICATIONS", "oui", DevAids{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const EnvVariables variables{{c.variable, c.value}};
    EXPECT_EQ(read_env(variables, true), c.in_build_tree);
    EXPECT_EQ(read_env(variables, false), DevAids{});
  }
}

TEST(DevAids, AnInstalledProgramReadsNoneWhenAllAreSet) {
  const EnvVariables all{{"VELMORA_DEV_HUB_CERT", "/tmp/hub.pem"},
                         {"VELMORA_DEV_UPDATE_URL", "https://127.0.0.1:4443/latest.json"},
                         {"VELMORA_DEV_OLLAMA_RELEASES", "https://127.0.0.1:4443/fichiers"},
                         {"VELMORA_DEV_OLLAMA_PORT", "41234"},
                         {"VELMORA_TEST_APP_CERT", "/tmp/site.pem"},
                         {"VELMORA_TEST_APP_INIT_SCRIPT", "window.__t = 1;"},
                         {"VELMORA_TEST_MOCK_CAPTURE", "1"},
                         {"VELMORA_TEST_APP_NOTIFICATIONS", "1"}};
  EXPECT_EQ(read_env(all, false), DevAids{});
  const DevAids built = read_env(all, true);
  EXPECT_EQ(built.hub_certificate, "/tmp/hub.pem");
  EXPECT_EQ(built.update_url, "https://127.0.0.1:4443/latest.json");
  EXPECT_EQ(built.ollama_releases, "https://127.0.0.1:4443/fichiers");
  EXPECT_EQ(built.ollama_port, 41234);
  EXPECT_EQ(built.app_certificate, "/tmp/site.pem");
  EXPECT_EQ(built.app_init_script, "window.__t = 1;");
  EXPECT_TRUE(built.mock_capture);
  EXPECT_TRUE(built.app_notifications);
}

// The socket a second start reaches: an installed launcher's and a build
// tree's never meet, each build folder has its own, and a folder keeps its name.
TEST(DevAids, TheSingleInstanceSocketIsTheBuildTreesOwn) {
  const std::string id = "cloud.velmora.launcher";
  const std::string installed = single_instance_name(id, false, "/home/u/velmora/build/default/src/app");
  const std::string built = single_instance_name(id, true, "/home/u/velmora/build/default/src/app");
  EXPECT_EQ(installed, id);
  EXPECT_NE(built, installed);
  EXPECT_TRUE(built.starts_with(id + ".build-")) << built;
  EXPECT_EQ(built, single_instance_name(id, true, "/home/u/velmora/build/default/src/app"));
  EXPECT_NE(built, single_instance_name(id, true, "/home/u/velmora/build/debug/src/app"));
  EXPECT_NE(built, single_instance_name(id, true, "/home/u/autre/build/default/src/app"));
  // However deep the folder, the name stays short enough for a socket path.
  EXPECT_EQ(single_instance_name(id, true, "/" + std::string(4000, 'x')).size(), built.size());
}

// WebKit's automation: the build tree's program, or an installed one whose
// folder carries the marker as a plain file; never without "--automation".
TEST(DevAids, AutomationServesTheBuildTreeOrAMarkedFolderOnly) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path plain = dir.path / "plain", marked = dir.path / "marked", linked = dir.path / "linked",
                 folder = dir.path / "folder";
  for (const auto& tree : {plain, marked, linked, folder}) fs::create_directories(tree);
  std::ofstream(marked / automation_marker) << "";
  std::ofstream(dir.path / "elsewhere") << "";
  fs::create_symlink(dir.path / "elsewhere", linked / automation_marker);
  fs::create_directories(folder / automation_marker);
  const std::vector<std::string> asked = {"velmora-launcher", "--automation"};
  const std::vector<std::string> not_asked = {"velmora-launcher", "--cache"};
  struct Case {
    const char* what;
    const std::vector<std::string>& args;
    bool from_build_tree;
    fs::path program;
    bool allowed;
  } cases[] = {
      {"build tree", asked, true, plain / "velmora-launcher", true},
      {"build tree, not asked", not_asked, true, plain / "velmora-launcher", false},
      {"installed", asked, false, plain / "velmora-launcher", false},
      {"installed, marked", asked, false, marked / "velmora-launcher", true},
      {"installed, marked, not asked", not_asked, false, marked / "velmora-launcher", false},
      {"marker is a link", asked, false, linked / "velmora-launcher", false},
      {"marker is a folder", asked, false, folder / "velmora-launcher", false},
      {"program unknown", asked, false, fs::path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(automation_allowed(c.args, c.from_build_tree, c.program), c.allowed) << c.what;
}

}  // namespace
}  // namespace velmora::app
