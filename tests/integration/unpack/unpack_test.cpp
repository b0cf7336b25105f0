// Unpacking real archives made at test time: every format the services use,
// and the refusals that keep an archive's entries inside the destination.
#include "unpack/unpack.h"
#include "support/fixture_archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <tuple>
#include <fstream>
#include <unistd.h>

namespace velmora::unpack {
namespace {

namespace fs = std::filesystem;
using testing::FixtureEntry;
using testing::make_archive;
using testing::make_zip_by_hand;
using testing::read_text;

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919) % 251);
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root =
        fs::temp_directory_path() / (std::string("velmora-archive-") + info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    dest = root / "dest";
  }
  ~ArchiveTest() override { fs::remove_all(root); }
  fs::path root;
  fs::path dest;
};

TEST(SafeEntryPath, RefusesWhatLeavesTheDestination) {
  const std::vector<std::tuple<std::string, bool, std::optional<std::string>>> cases = {
      {"a/b.txt", false, "a/b.txt"},
      {"./a//b/./c", false, "a/b/c"},
      {"a\\b\\c.exe", true, "a/b/c.exe"},
      {"a\\b", false, "a\\b"},  // a tar's backslash is part of the name
      {"", false, std::nullopt},
      {"../x", false, std::nullopt},
      {"a/../../x", false, std::nullopt},
      {"a\\..\\x", true, std::nullopt},
      {"/etc/passwd", false, std::nullopt},
      {"\\\\server\\share", true, std::nullopt},
      {"C:/Windows/x", true, std::nullopt},
      {"c:x", false, std::nullopt},
      {"./", false, ""},
      // The bounds: as long and as deep as allowed, then one more.
      {"d/" + std::string(max_path_bytes - 2, 'x'), false, "d/" + std::string(max_path_bytes - 2, 'x')},
      {"d/" + std::string(max_path_bytes - 1, 'x'), false, std::nullopt},
      {repeated("a/", max_path_depth - 1) + "f", false, repeated("a/", max_path_depth - 1) + "f"},
      {repeated("a/", max_path_depth) + "f", false, std::nullopt},
      {repeated("a\\", max_path_depth) + "f", true, std::nullopt},
      {repeated("./", 600) + "f", false, std::nullopt},
  };
  for (const auto& [name, backslash, expected] : cases) {
    auto got = safe_entry_path(name, backslash);
    EXPECT_EQ(got ? std::optional(got->generic_string()) : std::nullopt, expected) << name;
  }
  EXPECT_TRUE(link_stays_inside("lib/a.so.1", "a.so"));
  EXPECT_TRUE(link_stays_inside("lib/ollama/a.so", "../b.so"));
  EXPECT_FALSE(link_stays_inside("lib/a.so", "../../b.so"));
  EXPECT_FALSE(link_stays_inside("a", "/etc/passwd"));
  EXPECT_FALSE(link_stays_inside("a", "C:\\x"));
  EXPECT_FALSE(link_stays_inside("a", ""));
  EXPECT_TRUE(link_stays_inside("a", repeated("b/", max_path_depth - 1) + "c"));
  EXPECT_FALSE(link_stays_inside("a", repeated("b/", max_path_depth) + "c"));
  EXPECT_FALSE(link_stays_inside("a", std::string(max_path_bytes + 1, 'b')));
}

struct FormatCase {
  std::string name;
  std::string format;
  std::string filter;
  std::string options;
};

