#include "settings/settings.h"
#include "settings/settings_fields.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "velmora/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using velmora::testing::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

Settings non_default() {
  Settings s;
  s.hub_url = "  https://hub.example.org/ ";
  s.gpu.actif = true;
  s.gpu.inactif_minutes = 0;
  s.gpu.programmes = {};
  s.gpu.reserve_vram_mo = 4294967295u;
  s.stockage = {true, "C:\\Sauvegardes \"perso\"\n\x01\x7f", 18446744073709551615ull};
  s.voix = {"nvidia", 250, "Micro (Réalité) 🎙"};
  s.fermer_dans_la_barre = false;
  return s;
}

// Every field of every record away from its default, so that a key the writer
// and the reader spelt differently would lose a value.
Settings every_field_changed() {
  Settings s;
  s.hub_url = "https://autre.example/";
  s.gpu = {true, true, 0, false, 4294967295u, {"a", "", "a"}, 0};
  s.stockage = {true, "/média/Sauvegardes", 18446744073709551615ull};
  s.voix = {"nvidia", 250, "Micro \"USB\"\n"};
  s.fermer_dans_la_barre = false;
  s.notifications_windows = false;
  return s;
}

template <class R>
void expect_every_field_changed(const R& changed, const R& defaults) {
  for_each_json_field<R>([&](const auto& field) {
    using T = std::remove_cvref_t<decltype(changed.*field.member)>;
    if constexpr (JsonRecord<T>) {
      expect_every_field_changed(changed.*field.member, defaults.*field.member);
    } else {
      EXPECT_NE(changed.*field.member, defaults.*field.member) << field.key;
    }
  });
}

}  // namespace

TEST(SettingsWriters, DefaultFileIsByteExact) {
  const std::string expected = std::string(R"({
  "hub_url": ")") + config::builtin_hub_url +
                               R"(",
  "gpu": {
    "actif": false,
    "seulement_inactif": false,
    "inactif_minutes": 10,
    "pause_batterie": true,
    "temperature_max": 83,
    "programmes": [
      "blender.exe",
      "obs64.exe",
      "Resolve.exe",
      "premiere pro.exe",
      "AfterFX.exe",
      "vrserver.exe",
      "vrcompositor.exe"
    ],
    "reserve_vram_mo": 1500
  },
  "stockage": {
    "actif": false,
    "dossier": "",
    "quota_go": 100
  },
  "voix": {
    "filtre": "deepfilter",
    "niveau": 70,
    "micro": ""
  },
  "fermer_dans_la_barre": true,
  "notifications_windows": true
})";
  EXPECT_EQ(serialize_settings_pretty(Settings{}), expected);
}

TEST(SettingsWriters, NonDefaultFileIsByteExact) {
  // Escapes only for the quote, the backslash and control characters; DEL and
  // non-ASCII text stay raw; an empty list is [].
  const std::string expected = R"({
  "hub_url": "  https://hub.example.org/ ",
  "gpu": {
    "actif": true,
    "seulement_inactif": false,
    "inactif_minutes": 0,
    "pause_batterie": true,
    "temperature_max": 83,
    "programmes": [],
    "reserve_vram_mo": 4294967295
  },
  "stockage": {
    "actif": true,
    "dossier": "C:\\Sauvegardes \"perso\"\n\u0001)"
                               "\x7f"
                               R"(",
    "quota_go": 18446744073709551615
  },
  "voix": {
    "filtre": "nvidia",
    "niveau": 250,
    "micro": "Micro (Réalité) 🎙"
  },
  "fermer_dans_la_barre": false,
  "notifications_windows": true
})";
  EXPECT_EQ(serialize_settings_pretty(non_default()), expected);
}

TEST(SettingsWriters, CompactAnswerHasNoWhiteSpace) {
  Settings s;
  s.gpu.programmes = {"a b"};
  s.voix.micro = "é";
  EXPECT_EQ(serialize_settings(s),
            std::string(R"({"hub_url":")") + config::builtin_hub_url +
                R"(","gpu":{"actif":false,"seulement_inactif":false,"inactif_minutes":10,"pause_batterie":true,)"
                R"("temperature_max":83,"programmes":["a b"],"reserve_vram_mo":1500},"stockage":{"actif":false,)"
                R"("dossier":"","quota_go":100},"voix":{"filtre":"deepfilter","niveau":70,"micro":"é"},)"
                R"("fermer_dans_la_barre":true,"notifications_windows":true})");
}

