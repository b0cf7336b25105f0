// Desktop Entry shortcuts: file names, the entries as GLib and
// desktop-file-validate read them, the shortcut icon file and its cleanup,
// installing, reinstalling and removing.
#include "raccourcis/shortcuts.h"
#include "favicon/png_codec.h"
#include "favicon/site_icon.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

namespace velmora {
namespace {

namespace fs = std::filesystem;

using velmora::testing::read_text;
using velmora::testing::write_text;

// Builds a 128-by-128 opaque white image with its red channel set to shade, so two shades give two
// different PNGs and a test can make the cached icon change. It dereferences encode_png's result,
// taking the encoding as certain.
std::vector<std::uint8_t> icon_png(std::uint8_t shade) {
  RgbaImage image;
  image.width = image.height = 128;
  image.pixels.assign(128 * 128 * 4, 255);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) image.pixels[i] = shade;
  return *encode_png(image);
}

// A temporary home for the shortcut code. Only data, local and desktop are created here, so the
// menu's applications folder must be made by the code under test. The launcher path holds quotes,
// a dollar sign and a percent sign to exercise Exec quoting.
struct Places {
  testing::TempDir root;
  fs::path data = root.path / "roaming";
  fs::path local = root.path / "local";
  fs::path desktop = root.path / "Bureau";
  fs::path apps = root.path / "applications";
  fs::path launcher = root.path / "dossier avec \"guillemets\" $x %u" / "velmora-launcher";
  bool with_desktop = true;
  bool with_apps = true;

  Places() {
    for (const auto& d : {data, local, desktop}) fs::create_directories(d);
  }
  // The lambdas capture this, so the flags are read when the shortcut code calls them, and the
  // returned ShortcutPlaces must not outlive the Places.
  ShortcutPlaces places() {
    ShortcutPlaces p;
    p.data_dir = data;
    p.local_dir = local;
    p.launcher = [this] { return std::optional(launcher); };
    p.desktop_dir = [this] { return with_desktop ? std::optional(desktop) : std::nullopt; };
    p.applications_dir = [this] { return with_apps ? std::optional(apps) : std::nullopt; };
    p.default_icon = "cloud.velmora.launcher";
    p.version = "0.5.0";
    return p;
  }
  // Stores the PNG where the favicon cache under local keeps the icon for this URL, as if it had
  // been fetched. A failed ASSERT here leaves only this helper.
  void cache_icon(const std::string& url, std::uint8_t shade) {
    SiteIconLinks links;
    links.local_dir = local;
    ASSERT_TRUE(write_cache_file(icon_cache_path(links, *parse_web_url(url)), icon_png(shade)));
  }
};

struct Entry {
  std::string name, comment, icon, wm_class, exec_value;
  std::vector<std::string> argv;
};

// Reads the file as GLib's key-file parser does, and splits Exec as the
// Desktop Entry rules say (quoting, then "%%" for a percent sign).
Entry read_entry(const fs::path& file) {
  // Missing keys read as "<absent>", so a lost key fails its comparison visibly.
  // g_shell_parse_argv undoes the quoting, then the loop collapses each "%%" to "%": "50%%" gives
  // "50%", while a lone "%u" is kept. If the Exec value does not parse, argv stays empty.
  Entry e;
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  EXPECT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &error)) << (error ? error->message : "");
  auto get = [&](const char* key) {
    gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr);
    std::string out = v ? v : "<absent>";
    g_free(v);
    return out;
  };
  e.name = get("Name");
  e.comment = get("Comment");
  e.icon = get("Icon");
  e.wm_class = get("StartupWMClass");
  e.exec_value = get("Exec");
  gchar** argv = nullptr;
  if (g_shell_parse_argv(e.exec_value.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a; ++a) {
      std::string arg = *a, unescaped;
      for (std::size_t i = 0; i < arg.size(); ++i) {
        unescaped += arg[i];
        // On "%%", the first percent has already been copied and the second is skipped, so "%%%%"
        // gives "%%".
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
      }
      e.argv.push_back(unescaped);
    }
    g_strfreev(argv);
  }
  g_key_file_free(kf);
  if (error) g_error_free(error);
  return e;
}

