// The installed tree's staging and swap, on a real folder.
#include "update/installed_tree.h"

#include "support/deep_tree.h"
#include "support/files.h"
#include "support/tar_zst.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TarEntry;

// The temporary stream is flushed and closed at the end of the full expression, so the file is
// complete before any later line reads it back.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Each test starts with a live tree in a fresh temporary folder: an executable old program and an
// install marker naming 0.5.0. Refusal cases check this program is untouched; swap cases look for
// it in the previous tree.
class InstalledTreeTest : public ::testing::Test {
 protected:
  // The root must exist before the program and marker are written into it. Mode 0755 makes the old
  // program executable like a real install.
  InstalledTreeTest() {
    fs::create_directories(tree.root);
    write(tree.program(), "ancien programme");
    fs::permissions(tree.program(), fs::perms(0755));
    write(tree.root / install_marker, "velmora-launcher 0.5.0\n");
  }

  // Declared first because members initialise in declaration order, and `tree` and `package` build
  // their paths from `dir.path`.
  testing::TempDir dir;
  InstalledTree tree{dir.path / "lib" / "velmora-launcher"};
  fs::path package = dir.path / "paquet.tar.zst";
  // Both queries report 2^40 for any path, so the free space and inode counts seen by unpacking
  // are ample in every test here.
  FreeSpaceQuery plenty = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
  unpack::InodeQuery inodes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
};

TEST_F(InstalledTreeTest, FoundOnlyWhereTheMarkerIsAndNeverInTheBuildFolder) {
  // The build folder, with the marker that earlier builds left beside the
  // program, and another path to it through a link.
  const fs::path build = dir.path / "build" / "src" / "app";
  fs::create_directories(build);
  write(build / "velmora-launcher", "programme construit");
  write(build / install_marker, "velmora-launcher 0.5.0\n");
  // The link gives a second path to the same build folder. The cases below expect in_build_tree to
  // see through it, whether the link is on the program's side or the build folder's side.
  fs::create_directory_symlink(dir.path / "build", dir.path / "lien");
  const fs::path linked_build = dir.path / "lien" / "src" / "app";

  // Each case pairs the program path and build folder given to both functions with the expected
  // root (nullopt when no tree must be found) and the expected in_build_tree answer. The build
  // folder holds a marker too, yet it must never be reported as an installed tree.
  struct Case {
    const char* name;
    fs::path program;
    fs::path build_dir;
    std::optional<fs::path> root;
    bool in_build = false;
  } cases[] = {
      {"installé", tree.program(), build, tree.root},
      {"installé, dossier de construction absent", tree.program(), dir.path / "absent", tree.root},
      {"installé, sans dossier de construction connu", tree.program(), {}, tree.root},
      {"dossier de construction", build / "velmora-launcher", build, std::nullopt, true},
      {"dossier de construction par un lien", linked_build / "velmora-launcher", build, std::nullopt, true},
      {"lien vers le dossier de construction", build / "velmora-launcher", linked_build, std::nullopt, true},
      {"autre programme", tree.root / "autre-programme", build, std::nullopt},
      {"sans marqueur", dir.path / "build" / "velmora-launcher", build, std::nullopt},
      {"chemin vide", {}, build, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_installed_tree(c.program, c.build_dir);
    // Mapping the result to its optional root lets one comparison catch both "none found" and
    // "found at the wrong root".
    EXPECT_EQ(found ? std::optional<fs::path>(found->root) : std::nullopt, c.root);
    EXPECT_EQ(in_build_tree(c.program, c.build_dir), c.in_build);
  }
  // Staging and previous are siblings of the root in the same parent, named by suffix:
  // lib/velmora-launcher gives lib/velmora-launcher.part and lib/velmora-launcher.old.
  auto found = find_installed_tree(tree.program(), build);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->staging(), dir.path / "lib" / "velmora-launcher.part");
  EXPECT_EQ(found->previous(), dir.path / "lib" / "velmora-launcher.old");
}