TEST(SettingsWriters, InvalidUtf8IsReplacedNotThrown) {
  Settings s;
  s.voix.micro = "a\xff";
  std::string text;
  ASSERT_NO_THROW(text = serialize_settings_pretty(s));
  EXPECT_NE(text.find("\"micro\": \"a\xef\xbf\xbd\""), std::string::npos);
}

TEST(SettingsWriters, RoundTripOfEveryField) {
  expect_every_field_changed(every_field_changed(), Settings{});
  for (const Settings& s : {Settings{}, non_default(), every_field_changed()}) {
    auto pretty = settings_from_text(serialize_settings_pretty(s));
    ASSERT_TRUE(pretty.has_value()) << pretty.error();
    EXPECT_EQ(*pretty, s);
    auto compact = settings_from_text(serialize_settings(s));
    ASSERT_TRUE(compact.has_value()) << compact.error();
    EXPECT_EQ(*compact, s);
    auto value = settings_from_value(Json::parse(serialize_settings(s)));
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, s);
  }
}

TEST(LoadSettings, AnyFaultGivesTheFullDefaults) {
  TempDir dir;
  // No file: defaults, silently, and nothing is created.
  {
    LogCapture log(log::main());
    EXPECT_EQ(load_settings(dir.path), Settings{});
    EXPECT_EQ(load_settings(dir.path / "absent" / "dossier"), Settings{});
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_TRUE(fs::is_empty(dir.path));

  // One bad value anywhere loses every setting of the file, which stays as it was.
  const std::string broken[] = {
      R"({"gpu":{"actif":true},"voix":{"niveau":-1}})",
      R"({"gpu":{"actif":true},"gpu":{"actif":true}})",
      "\xEF\xBB\xBF{\"gpu\":{\"actif\":true}}",
      R"({"gpu":{"actif":true}} x)",
      R"({"gpu":{"actif":true},})",
      R"({"gpu":null})",
      "",
      R"({"gpu":{"actif":true},"x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
  };
  for (const auto& text : broken) {
    write_all(dir.path / "reglages.json", text);
    EXPECT_EQ(load_settings(dir.path), Settings{}) << text.substr(0, 40);
    EXPECT_EQ(read_all(dir.path / "reglages.json"), text);
  }

  // A folder in place of the file.
  fs::remove(dir.path / "reglages.json");
  fs::create_directory(dir.path / "reglages.json");
  EXPECT_EQ(load_settings(dir.path), Settings{});
}

// A file that cannot be read is named in the log with why; it keeps its
// bytes and gets a second name that the saves leave alone, so that the first
// save, which replaces "reglages.json", loses nothing the user may want back.
TEST(LoadSettings, AnUnreadableFileIsLoggedAndOutlivesTheNextSave) {
  TempDir dir;
  const auto file = dir.path / "reglages.json";
  const auto kept = dir.path / "reglages.json.illisible";
  const std::string broken = R"({"gpu":{"actif":true},"voix":{"niveau":-1}})";
  write_all(file, broken);
  {
    LogCapture log(log::main());
    EXPECT_EQ(load_settings(dir.path), Settings{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning réglages illisibles, valeurs par défaut : " +
                                                    file.string() + " : " +
                                                    settings_from_text(broken).error() +
                                                    " (fichier gardé sous " + kept.string() + ")"});
  }
  EXPECT_EQ(read_all(file), broken);
  EXPECT_EQ(load_settings(dir.path), Settings{});  // a later start names the same copy
  ASSERT_TRUE(save_settings(dir.path, non_default()).has_value());
  EXPECT_EQ(load_settings(dir.path), non_default());
  EXPECT_EQ(read_all(kept), broken);

  // Another unreadable file later: the first copy stays, the new one gets the next name.
  write_all(file, "{");
  EXPECT_EQ(load_settings(dir.path), Settings{});
  EXPECT_EQ(read_all(dir.path / "reglages.json.illisible-2"), "{");
  EXPECT_EQ(read_all(kept), broken);

  // A system error is named in the system's words; a folder cannot get a second name.
  TempDir other;
  fs::create_directory(other.path / "reglages.json");
  LogCapture log(log::main());
  EXPECT_EQ(load_settings(other.path), Settings{});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning réglages illisibles, valeurs par défaut : " +
                                                  (other.path / "reglages.json").string() +
                                                  " : Is a directory (os error 21) (copie impossible : Operation "
                                                  "not permitted (os error 1))"});
}