TEST_F(ArchiveTest, EveryFormatUnpacksWithModesKept) {
  const std::vector<FormatCase> cases = {
      {"zip stored", "zip", "", "zip:compression=store"},
      {"zip deflate", "zip", "", "zip:compression=deflate"},
      {"7z LZMA", "7zip", "", "7zip:compression=lzma1"},
      {"7z LZMA2 (solid)", "7zip", "", "7zip:compression=lzma2"},
      {"7z deflate", "7zip", "", "7zip:compression=deflate"},
      {"7z bzip2", "7zip", "", "7zip:compression=bzip2"},
      {"7z PPMd", "7zip", "", "7zip:compression=ppmd"},
      {"7z stored", "7zip", "", "7zip:compression=store"},
      {"tar.gz", "pax", "gzip", ""},
      {"tar.zst", "pax", "zstd", ""},
      {"tar.xz", "pax", "xz", ""},
  };
  const std::string big = pattern(3u << 20);  // several read blocks
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    const fs::path archive = root / "fixture";
    make_archive(archive, c.format, c.filter,
                 {FixtureEntry::dir("top/"),
                  {"top/readme.txt", "bonjour"},
                  {"top/bin/tool", "#!/bin/sh\n", 0755},
                  {"top/data/big.bin", big},
                  {"top/empty", ""}},
                 c.options);
    std::vector<std::uint64_t> seen;
    auto done = extract_archive(archive,
                                c.format == "zip"    ? ArchiveFormat::zip
                                : c.format == "7zip" ? ArchiveFormat::sevenzip
                                                     : ArchiveFormat::tar,
                                dest, {}, [&](std::uint64_t d, std::uint64_t total) {
                                  EXPECT_EQ(total, fs::file_size(archive));
                                  seen.push_back(d);
                                });
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_text(dest / "top/readme.txt"), "bonjour");
    EXPECT_EQ(read_text(dest / "top/data/big.bin"), big);
    EXPECT_TRUE(fs::exists(dest / "top/empty"));
    EXPECT_NE(fs::status(dest / "top/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(dest / "top/readme.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), fs::file_size(archive));
  }
}

TEST_F(ArchiveTest, BackslashesInZipNamesAreFolders) {
  const fs::path archive = root / "w.zip";
  make_archive(archive, "zip", "", {{"ollama.exe", "MZ"}, {"lib\\ollama\\ggml.dll", "dll"}});
  ASSERT_TRUE(extract_archive(archive, ArchiveFormat::zip, dest));
  EXPECT_EQ(read_text(dest / "lib/ollama/ggml.dll"), "dll");
  EXPECT_EQ(read_text(dest / "ollama.exe"), "MZ");
}

TEST_F(ArchiveTest, ZipEntriesCompressedWithLzmaXzAndZstd) {
  const fs::path archive = root / "methods.zip";
  const std::string big = pattern(300'000);
  make_zip_by_hand(archive, {{"lzma.bin", testing::ZipMethod::lzma, big},
                             {"xz.bin", testing::ZipMethod::xz, big},
                             {"dir\\zstd.bin", testing::ZipMethod::zstd, big}});
  auto done = extract_archive(archive, ArchiveFormat::zip, dest);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_text(dest / "lzma.bin"), big);
  EXPECT_EQ(read_text(dest / "xz.bin"), big);
  EXPECT_EQ(read_text(dest / "dir/zstd.bin"), big);
}

struct Refusal {
  std::string name;
  std::string format;
  std::vector<FixtureEntry> entries;
};

TEST_F(ArchiveTest, LinksInsideAreKept) {
  const fs::path archive = root / "l.tar.zst";
  make_archive(archive, "pax", "zstd",
               {{"lib/ollama/libggml.so", "elf"},
                FixtureEntry::link("lib/ollama/libggml.so.1", "libggml.so"),
                FixtureEntry::link("lib/current", "ollama"),
                // Through a link and back up, still inside.
                FixtureEntry::link("lib/top", "current/.."),
                FixtureEntry::hard("lib/ollama/copy.so", "lib/ollama/libggml.so"),
                FixtureEntry::link("dangling", "lib/absent")});
  auto done = extract_archive(archive, ArchiveFormat::tar, dest);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(fs::read_symlink(dest / "lib/ollama/libggml.so.1"), "libggml.so");
  EXPECT_EQ(read_text(dest / "lib/current/libggml.so.1"), "elf");
  EXPECT_EQ(read_text(dest / "lib/top/ollama/libggml.so"), "elf");
  EXPECT_EQ(fs::hard_link_count(dest / "lib/ollama/copy.so"), 2u);
  EXPECT_EQ(fs::read_symlink(dest / "dangling"), "lib/absent");
}