// desktop-file-validate's complaints; empty when it accepts the file.
std::string validate(const fs::path& file) {
  // Runs desktop-file-validate found on PATH. If it cannot start, the spawn error text is
  // returned. Otherwise its stdout and stderr are returned together, prefixed by the exit status
  // when nonzero, so even a warning printed with status 0 fails a test.
  std::string path = file.string();
  gchar* argv[] = {const_cast<gchar*>("desktop-file-validate"), path.data(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  std::string text = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  return status == 0 ? text : "status " + std::to_string(status) + ": " + text;
}

// Each forbidden character or control code becomes one blank, so "Jeu: le <retour>" gives "Jeu  le
// retour " before trimming. Blanks are trimmed and then trailing dots are stripped, with no second
// trim, so "Mon appli . ." keeps the blank before its last dot. When nothing is left the result is
// "Appli Velmora". DEL and the two-byte U+0085 each become one blank.
TEST(Shortcuts, FileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Jeu: le <retour>", "Jeu  le  retour"},
      {"  Mon appli...  ", "Mon appli"},
      {"Mon appli . .", "Mon appli . "},
      {"...", "Appli Velmora"},
      {" \t<>:*?| ", "Appli Velmora"},
      {"a/b\\c\nd", "a b c d"},
      {"Café\x7f"
       "\xc2\x85"
       "!",
       "Café  !"},
  };
  for (const auto& [nom, stem] : cases) EXPECT_EQ(shortcut_name(nom), stem) << nom;
}

// Hostile names are written as values, never as new lines or keys, and the
// launcher's path reaches Exec as one argument whatever it holds.
TEST(Shortcuts, EntriesReadBackWithGLibAndPassTheValidator) {
  // Each name tries a different escape: a newline followed by a group header and an Exec line; an
  // equals sign with percents and quotes; and a leading blank and tab that must survive.
  const std::string names[] = {"Deux\nlignes\n[Desktop Entry]\nExec=rm -rf ~", "a=b; %u %% \"c\" 'd' \\e",
                               " espace\tdevant"};
  for (const auto& nom : names) {
    Places t;
    t.cache_icon("https://site.example/app", 10);
    ASSERT_TRUE(upsert_appli(t.data, "app-1", nom, "https://site.example/app"));
    ASSERT_TRUE(create_shortcuts(t.places(), "app-1"));
    auto record = get_appli(t.data, "app-1");
    ASSERT_TRUE(record && record->installee);
    ASSERT_EQ(record->raccourcis.size(), 2u);
    const auto stem = shortcut_name(nom);
    // The record lists the desktop file first, then the menu file under applications/Velmora, both
    // named from shortcut_name.
    EXPECT_EQ(record->raccourcis[0], (t.desktop / (stem + ".desktop")).string());
    EXPECT_EQ(record->raccourcis[1], (t.apps / "Velmora" / (stem + ".desktop")).string());
    for (const auto& file : record->raccourcis) {
      auto e = read_entry(file);
      EXPECT_EQ(e.name, nom) << file;
      EXPECT_EQ(e.comment, e.name + " — Velmora");
      // The launcher's directory holds quotes, "$x" and "%u", yet Exec must split back into
      // exactly these three arguments.
      EXPECT_EQ(e.argv, (std::vector<std::string>{t.launcher.string(), "--appli", "app-1"})) << e.exec_value;
      EXPECT_EQ(e.wm_class, "Velmora.Appli.app-1");
      EXPECT_EQ(e.icon, *record->icone);
      EXPECT_EQ(validate(file), "") << read_text(file);
    }
    struct stat st {};
    // Only the desktop copy is checked for the owner's execute bit.
    ASSERT_EQ(::stat(record->raccourcis[0].c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the desktop's copy is launchable";
  }
}

// The first `count` characters of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  // Counts characters, not bytes, by walking UTF-8 sequences; count must not exceed the text's
  // length.
  const gchar* end = g_utf8_offset_to_pointer(text.c_str(), glong(count));
  return std::string(text.c_str(), end);
}

// Repeats phrase until the text has at least chars characters, then cuts it to exactly that many.
std::string repeated_to(std::string_view phrase, std::size_t chars) {
  std::string out;
  while (g_utf8_strlen(out.c_str(), -1) < glong(chars)) out += phrase;
  return first_chars(out, chars);
}

// Names that do not fit a file name, names that two applications share, a
// rewrite that fails, and records that list files not theirs. Whatever the
// steps, every record lists exactly its own shortcuts, each a valid entry
// whose file name fits; other files are left as they were.
TEST(Shortcuts, NamesAndFilesOfEachRecord) {
  // 82 CJK characters then 8 accented letters: 90 characters, 262 bytes. The
  // cut falls inside "é" (bytes 246 and 247), which goes whole.
  const std::string cjk = repeated_to("会議室の共有メモと予定表", 82) + "éèêëàâçô";
  // The phrase has 12 characters of 3 bytes each. 82 of them make 246 bytes, and the 8 accented
  // letters add 16, for 262.
  ASSERT_EQ(g_utf8_strlen(cjk.c_str(), -1), 90);
  ASSERT_EQ(cjk.size(), 262u);
  // 300 characters; the cut after 247 bytes ends on a blank, which goes too.
  const std::string long_name = repeated_to("Suivi projet ", 300);
  // A hand-made entry standing for the user's own file, which must never be replaced.
  const std::string user_entry = "[Desktop Entry]\nType=Application\nName=Le mien\nExec=true\n";

  struct Row {
    const char* what;
    std::function<void(Places&)> steps;
    std::map<std::string, std::vector<std::string>> listed;  // "D/": the desktop, "M/": the menu, "H/": the home
    // After the steps, each path in present must exist and each in absent must not; they use the
    // same prefixes as listed.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // An ASSERT here returns only from this lambda, which is why the loop checks HasFatalFailure
  // afterwards.
  auto install = [](Places& t, const std::string& id, const std::string& nom) {
    ASSERT_TRUE(upsert_appli(t.data, id, nom, "https://site.example/" + id));
    auto made = create_shortcuts(t.places(), id);
    ASSERT_TRUE(made) << made.error();
  };
  // A non-empty directory at a shortcut's path makes writing a file there fail, standing for a
  // name held by something else.
  auto block = [](const fs::path& path) { fs::create_directories(path / "occupé"); };
  const Row rows[] = {
      {"90 characters with accents and CJK, 262 bytes",
       [&](Places& t) {
         // The file stem keeps 82 characters, which is 246 bytes, while the Name key keeps all 90.
         install(t, "a", cjk);
         EXPECT_EQ(read_entry(get_appli(t.data, "a")->raccourcis[0]).name, cjk) << "the entry keeps the whole name";
       },
       {{"a", {"D/" + first_chars(cjk, 82) + ".desktop", "M/" + first_chars(cjk, 82) + ".desktop"}}},
       {},
       {}},
      {"300 characters",
       [&](Places& t) { install(t, "a", long_name); },
       {{"a", {"D/" + long_name.substr(0, 246) + ".desktop", "M/" + long_name.substr(0, 246) + ".desktop"}}},
       {},
       {}},
      {"300 characters, the name held by another file",
       [&](Places& t) {
         // Both stems stay within 247 bytes. "Suivi projet " is 13 bytes, so 247 bytes is 19
         // repeats ending on a blank, which is dropped, leaving 246. The second record needs "
         // (b)", 4 bytes, so its base is cut at 243 bytes, ending on "pro".
         install(t, "a", long_name);
         install(t, "b", long_name);
       },
       {{"a", {"D/" + long_name.substr(0, 246) + ".desktop", "M/" + long_name.substr(0, 246) + ".desktop"}},
        {"b", {"D/" + long_name.substr(0, 243) + " (b).desktop", "M/" + long_name.substr(0, 243) + " (b).desktop"}}},
       {},
       {}},
      {"two records with one name",
       [&](Places& t) {
         // The second record with a taken name gets its id appended: "Notes (b)".
         install(t, "a", "Notes");
         install(t, "b", "Notes");
       },
       {{"a", {"D/Notes.desktop", "M/Notes.desktop"}}, {"b", {"D/Notes (b).desktop", "M/Notes (b).desktop"}}},
       {},
       {}},
      {"two records with one name, the second removed",
       [&](Places& t) {
         install(t, "a", "Notes");
         install(t, "b", "Notes");
         // Removing b deletes only its suffixed files; a's plain ones stay.
         ASSERT_TRUE(remove_shortcuts(t.places(), "b"));
       },
       {{"a", {"D/Notes.desktop", "M/Notes.desktop"}}},
       {},
       {"D/Notes (b).desktop", "M/Notes (b).desktop"}},
      {"two records with one name, the first removed, then the second reinstalled",
       [&](Places& t) {
         install(t, "a", "Notes");
         install(t, "b", "Notes");
         // With a's files gone, reinstalling b takes the plain name, and its suffixed files are
         // removed.
         ASSERT_TRUE(remove_shortcuts(t.places(), "a"));
         ASSERT_TRUE(create_shortcuts(t.places(), "b"));
       },
       {{"b", {"D/Notes.desktop", "M/Notes.desktop"}}},
       {},
       {"D/Notes (b).desktop", "M/Notes (b).desktop"}},
      {"two records listing one file, as an earlier version left them",
       [&](Places& t) {
         install(t, "a", "Notes");
         ASSERT_TRUE(upsert_appli(t.data, "b", "Notes", "https://site.example/b"));
         // b is made to list a's files. Removing b must leave them for a, and b ends with no
         // shortcuts.
         ASSERT_TRUE(mark_installed(t.data, "b", get_appli(t.data, "a")->raccourcis, std::nullopt));
         ASSERT_TRUE(remove_shortcuts(t.places(), "b"));
       },
       {{"a", {"D/Notes.desktop", "M/Notes.desktop"}}},
       {},
       {}},
      {"a name the user's own file holds",
       [&](Places& t) {
         // The user's file holds the plain desktop name, so a's desktop shortcut takes the suffix,
         // while the menu, where the name is free, keeps it plain.
         write_text(t.desktop / "Notes.desktop", user_entry);
         install(t, "a", "Notes");
         EXPECT_EQ(read_text(t.desktop / "Notes.desktop"), user_entry);
       },
       {{"a", {"D/Notes (a).desktop", "M/Notes.desktop"}}},
       {},
       {}},
      {"a rewrite that fails on the desktop keeps the desktop's old file",
       [&](Places& t) {
         install(t, "a", "Ancien");
         ASSERT_TRUE(upsert_appli(t.data, "a", "Nouveau", "https://site.example/a"));
         // Both desktop names are blocked, so the menu gets Nouveau and loses its Ancien file,
         // while the desktop keeps Ancien. The record lists the new file before the kept old one.
         block(t.desktop / "Nouveau.desktop");
         block(t.desktop / "Nouveau (a).desktop");
         ASSERT_TRUE(create_shortcuts(t.places(), "a"));
         EXPECT_EQ(read_entry(t.desktop / "Ancien.desktop").name, "Ancien");
       },
       {{"a", {"M/Nouveau.desktop", "D/Ancien.desktop"}}},
       {},
       {"M/Ancien.desktop"}},
      {"a rewrite that fails everywhere changes nothing and leaves no new icon",
       [&](Places& t) {
         t.cache_icon("https://site.example/a", 10);
         install(t, "a", "Ancien");
         const auto before = read_text(t.data / "applis.json");
         // A different icon is cached before the failing rewrite. The check below finds only the
         // record's own icon in the folder, so no new icon file remains.
         t.cache_icon("https://site.example/a", 200);
         ASSERT_TRUE(upsert_appli(t.data, "a", "Nouveau", "https://site.example/a"));
         for (const auto& dir : {t.desktop, t.apps / "Velmora"})
           for (const char* name : {"Nouveau.desktop", "Nouveau (a).desktop"}) block(dir / name);
         auto made = create_shortcuts(t.places(), "a");
         ASSERT_FALSE(made);
         EXPECT_TRUE(made.error().starts_with("raccourci impossible : ")) << made.error();
         auto record = get_appli(t.data, "a");
         ASSERT_TRUE(record->icone);
         std::vector<fs::path> icons;
         for (const auto& e : fs::directory_iterator(t.local / "raccourcis")) icons.push_back(e.path());
         EXPECT_EQ(icons, std::vector<fs::path>{*record->icone});
         // Renaming back to Ancien must reproduce the saved file byte for byte, so the failed
         // create changed neither the icon nor the shortcut list.
         ASSERT_TRUE(upsert_appli(t.data, "a", "Ancien", "https://site.example/a"));
         EXPECT_EQ(read_text(t.data / "applis.json"), before);
       },
       {{"a", {"D/Ancien.desktop", "M/Ancien.desktop"}}},
       {},
       {}},
      {"a store that cannot be saved: the new files go, the old ones stay",
       [&](Places& t) {
         install(t, "a", "Ancien");
         ASSERT_TRUE(upsert_appli(t.data, "a", "Nouveau", "https://site.example/a"));
         // Blocking the store's temporary file makes the save fail. The Nouveau shortcuts must not
         // remain, and the Ancien ones are kept.
         block(t.data / "applis.json.tmp");
         auto made = create_shortcuts(t.places(), "a");
         ASSERT_FALSE(made);
         EXPECT_TRUE(made.error().starts_with("enregistrement de applis.json : ")) << made.error();
       },
       {{"a", {"D/Ancien.desktop", "M/Ancien.desktop"}}},
       {},
       {"D/Nouveau.desktop", "M/Nouveau.desktop"}},
      {"a tampered list is left alone on removal",
       [&](Places& t) {
         install(t, "a", "A");
         install(t, "b", "B");
         write_text(t.root.path / "precious.txt", "précieux");
         write_text(t.desktop / "Autre.desktop", user_entry);
         auto listed = get_appli(t.data, "a")->raccourcis;
         // The extra entries are a file outside both folders, the user's desktop file, b's desktop
         // file, a path going up through "..", and a relative name. Removal must delete only a's
         // own two files.
         for (const auto& extra : {t.root.path / "precious.txt", t.desktop / "Autre.desktop", t.desktop / "B.desktop",
                                   t.desktop / ".." / "precious.txt", fs::path("B.desktop")})
           listed.push_back(extra.string());
         ASSERT_TRUE(mark_installed(t.data, "a", listed, std::nullopt));
         ASSERT_TRUE(remove_shortcuts(t.places(), "a"));
       },
       {{"b", {"D/B.desktop", "M/B.desktop"}}},
       {"H/precious.txt", "D/Autre.desktop"},
       {"D/A.desktop", "M/A.desktop"}},
      {"a tampered list is left alone, and dropped, on reinstall",
       [&](Places& t) {
         install(t, "a", "A");
         install(t, "b", "B");
         write_text(t.root.path / "precious.txt", "précieux");
         write_text(t.desktop / "Autre.desktop", user_entry);
         auto listed = get_appli(t.data, "a")->raccourcis;
         // On reinstall, the same foreign paths stay on disk and are dropped from a's list.
         for (const auto& extra : {t.root.path / "precious.txt", t.desktop / "Autre.desktop", t.desktop / "B.desktop"})
           listed.push_back(extra.string());
         ASSERT_TRUE(mark_installed(t.data, "a", listed, std::nullopt));
         ASSERT_TRUE(create_shortcuts(t.places(), "a"));
       },
       {{"a", {"D/A.desktop", "M/A.desktop"}}, {"b", {"D/B.desktop", "M/B.desktop"}}},
       {"H/precious.txt", "D/Autre.desktop"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Places t;
    // Turns "D/", "M/" and any other prefix into paths under the desktop, the menu's Velmora
    // folder, or the root.
    auto at = [&](const std::string& short_path) {
      const auto rest = short_path.substr(2);
      switch (short_path[0]) {
        case 'D': return (t.desktop / rest).string();
        case 'M': return (t.apps / "Velmora" / rest).string();
        default: return (t.root.path / rest).string();
      }
    };
    row.steps(t);
    // A fatal failure inside the steps leaves the setup incomplete, so this row's checks would
    // only add noise.
    if (::testing::Test::HasFatalFailure()) continue;
    // Every stored record is checked, so a record missing from listed must have no shortcuts.
    for (const auto& [key, record] : load_applis(t.data)) {
      std::vector<std::string> expected;
      if (auto it = row.listed.find(key); it != row.listed.end())
        for (const auto& f : it->second) expected.push_back(at(f));
      EXPECT_EQ(record.raccourcis, expected) << key;
      for (const auto& file : record.raccourcis) {
        const auto name = fs::path(file).filename().string();
        // Each file name must fit max_file_name_bytes and stay valid UTF-8, which a cut inside a
        // multi-byte letter would break.
        EXPECT_LE(name.size(), max_file_name_bytes) << file;
        EXPECT_TRUE(g_utf8_validate(name.c_str(), -1, nullptr)) << file;
        auto e = read_entry(file);
        EXPECT_EQ(e.argv, (std::vector<std::string>{t.launcher.string(), "--appli", key})) << file;
        EXPECT_EQ(e.wm_class, "Velmora.Appli." + key) << file;
        EXPECT_EQ(validate(file), "") << read_text(file);
      }
    }
    for (const auto& f : row.present) EXPECT_TRUE(fs::exists(at(f))) << f;
    for (const auto& f : row.absent) EXPECT_FALSE(fs::exists(at(f))) << f;
    // precious.txt exists only in the tampered-list rows, where its content must be unchanged.
    if (fs::exists(t.root.path / "precious.txt")) {
      EXPECT_EQ(read_text(t.root.path / "precious.txt"), "précieux");
    }
    // Names starting with a dot count as leftovers of an unfinished write.
    for (const auto& e : fs::directory_iterator(t.desktop))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "a temporary file is left: " << e.path();
  }
}

// With no cached icon, the record gets no icone and Icon falls back to default_icon from
// ShortcutPlaces.
TEST(Shortcuts, WithoutACachedIconTheProgramsIconIsShown) {
  Places t;
  ASSERT_TRUE(upsert_appli(t.data, "a", "A", "https://site.example/"));
  ASSERT_TRUE(create_shortcuts(t.places(), "a"));
  auto record = get_appli(t.data, "a");
  EXPECT_FALSE(record->icone);
  EXPECT_EQ(read_entry(record->raccourcis[0]).icon, "cloud.velmora.launcher");
}

TEST(Shortcuts, Failures) {
  {
    Places t;
    EXPECT_EQ(create_shortcuts(t.places(), "x").error(), "appli inconnue");
  }
  {
    Places t;
    ASSERT_TRUE(upsert_appli(t.data, "a", "A", "https://site.example/"));
    auto places = t.places();
    places.launcher = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(create_shortcuts(places, "a").error(), "emplacement du launcher inconnu");
    t.with_desktop = t.with_apps = false;
    // With neither folder available the call fails, and the record stays uninstalled.
    EXPECT_EQ(create_shortcuts(t.places(), "a").error(), "dossiers du bureau et du menu des applications introuvables");
    EXPECT_FALSE(get_appli(t.data, "a")->installee);
  }
  {
    // Only the menu: one shortcut, installed.
    Places t;
    t.with_desktop = false;
    ASSERT_TRUE(upsert_appli(t.data, "a", "A", "https://site.example/"));
    ASSERT_TRUE(create_shortcuts(t.places(), "a"));
    EXPECT_EQ(get_appli(t.data, "a")->raccourcis.size(), 1u);
  }
  {
    // Neither shortcut can be written (each name, with the id or without, is
    // another file's): the second target's error, and nothing recorded.
    Places t;
    for (const auto& dir : {t.desktop, t.apps / "Velmora"})
      for (const char* name : {"A.desktop", "A (a).desktop"}) fs::create_directories(dir / name / "occupé");
    ASSERT_TRUE(upsert_appli(t.data, "a", "A", "https://site.example/"));
    auto made = create_shortcuts(t.places(), "a");
    ASSERT_FALSE(made);
    // The reported path is the menu's " (a)" name, the last name tried there after the plain one.
    EXPECT_TRUE(made.error().starts_with("raccourci impossible : " + (t.apps / "Velmora" / "A (a).desktop").string()))
        << made.error();
    EXPECT_FALSE(get_appli(t.data, "a")->installee);
  }
  {
    // The desktop's shortcut fails, the menu's is written: installed with that one.
    Places t;
    fs::create_directories(t.desktop / "A.desktop" / "occupé");
    fs::create_directories(t.desktop / "A (a).desktop" / "occupé");
    ASSERT_TRUE(upsert_appli(t.data, "a", "A", "https://site.example/"));
    ASSERT_TRUE(create_shortcuts(t.places(), "a"));
    EXPECT_EQ(get_appli(t.data, "a")->raccourcis,
              std::vector<std::string>{(t.apps / "Velmora" / "A.desktop").string()});
  }
}

// The page's texts name the places reported here: a desktop shortcut only
// where one was written, and removal names the folders files left.
TEST(Shortcuts, ReportWhereTheyWereWrittenAndRemovedFrom) {
  // Each row sets up the folders and expects create_shortcuts and then remove_shortcuts to report
  // the same desktop and menu flags.
  struct Row {
    const char* what;
    std::function<void(Places&)> setup;
    ShortcutLocations written;
    ShortcutLocations removed;
  };
  const Row rows[] = {
      {"a desktop folder and the menu", [](Places&) {}, {.desktop = true, .menu = true},
       {.desktop = true, .menu = true}},
      {"a home without a desktop folder", [](Places& t) { t.with_desktop = false; }, {.desktop = false, .menu = true},
       {.desktop = false, .menu = true}},
      {"the desktop's names held by folders",
       [](Places& t) {
         for (const char* name : {"A.desktop", "A (a).desktop"}) fs::create_directories(t.desktop / name / "occupé");
       },
       {.desktop = false, .menu = true}, {.desktop = false, .menu = true}},
      {"no menu folder", [](Places& t) { t.with_apps = false; }, {.desktop = true, .menu = false},
       {.desktop = true, .menu = false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Places t;
    row.setup(t);
    ASSERT_TRUE(upsert_appli(t.data, "a", "A", "https://site.example/"));
    auto made = create_shortcuts(t.places(), "a");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->desktop, row.written.desktop);
    EXPECT_EQ(made->menu, row.written.menu);
    auto removed = remove_shortcuts(t.places(), "a");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->desktop, row.removed.desktop);
    EXPECT_EQ(removed->menu, row.removed.menu);
  }
  // Files already gone, or an unknown id: nothing was removed anywhere.
  Places t;
  ASSERT_TRUE(upsert_appli(t.data, "a", "A", "https://site.example/"));
  auto made = create_shortcuts(t.places(), "a");
  ASSERT_TRUE(made);
  const auto installed = get_appli(t.data, "a");
  for (const auto& f : installed->raccourcis) fs::remove(f);
  // With the listed files already deleted by hand, removal reports no location, just as it does
  // for an unknown id.
  EXPECT_EQ(*remove_shortcuts(t.places(), "a"), ShortcutLocations{});
  EXPECT_EQ(*remove_shortcuts(t.places(), "absent"), ShortcutLocations{});
}

TEST(Shortcuts, ARenamedApplicationLosesItsOldShortcutsAndRemovalDeletesTheListedOnes) {
  Places t;
  ASSERT_TRUE(upsert_appli(t.data, "a", "Ancien", "https://site.example/"));
  ASSERT_TRUE(create_shortcuts(t.places(), "a"));
  const auto old_files = get_appli(t.data, "a")->raccourcis;
  ASSERT_TRUE(upsert_appli(t.data, "a", "Nouveau", "https://site.example/"));
  ASSERT_TRUE(create_shortcuts(t.places(), "a"));
  // Creating again after the rename deletes every file of the old name.
  for (const auto& f : old_files) EXPECT_FALSE(fs::exists(f)) << f;
  const auto files = get_appli(t.data, "a")->raccourcis;
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;

  // A file of the user beside them is never touched.
  std::ofstream(t.desktop / "Autre.desktop") << "[Desktop Entry]\n";
  // Removal deletes the listed files and clears installee and raccourcis, leaving Autre.desktop
  // beside them.
  ASSERT_TRUE(remove_shortcuts(t.places(), "a"));
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(t.desktop / "Autre.desktop"));
  auto record = get_appli(t.data, "a");
  EXPECT_FALSE(record->installee);
  EXPECT_TRUE(record->raccourcis.empty());
  // An id without a record: nothing deleted, the store still readable.
  EXPECT_TRUE(remove_shortcuts(t.places(), "absent"));
  EXPECT_TRUE(get_appli(t.data, "a"));
}

TEST(Shortcuts, IconFileFollowsTheCachedIconAndCleansOnlyItsOwnNames) {
  Places t;
  const std::string url = "https://site.example/";
  Appli app{"app", "App", url, false, {}, std::nullopt};
  // No cached icon, or an ftp URL, gives no icon file.
  EXPECT_FALSE(build_shortcut_icon(t.places(), app)) << "no cached icon";
  EXPECT_FALSE(build_shortcut_icon(t.places(), Appli{"app", "App", "ftp://site.example/", false, {}, {}}));

  t.cache_icon(url, 10);
  auto first = build_shortcut_icon(t.places(), app);
  ASSERT_TRUE(first);
  // The same cached icon yields the same path.
  EXPECT_EQ(build_shortcut_icon(t.places(), app), first) << "same icon, same file";
  const auto folder = t.local / "raccourcis";
  // These names test the cleanup's name match. Another extension, an upper-case PNG, a second
  // hyphenated part and nine digits must all survive; only "app-" followed by ten digits and
  // ".png" matches.
  for (const char* name : {"app.ico", "app-notes.txt", "app-1234567890.PNG", "app-2-0123456789.png",
                           "app-012345678.png", "app-0123456789.png"})
    std::ofstream(folder / name) << "x";

  t.cache_icon(url, 200);
  auto second = build_shortcut_icon(t.places(), app);
  ASSERT_TRUE(second);
  // A different icon gives a new path; the old file and the other ten-digit name of this id are
  // deleted.
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_FALSE(fs::exists(folder / "app-0123456789.png"));
  for (const char* kept :
       {"app.ico", "app-notes.txt", "app-1234567890.PNG", "app-2-0123456789.png", "app-012345678.png"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  const std::string written = read_text(*second);
  auto decoded = decode_png(std::vector<std::uint8_t>(written.begin(), written.end()));
  // The written file decodes as a PNG 128 pixels wide.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 128u);

  // A record whose id is not one the program makes names no file.
  EXPECT_FALSE(build_shortcut_icon(t.places(), Appli{"../x", "X", url, false, {}, {}}));
}

// refresh_shortcuts_if_icon_changed acts only on installed records: b stays uninstalled, while a
// gains the icon and its entry's Icon points at it.
TEST(Shortcuts, RefreshRewritesAnInstalledApplicationsShortcutsWhenItsIconChanged) {
  Places t;
  const std::string url = "https://site.example/";
  ASSERT_TRUE(upsert_appli(t.data, "a", "A", url));
  ASSERT_TRUE(upsert_appli(t.data, "b", "B", url));
  ASSERT_TRUE(create_shortcuts(t.places(), "a"));
  EXPECT_FALSE(get_appli(t.data, "a")->icone);

  t.cache_icon(url, 10);
  refresh_shortcuts_if_icon_changed(t.places(), "b");
  EXPECT_FALSE(get_appli(t.data, "b")->installee) << "not installed: nothing";
  refresh_shortcuts_if_icon_changed(t.places(), "a");
  auto record = get_appli(t.data, "a");
  ASSERT_TRUE(record->icone);
  EXPECT_EQ(read_entry(record->raccourcis[0]).icon, *record->icone);
}

TEST(Shortcuts, TheVersionMarker) {
  Places t;
  fs::create_directories(t.apps);
  // The marker holds the last version seen, here equal to places().version apart from the trailing
  // newline.
  std::ofstream(t.data / "version-vue") << "0.5.0\n";
  refresh_shell_icons_once(t.places());
  // After the first call the file holds exactly "0.5.0", without the newline it was given.
  EXPECT_EQ(read_text(t.data / "version-vue"), "0.5.0");
  // Setting the time an hour back makes any rewrite show as a changed time, whatever the file
  // system's time resolution.
  fs::last_write_time(t.data / "version-vue", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(t.data / "version-vue");
  refresh_shell_icons_once(t.places());
  EXPECT_EQ(fs::last_write_time(t.data / "version-vue"), before) << "the same version: nothing";
}

}  // namespace
}  // namespace velmora