// Exercises the normal update path: unpack into staging, swap staging in, then clear what is left
// over.
TEST_F(InstalledTreeTest, UnpacksSwapsAndKeepsThePreviousTree) {
  testing::write_tar_zst(package, {{"./velmora-launcher", "nouveau programme", 0755},
                                   {"velmora-launcher.installed", "velmora-launcher 0.6.0\n"},
                                   {"share/notes.txt", "notes"}});
  // The stray folder must be gone after unpacking, so unpacking clears an old staging folder
  // instead of mixing its contents into the new tree.
  fs::create_directories(tree.staging() / "reste");  // left by an interrupted run
  // "0.6.0" is the version the release record announced. The refused cases below show that
  // unpacking compares it with the version in the package's marker.
  auto unpacked = unpack_to_staging(package, tree, "0.6.0", plenty, inodes);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_FALSE(fs::exists(tree.staging() / "reste"));
  // Unpacking only fills staging; the live program changes only when the swap runs.
  EXPECT_EQ(read_text(tree.program()), "ancien programme");  // nothing changed yet

  // After the swap, the new files are at the root, the old tree sits in previous, and staging no
  // longer exists.
  auto swapped = swap_in_staging(tree);
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(read_text(tree.program()), "nouveau programme");
  EXPECT_EQ(read_text(tree.root / "share/notes.txt"), "notes");
  EXPECT_EQ(read_text(tree.previous() / "velmora-launcher"), "ancien programme");
  EXPECT_FALSE(fs::exists(tree.staging()));

  // Only the previous tree is removed; the new live tree stays.
  remove_leftovers(tree);
  EXPECT_FALSE(fs::exists(tree.previous()));
  EXPECT_EQ(read_text(tree.program()), "nouveau programme");
}