// Links whose text stays inside but whose chain, once later entries exist,
// leads out of the destination; and a hard link taken through such a chain.
TEST_F(ArchiveTest, LinkChainsLeadingOutAreRefused) {
  std::ofstream(root / "secret.txt") << "hors de l'archive";
  const std::vector<Refusal> cases = {
      {"one level, tar", "pax", {FixtureEntry::link("L", "d/.."), FixtureEntry::link("d", ".")}},
      {"one level, zip", "zip", {FixtureEntry::link("L", "d/.."), FixtureEntry::link("d", ".")}},
      {"one level, the link first made", "pax", {FixtureEntry::link("d", "."), FixtureEntry::link("L", "d/..")}},
      {"two levels, tar",
       "pax",
       {FixtureEntry::link("L", "d/d2/../.."), FixtureEntry::link("d", "."), FixtureEntry::link("d2", ".")}},
      {"two levels, zip",
       "zip",
       {FixtureEntry::link("L", "d/d2/../.."), FixtureEntry::link("d", "."), FixtureEntry::link("d2", ".")}},
      {"deep inside, zip",
       "zip",
       {FixtureEntry::dir("a/b/"), FixtureEntry::link("a/b/L", "../x/../.."), FixtureEntry::link("a/x", "..")}},
      {"hard link through the chain",
       "pax",
       {FixtureEntry::link("L", "d/.."), FixtureEntry::link("d", "."), FixtureEntry::hard("stolen", "L/secret.txt")}},
      // At the deepest level allowed: "up" climbs back to the root, so "x"
      // (inside by its text) leaves through the root's parent.
      {"at the deepest level",
       "pax",
       {FixtureEntry::dir(repeated("p/", max_path_depth - 1)),
        FixtureEntry::link(repeated("p/", max_path_depth - 2) + "up", repeated("../", max_path_depth - 2)),
        FixtureEntry::link(repeated("p/", max_path_depth - 2) + "x", "up/..")}},
      {"hard link through a link inside",
       "pax",
       {{"sub/f", "f"}, FixtureEntry::link("s", "sub"), FixtureEntry::hard("copy", "s/f")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    const fs::path archive = root / "chain";
    make_archive(archive, c.format, "", c.entries);
    auto done = extract_archive(archive, c.format == "zip" ? ArchiveFormat::zip : ArchiveFormat::tar, dest);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().bad_data);
    EXPECT_TRUE(done.error().text.starts_with("chemin refusé dans l'archive : ")) << done.error().text;
    EXPECT_FALSE(fs::exists(dest / "stolen"));
    EXPECT_FALSE(fs::exists(dest / "copy"));
    EXPECT_EQ(fs::hard_link_count(root / "secret.txt"), 1u);
    EXPECT_EQ(read_text(root / "secret.txt"), "hors de l'archive");
  }
}

// Bytes the files below `dir` hold.
std::uint64_t bytes_below(const fs::path& dir) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) sum += it->file_size();
  return sum;
}

