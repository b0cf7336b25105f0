// The installed-application store: reading rules, the written form, the
// install and uninstall steps, and what an unreadable or unwritable file does.
#include "raccourcis/installed_apps.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace velmora {
namespace {

namespace fs = std::filesystem;

using velmora::testing::read_text;

using velmora::testing::write_text;

// parse_applis is all or nothing: one record with a missing url, a wrong-typed field or a repeated
// key rejects the whole file, while unknown keys are skipped. Keys come back sorted, so "b","a"
// reads as "a","b". A record may also be an array: four items pass, while two or seven fail.
TEST(InstalledApps, ReadingRules) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::vector<std::string>> keys;  // none: the file is invalid
  };
  const Case cases[] = {
      {"two records", R"({"b":{"id":"b","nom":"B","url":"u"},"a":{"id":"a","nom":"A","url":"u"}})",
       std::vector<std::string>{"a", "b"}},
      {"one record lacks url", R"({"a":{"id":"a","nom":"A","url":"u"},"b":{"id":"b","nom":"B"}})", std::nullopt},
      {"a number for nom", R"({"a":{"id":"a","nom":3,"url":"u"}})", std::nullopt},
      {"a string for installee", R"({"a":{"id":"a","nom":"A","url":"u","installee":"oui"}})", std::nullopt},
      {"a number in raccourcis", R"({"a":{"id":"a","nom":"A","url":"u","raccourcis":[1]}})", std::nullopt},
      {"a key twice in a record", R"({"a":{"id":"a","nom":"A","nom":"B","url":"u"}})", std::nullopt},
      {"an unknown key", R"({"a":{"x":[1,{"y":2}],"id":"a","nom":"A","url":"u"}})", std::vector<std::string>{"a"}},
      {"a record as an array", R"({"a":["a","A","u",true]})", std::vector<std::string>{"a"}},
      {"an array too short", R"({"a":["a","A"]})", std::nullopt},
      {"an array too long", R"({"a":["a","A","u",true,[],null,1]})", std::nullopt},
      {"not an object", R"([])", std::nullopt},
      {"text after the object", R"({} x)", std::nullopt},
      {"white space after", "{}\n  ", std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_applis(c.text);
    ASSERT_EQ(parsed.has_value(), c.keys.has_value()) << c.what;
    if (!parsed) continue;
    std::vector<std::string> keys;
    for (const auto& [k, v] : *parsed) keys.push_back(k);
    EXPECT_EQ(keys, *c.keys) << c.what;
  }
}