TEST(LoadSettings, ReadsAGoodFileWithUnknownKeys) {
  TempDir dir;
  write_all(dir.path / "reglages.json", R"({"gpu":{"actif":true},"ancienne_cle":[1,2]})");
  Settings expected;
  expected.gpu.actif = true;
  EXPECT_EQ(load_settings(dir.path), expected);
}

TEST(SaveSettings, WritesThePrettyFileAndReadsBack) {
  TempDir dir;
  const auto folder = dir.path / "a" / "b" / "velmora";
  ASSERT_TRUE(save_settings(folder, non_default()).has_value());
  EXPECT_EQ(read_all(folder / "reglages.json"), serialize_settings_pretty(non_default()));
  EXPECT_FALSE(fs::exists(folder / "reglages.json.tmp"));
  EXPECT_EQ(load_settings(folder), non_default());

  // A second save replaces the file; keys unknown to the records are dropped.
  write_all(folder / "reglages.json", R"({"inconnu":1,"gpu":{"actif":true}})");
  Settings loaded = load_settings(folder);
  ASSERT_TRUE(save_settings(folder, loaded).has_value());
  EXPECT_EQ(read_all(folder / "reglages.json"), serialize_settings_pretty(loaded));
  EXPECT_EQ(read_all(folder / "reglages.json").find("inconnu"), std::string::npos);
}

TEST(SaveSettings, FolderThatCannotBeCreated) {
  TempDir dir;
  write_all(dir.path / "fichier", "x");
  const auto folder = dir.path / "fichier" / "velmora";
  auto saved = save_settings(folder, Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(dir.path / "reglages.json.tmp"));
  EXPECT_EQ(read_all(dir.path / "fichier"), "x");
}

TEST(SaveSettings, FailedRenameLeavesTheTempFileBesideTheOldOne) {
  TempDir dir;
  // A non-empty folder named like the settings file cannot be replaced by a file.
  fs::create_directory(dir.path / "reglages.json");
  write_all(dir.path / "reglages.json" / "garde", "ancien");
  auto saved = save_settings(dir.path, non_default());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_all(dir.path / "reglages.json.tmp"), serialize_settings_pretty(non_default()));
  EXPECT_EQ(read_all(dir.path / "reglages.json" / "garde"), "ancien");

  // Once the obstacle is gone the next save overwrites the temporary file.
  fs::remove_all(dir.path / "reglages.json");
  ASSERT_TRUE(save_settings(dir.path, Settings{}).has_value());
  EXPECT_EQ(load_settings(dir.path), Settings{});
  EXPECT_FALSE(fs::exists(dir.path / "reglages.json.tmp"));
}

TEST(SaveSettings, FailedTempWriteLeavesTheOldFileUnchanged) {
  TempDir dir;
  ASSERT_TRUE(save_settings(dir.path, non_default()).has_value());
  const std::string before = read_all(dir.path / "reglages.json");
  fs::create_directory(dir.path / "reglages.json.tmp");
  auto saved = save_settings(dir.path, Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_all(dir.path / "reglages.json"), before);
}

TEST(SaveSettings, NeverWritesThroughAPlantedLinkAndKeepsTheFilePrivate) {
  TempDir dir;
  const auto folder = dir.path / "roaming" / "velmora";
  const auto target = dir.path / "cible.txt";
  write_all(target, "ne pas toucher");
  ASSERT_TRUE(save_settings(folder, Settings{}).has_value());
  fs::create_symlink(target, folder / "reglages.json.tmp");
  ASSERT_TRUE(save_settings(folder, non_default()).has_value());
  EXPECT_EQ(read_all(target), "ne pas toucher");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "reglages.json")));
  EXPECT_EQ(load_settings(folder), non_default());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "reglages.json.tmp")));

  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(folder / "reglages.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  EXPECT_EQ(mode(folder.parent_path()), fs::perms::owner_all);
}