TEST_F(ArchiveTest, WhatTheEntriesTakeIsCapped) {
  constexpr std::uint64_t mib = 1u << 20;
  std::vector<FixtureEntry> flood;
  for (int i = 0; i < 600; ++i) flood.emplace_back("f" + std::to_string(i), "x");
  struct Case {
    std::string name;
    std::string format;
    std::vector<FixtureEntry> entries;
    bool refused;
  };
  const std::vector<Case> cases = {
      // A few hundred bytes of zstd that expand to 3 MiB of zeros.
      {"tar.zst bomb", "pax", {{"bin/ollama", "ELF", 0755}, {"lib/zeros", std::string(3 * mib, '\0')}}, true},
      {"zip bomb", "zip", {{"zeros", std::string(3 * mib, '\0')}}, true},
      {"600 tiny entries", "pax", flood, true},
      {"within the cap", "pax", {{"bin/ollama", "ELF", 0755}, {"lib/zeros", std::string(mib, '\0')}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    const fs::path archive = root / "bomb";
    make_archive(archive, c.format, c.format == "zip" ? "" : "zstd", c.entries);
    UnpackLimits limits;
    limits.max_bytes = 2 * mib;
    auto done = extract_archive(archive, c.format == "zip" ? ArchiveFormat::zip : ArchiveFormat::tar, dest, limits);
    if (!c.refused) {
      EXPECT_TRUE(done) << done.error().text;
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().bad_data);
    EXPECT_EQ(done.error().text, "archive refusée : plus de 2 Mio une fois décompressée");
    EXPECT_LE(bytes_below(dest), 2 * mib);
  }
}

TEST_F(ArchiveTest, TheVolumeKeepsItsReserve) {
  constexpr std::uint64_t mib = 1u << 20;
  const fs::path archive = root / "big.tar.zst";
  make_archive(archive, "pax", "zstd", {{"a", std::string(20 * mib, '\0')}, {"b", std::string(20 * mib, '\0')}});
  // A volume of 30 MiB that our own writes fill.
  UnpackLimits limits;
  limits.reserve = mib;
  std::atomic<int> readings{0};
  limits.free_space = [&](const fs::path& at) -> std::optional<std::uint64_t> {
    EXPECT_EQ(at, dest);
    ++readings;
    return 30 * mib - std::min<std::uint64_t>(bytes_below(dest), 30 * mib);
  };
  limits.free_inodes = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
  auto done = extract_archive(archive, ArchiveFormat::tar, dest, limits);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().bad_data);
  EXPECT_TRUE(done.error().text.starts_with("espace disque insuffisant pour décompresser : ")) << done.error().text;
  EXPECT_GE(30 * mib - bytes_below(dest), mib);  // never into the reserve
  EXPECT_GE(bytes_below(dest), 16 * mib);        // read once per 8 MiB, not stopped at the first
  EXPECT_LE(readings.load(), 5);

  // Short from the start, or unknown: nothing is written.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> short_cases = {
      {mib + mib / 2,
       "espace disque insuffisant pour décompresser : il manque 7,5 Mio (1,5 Mio libres, 1 Mio à garder libres)"},
      {std::nullopt, "espace disque insuffisant pour décompresser : espace libre inconnu"},
  };
  for (const auto& [free, text] : short_cases) {
    fs::remove_all(dest);
    limits.free_space = [free](const fs::path&) { return free; };
    auto refused = extract_archive(archive, ArchiveFormat::tar, dest, limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, text);
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

TEST_F(ArchiveTest, EscapingEntriesAreRefused) {
  const std::vector<Refusal> cases = {
      {"zip slip", "zip", {{"ok.txt", "ok"}, {"../evil", "x"}}},
      {"zip slip with backslashes", "zip", {{"a\\..\\..\\evil", "x"}}},
      {"drive letter", "zip", {{"C:\\evil", "x"}}},
      {"absolute name", "pax", {{"/tmp/evil", "x"}}},
      {"link out of the destination", "pax", {FixtureEntry::link("escape", "../outside")}},
      {"absolute link", "pax", {FixtureEntry::link("etc", "/etc")}},
      {"link climbing back through a link",
       "pax",
       {FixtureEntry::link("here", "."), FixtureEntry::link("up", "here/..")}},
      {"file written through a link", "pax", {FixtureEntry::dir("sub/"), FixtureEntry::link("d", "sub"), {"d/x", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    const fs::path archive = root / "bad";
    make_archive(archive, c.format, "", c.entries);
    auto done = extract_archive(archive, c.format == "zip" ? ArchiveFormat::zip : ArchiveFormat::tar, dest);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().bad_data);
    EXPECT_TRUE(done.error().text.starts_with("chemin refusé dans l'archive : ")) << done.error().text;
    EXPECT_FALSE(fs::exists(root / "evil"));
    EXPECT_FALSE(fs::exists(root / "outside"));
    EXPECT_FALSE(fs::exists(dest / "sub/x"));
  }
}

TEST_F(ArchiveTest, CorruptDataIsTheArchivesFaultAMissingFileIsNot) {
  const fs::path archive = root / "corrupt.7z";
  std::ofstream(archive, std::ios::binary) << "7z\xBC\xAF\x27\x1C" << pattern(4096);
  auto corrupt = extract_archive(archive, ArchiveFormat::sevenzip, dest);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().bad_data);
  EXPECT_FALSE(corrupt.error().text.empty());

  auto missing = extract_archive(root / "absent.zip", ArchiveFormat::zip, dest);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().bad_data);
}

// Inodes below `dir`, `dir` itself excluded.
std::uint64_t inodes_below(const fs::path& dir) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++sum;
  return sum;
}

ArchiveFormat format_of(const std::string& writer) {
  return writer == "zip" ? ArchiveFormat::zip : writer == "7zip" ? ArchiveFormat::sevenzip : ArchiveFormat::tar;
}

// One entry 20,000 folders deep (a 40 KB name in an archive of a few hundred
// bytes): refused from its name alone, before a folder is made, so what it
// costs does not grow with its depth.
TEST_F(ArchiveTest, DeepPathsAreRefusedBeforeAnythingIsMade) {
  const std::string deep = repeated("a/", 20'000) + "f";
  struct Case {
    std::string name, format;
    std::vector<FixtureEntry> entries;
    bool shown_cut;  // the refusal shows a long name's start
  };
  const std::vector<Case> cases = {
      {"tar", "pax", {{deep, "x"}}, true},
      {"zip", "zip", {{deep, "x"}}, true},
      {"zip, backslashes", "zip", {{repeated("a\\", 20'000) + "f", "x"}}, true},
      {"link target", "pax", {{"ok", "ok"}, FixtureEntry::link("l", repeated("a/", 20'000))}, true},
      {"hard link source", "pax", {{"ok", "ok"}, FixtureEntry::hard("h", deep)}, false},
  };
  for (const auto& [name, format, entries, shown_cut] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dest);
    const fs::path archive = root / "deep";
    make_archive(archive, format, format == "zip" ? "" : "zstd", entries);
    ASSERT_LT(fs::file_size(archive), 256u * 1024);
    auto done = extract_archive(archive, format_of(format), dest);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().bad_data);
    EXPECT_TRUE(done.error().text.starts_with("chemin refusé dans l'archive : ")) << done.error().text.substr(0, 80);
    // Shown by its start only.
    EXPECT_LT(done.error().text.size(), 300u);
    EXPECT_EQ(done.error().text.ends_with("…"), shown_cut);
    // Nothing made on the deep entry's way.
    EXPECT_FALSE(fs::exists(dest / "a"));
  }
}

// Each entry under a fresh chain of folders it does not name: the folders are
// charged as they are made, a block each, against the cap, the reserve of
// bytes and the reserve of inodes, whichever comes first.
TEST_F(ArchiveTest, ImplicitFoldersAreChargedToTheCapAndTheReserves) {
  constexpr std::uint64_t mib = 1u << 20;
  std::vector<FixtureEntry> bomb;
  for (int i = 0; i < 300; ++i)
    bomb.emplace_back(std::to_string(i) + "/" + repeated("d/", max_path_depth - 2) + "f", "");
  const fs::path archive = root / "bomb.tar.zst";
  make_archive(archive, "pax", "zstd", bomb);

  struct Case {
    std::string name;
    std::uint64_t cap;
    // The volume as the unpacking reads it, given what it made so far.
    std::function<std::optional<std::uint64_t>(std::uint64_t inodes)> free_bytes, free_inodes;
    std::string text_start;
    bool bad_data;
    std::uint64_t most_made;  // inodes: what the cap or the reserve leaves
  };
  const auto plenty = [](std::uint64_t) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); };
  const std::vector<Case> cases = {
      {"the cap", mib, plenty, plenty, "archive refusée : plus de 1 Mio une fois décompressée", true,
       mib / entry_cost},
      // 12 MiB of which 1 MiB is the reserve; each inode takes a block.
      {"the reserve of bytes",
       std::uint64_t(1) << 40,
       [](std::uint64_t inodes) { return std::optional<std::uint64_t>(12 * mib - inodes * entry_cost); },
       plenty,
       "espace disque insuffisant pour décompresser : il manque ",
       false,
       11 * mib / entry_cost},
      {"the reserve of inodes",
       std::uint64_t(1) << 40,
       plenty,
       [](std::uint64_t inodes) { return std::optional<std::uint64_t>(inode_reserve + 2500 - inodes); },
       "espace disque insuffisant pour décompresser : ce volume ne peut plus créer que ",
       false,
       2500},
      {"inodes unknown",
       std::uint64_t(1) << 40,
       plenty,
       [](std::uint64_t) { return std::optional<std::uint64_t>(); },
       "espace disque insuffisant pour décompresser : nombre de fichiers possibles inconnu",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    UnpackLimits limits;
    limits.max_bytes = c.cap;
    limits.reserve = mib;
    limits.free_space = [&](const fs::path&) { return c.free_bytes(inodes_below(dest)); };
    limits.free_inodes = [&](const fs::path&) { return c.free_inodes(inodes_below(dest)); };
    auto done = extract_archive(archive, ArchiveFormat::tar, dest, limits);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text.starts_with(c.text_start)) << done.error().text;
    EXPECT_EQ(done.error().bad_data, c.bad_data);
    EXPECT_LE(inodes_below(dest), c.most_made);
  }
}

// Entries that write nothing still cost reading each: their number is capped,
// whatever they are.
TEST_F(ArchiveTest, TheNumberOfEntriesIsCapped) {
  std::vector<FixtureEntry> dots(101, FixtureEntry::dir("./"));
  std::vector<FixtureEntry> empty_files;
  for (int i = 0; i < 101; ++i) empty_files.emplace_back("f" + std::to_string(i));
  std::vector<FixtureEntry> hundred(empty_files.begin(), empty_files.begin() + 100);
  const std::vector<std::tuple<std::string, std::string, std::vector<FixtureEntry>, bool>> cases = {
      {"a flood of ./", "pax", dots, true},
      {"many empty files", "pax", empty_files, true},
      {"many empty files, zip", "zip", empty_files, true},
      {"as many as allowed", "pax", hundred, false},
  };
  for (const auto& [name, format, entries, refused] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dest);
    const fs::path archive = root / "many";
    make_archive(archive, format, "", entries);
    UnpackLimits limits;
    limits.max_entries = 100;
    auto done = extract_archive(archive, format_of(format), dest, limits);
    if (!refused) {
      EXPECT_TRUE(done) << done.error().text;
      EXPECT_EQ(inodes_below(dest), 100u);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().bad_data);
    EXPECT_EQ(done.error().text, "archive refusée : plus de 100 entrées");
    EXPECT_LE(inodes_below(dest), 100u);
  }
}

// A hard link can only give a file another name: one to a folder, or to
// nothing, is the archive's fault, not the disk's.
TEST_F(ArchiveTest, HardLinksToFoldersOrToNothingAreBadData) {
  const std::vector<std::pair<std::string, std::vector<FixtureEntry>>> cases = {
      {"to a folder", {FixtureEntry::dir("d/"), {"d/f", "x"}, FixtureEntry::hard("h", "d")}},
      {"to an implicit folder", {{"d/f", "x"}, FixtureEntry::hard("h", "d")}},
      {"to nothing", {{"f", "x"}, FixtureEntry::hard("h", "absent")}},
      {"through nothing", {{"f", "x"}, FixtureEntry::hard("h", "absent/f")}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dest);
    const fs::path archive = root / "hard";
    make_archive(archive, "pax", "", entries);
    auto done = extract_archive(archive, ArchiveFormat::tar, dest);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().bad_data);
    EXPECT_EQ(done.error().text, "chemin refusé dans l'archive : h");
  }
}

// An exception on the unpacking thread ends the unpacking as its failure.
TEST_F(ArchiveTest, AnExceptionEndsTheUnpackingAsAFailure) {
  const fs::path archive = root / "a.tar.zst";
  make_archive(archive, "pax", "zstd", {{"a", "x"}});
  auto done = extract_archive(archive, ArchiveFormat::tar, dest, {},
                              [](std::uint64_t, std::uint64_t) { throw std::bad_alloc(); });
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().bad_data);
  EXPECT_EQ(done.error().text, "mémoire insuffisante pour décompresser l'archive");
}

}  // namespace
}  // namespace velmora::unpack