// Leftovers deeper than the usual descriptor limit, from an older build or
// another tool: under that limit the start's clean-up removes them, with what
// earlier runs could only put aside, and so does the next update, which then
// succeeds.
TEST_F(InstalledTreeTest, DeepLeftoversAreClearedAtStartAndByTheNextUpdate) {
  testing::write_tar_zst(package, {{"./velmora-launcher", "nouveau programme", 0755},
                                   {"velmora-launcher.installed", "velmora-launcher 0.6.0\n"}});
  // The lambda returns the first failing step's message, or an empty string once every step has
  // succeeded. It runs under the 1024-descriptor limit named above.
  const auto failure = testing::failure_with_fd_limit(1024, [&]() -> std::string {
    testing::make_deep_tree(tree.staging());
    testing::make_deep_tree(tree.previous());
    // Builds the name of a tree that an earlier run put aside: the path plus ".abandonne-" and a
    // tag. `p` is taken by value, so `+=` leaves the tree's own paths unchanged.
    auto aside = [](fs::path p) { return p += ".abandonne-0123456789ab"; };
    testing::make_deep_tree(aside(tree.staging()));
    testing::make_deep_tree(aside(tree.previous()));
    remove_leftovers(tree);
    if (fs::exists(tree.staging()) || fs::exists(tree.previous())) return "nettoyage incomplet";
    if (fs::exists(aside(tree.staging())) || fs::exists(aside(tree.previous()))) return "arbres mis de côté restés";
    // The deep trees are rebuilt after clean-up, so the update itself must get past deep staging
    // and previous folders before it unpacks and swaps.
    testing::make_deep_tree(tree.staging());
    testing::make_deep_tree(tree.previous());
    if (auto unpacked = unpack_to_staging(package, tree, "0.6.0", plenty, inodes); !unpacked) return unpacked.error();
    if (auto swapped = swap_in_staging(tree); !swapped) return swapped.error();
    return {};
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(read_text(tree.program()), "nouveau programme");
  EXPECT_EQ(read_text(tree.previous() / "velmora-launcher"), "ancien programme");
  EXPECT_FALSE(fs::exists(tree.staging()));
}

TEST_F(InstalledTreeTest, RefusedPackagesLeaveTheTreeAlone) {
  std::string deep;
  // Builds a 20,000-level path of "a/" steps ending in "f". The refusal message quotes the path,
  // so the expected error starts "a/a/".
  for (int level = 0; level < 20'000; ++level) deep += "a/";
  deep += "f";
  // `error_start` is matched as a prefix, so a message may carry extra detail after it.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error_start;
  };
  // In the link-chain case, neither link leaves the root alone, but resolving L through d -> "."
  // turns "d/.." into "./..", the parent of the root.
  const Case cases[] = {
      {"sans marqueur", {{"velmora-launcher", "x", 0755}}, "paquet de mise à jour incomplet"},
      {"sans programme", {{"velmora-launcher.installed", "x"}}, "paquet de mise à jour incomplet"},
      {"programme non exécutable",
       {{"velmora-launcher", "x", 0644}, {"velmora-launcher.installed", "x"}},
       "paquet de mise à jour incomplet"},
      {"chemin qui sort", {{"../evade", "x"}, {"velmora-launcher", "x", 0755}}, "paquet de mise à jour illisible"},
      {"chaîne de liens qui sort",
       {{"velmora-launcher", "x", 0755},
        {"velmora-launcher.installed", "velmora-launcher 0.6.0\n"},
        TarEntry::link("L", "d/.."),
        TarEntry::link("d", ".")},
       "paquet de mise à jour illisible : chemin refusé dans l'archive : L -> d/.."},
      {"chemin de 20 000 dossiers",
       {{"velmora-launcher", "x", 0755}, {deep, "x"}},
       "paquet de mise à jour illisible : chemin refusé dans l'archive : a/a/"},
      {"lien dur vers un dossier",
       {{"velmora-launcher", "x", 0755}, {"d/f", "x"}, TarEntry::hard("h", "d")},
       "paquet de mise à jour illisible : chemin refusé dans l'archive : h"},
      // Signed, but an older release offered under the record's newer version.
      {"version plus ancienne",
       {{"velmora-launcher", "x", 0755}, {"velmora-launcher.installed", "velmora-launcher 0.5.1\n"}},
       "paquet de mise à jour refusé : il contient la version 0.5.1 et non la version 0.6.0 annoncée"},
      {"marqueur sans version",
       {{"velmora-launcher", "x", 0755}, {"velmora-launcher.installed", "installé\n"}},
       "paquet de mise à jour refusé : « velmora-launcher.installed » ne dit pas sa version"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same package file before unpacking.
    testing::write_tar_zst(package, c.entries);
    auto unpacked = unpack_to_staging(package, tree, "0.6.0", plenty, inodes);
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_TRUE(unpacked.error().starts_with(c.error_start)) << c.name << ": " << unpacked.error();
    // After a refusal no staging is left behind. The "../evade" entry, resolved from
    // lib/velmora-launcher, would land at lib/evade, which must not exist.
    EXPECT_FALSE(fs::exists(tree.staging())) << c.name;
    EXPECT_FALSE(fs::exists(dir.path / "lib" / "evade")) << c.name;
    EXPECT_EQ(read_text(tree.program()), "ancien programme") << c.name;
  }
  // A file that is not an archive at all is refused the same way, and the live program stays as it
  // was.
  write(package, "pas une archive");
  EXPECT_FALSE(unpack_to_staging(package, tree, "0.6.0", plenty, inodes));
  EXPECT_EQ(read_text(tree.program()), "ancien programme");
}

TEST(InstallMarker, NamesTheVersion) {
  testing::TempDir dir;
  // A marker must hold the program name, one space and exactly one version token. A trailing "\n"
  // or "\r\n" is dropped and prerelease and build suffixes are kept. An empty or extra token,
  // another name or an empty file gives no version.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"velmora-launcher 0.6.0\n", "0.6.0"},
      {"velmora-launcher 1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"velmora-launcher 0.6.0\r\n", "0.6.0"},
      {"velmora-launcher \n", std::nullopt},
      {"velmora-launcher 0.6.0 0.7.0\n", std::nullopt},
      {"autre 0.6.0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    write(dir.path / "m", text);
    EXPECT_EQ(marker_version(dir.path / "m"), version) << text;
  }
  // A missing marker gives no version rather than an error.
  EXPECT_EQ(marker_version(dir.path / "absent"), std::nullopt);
}

TEST_F(InstalledTreeTest, AFailedSwapPutsTheTreeBack) {
  // No staging folder: the second rename fails.
  auto swapped = swap_in_staging(tree);
  ASSERT_FALSE(swapped);
  // The old program is back and no previous folder is left, so the failed swap undid its first
  // move.
  EXPECT_EQ(read_text(tree.program()), "ancien programme");
  EXPECT_FALSE(fs::exists(tree.previous()));
}

}  // namespace
}  // namespace velmora::update