// A repeated key at the top level is not an error, unlike one inside a record: the later record
// replaces the earlier. A record's id may differ from its key. get_appli looks up by key, so "abc"
// is found and "xyz" is not, while installed_app_ids lists the id field.
TEST(InstalledApps, RecordDefaultsRepeatedApplicationKeysAndIdsApartFromKeys) {
  auto parsed = parse_applis(
      R"({"abc":{"id":"xyz","nom":"N","url":"u","installee":true},"d":{"id":"d","nom":"1","url":"u"},"d":{"id":"d","nom":"2","url":"u"}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("abc").id, "xyz");
  EXPECT_TRUE(parsed->at("abc").raccourcis.empty());
  EXPECT_FALSE(parsed->at("abc").icone);
  EXPECT_EQ(parsed->at("d").nom, "2") << "the later record wins";

  testing::TempDir dir;
  write_text(dir.path / "applis.json", R"({"abc":{"id":"xyz","nom":"N","url":"u","installee":true}})");
  EXPECT_EQ(get_appli(dir.path, "abc")->id, "xyz");
  EXPECT_FALSE(get_appli(dir.path, "xyz"));
  EXPECT_EQ(installed_app_ids(dir.path), std::vector<std::string>{"xyz"});
}

// The saved file sorts keys, indents by two spaces and writes every field, defaults included
// (false, [] and null). It keeps "é" as it is and escapes only the quotes.
TEST(InstalledApps, WrittenFormAndTheInstallAndUninstallSteps) {
  testing::TempDir dir;
  ASSERT_TRUE(upsert_appli(dir.path, "b", "Bé \"2\"", "https://b.example/"));
  ASSERT_TRUE(upsert_appli(dir.path, "a", "A", "https://a.example/"));
  ASSERT_TRUE(mark_installed(dir.path, "a", {"/home/u/Bureau/A.desktop", "/x/A.desktop"}, "/i/a-0123456789.png"));
  EXPECT_EQ(read_text(dir.path / "applis.json"), R"({
  "a": {
    "id": "a",
    "nom": "A",
    "url": "https://a.example/",
    "installee": true,
    "raccourcis": [
      "/home/u/Bureau/A.desktop",
      "/x/A.desktop"
    ],
    "icone": "/i/a-0123456789.png"
  },
  "b": {
    "id": "b",
    "nom": "Bé \"2\"",
    "url": "https://b.example/",
    "installee": false,
    "raccourcis": [],
    "icone": null
  }
})");
  // A change of name keeps the installed state, the shortcuts and the icon.
  auto updated = upsert_appli(dir.path, "a", "A2", "https://a2.example/");
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->installee);
  EXPECT_EQ(updated->raccourcis.size(), 2u);
  EXPECT_EQ(updated->icone, "/i/a-0123456789.png");
  EXPECT_EQ(installed_app_ids(dir.path), std::vector<std::string>{"a"});

  // mark_uninstalled hands back the record as it stood before, with both shortcut paths, so the
  // caller still knows which files to delete. The stored record loses installee and raccourcis.
  auto taken = mark_uninstalled(dir.path, "a");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->raccourcis.size(), 2u);
  auto after = get_appli(dir.path, "a");
  EXPECT_FALSE(after->installee);
  EXPECT_TRUE(after->raccourcis.empty());
  EXPECT_EQ(after->icone, "/i/a-0123456789.png") << "the icon stays";
  EXPECT_TRUE(installed_app_ids(dir.path).empty());

  // An id without a record: nothing handed on, the file rewritten as read.
  auto none = mark_uninstalled(dir.path, "zz");
  // An unknown id is a success with an empty result, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(load_applis(dir.path).size(), 2u);
  // Installing a record that disappeared changes nothing.
  ASSERT_TRUE(mark_installed(dir.path, "zz", {"/p"}, std::nullopt));
  EXPECT_FALSE(get_appli(dir.path, "zz"));
}

// An unreadable store is kept aside before the first write: its records and
// their shortcut paths are not wiped.
TEST(InstalledApps, AnUnreadableFileIsKeptAsideBeforeAnyWrite) {
  testing::TempDir dir;
  const std::string broken = R"({"a":{"id":"a","nom":"A","url":"u","raccourcis":["/d/A.desktop"]},"b":{"id":"b"}})";
  write_text(dir.path / "applis.json", broken);
  // Record "b" lacks nom and url, so the whole file reads as empty, even though "a" and its
  // shortcut path are inside it.
  EXPECT_TRUE(load_applis(dir.path).empty());
  // The first write moves the unreadable file to a name starting "applis.json.illisible-" before
  // saving, instead of overwriting it.
  ASSERT_TRUE(upsert_appli(dir.path, "c", "C", "https://c.example/"));

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().starts_with("applis.json.illisible-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
  auto now = load_applis(dir.path);
  // The new store holds only the record just written; the old records stay in the set-aside copy.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now.contains("c"));
}

TEST(InstalledApps, AFailedSaveIsReportedAndLeavesTheFile) {
  testing::TempDir dir;
  ASSERT_TRUE(upsert_appli(dir.path, "a", "A", "https://a.example/"));
  const std::string before = read_text(dir.path / "applis.json");
  // A non-empty directory at applis.json.tmp makes the save fail, and the check below shows
  // applis.json is left as it was.
  fs::create_directories(dir.path / "applis.json.tmp" / "occupé");
  auto saved = upsert_appli(dir.path, "a", "A2", "https://a.example/");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("enregistrement de applis.json : ")) << saved.error();
  EXPECT_EQ(read_text(dir.path / "applis.json"), before);
  // The install and uninstall steps report the same save failure rather than succeeding.
  EXPECT_FALSE(mark_installed(dir.path, "a", {"/p"}, std::nullopt));
  EXPECT_FALSE(mark_uninstalled(dir.path, "a"));
}

}  // namespace
}  // namespace velmora
