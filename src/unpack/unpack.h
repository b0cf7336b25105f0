// Archive unpacking (zip, 7z, compressed tar, with libarchive) for the local
// services' installations and the launcher's own update packages. Blocking:
// called on the blocking pool only, and it throws nothing.
//
// Nothing is written outside the destination: names with "..", absolute names
// and drive letters are refused, no entry is written through a link, and every
// link must resolve inside the destination once the whole archive is written.
// An entry's path is bounded in length and depth, the entries in number, and
// what they take (their folders included) in bytes; the volume keeps its
// reserves of free space and free inodes.
#pragma once

#include "download/free_space.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::unpack {

enum class ArchiveFormat { zip, sevenzip, tar };

struct UnpackError {
  std::string text;       // libarchive's, the file system's, or the refusal
  bool bad_data = false;  // the archive itself is at fault: fetching it again is the cure
};
using UnpackResult = std::expected<void, UnpackError>;

// Each inode the unpacking makes (an entry, or a folder on an entry's way)
// counts as this (its first block) against the cap and the reserve, so that a
// flood of empty entries or folders is bounded too; a file adds its length.
inline constexpr std::uint64_t entry_cost = 4096;
// Room readings are taken before the first entry and after each this many
// bytes charged, so at most room_check_step / entry_cost inodes in between.
inline constexpr std::uint64_t room_check_step = std::uint64_t(8) << 20;

// An entry's name (and a link's target) is refused beyond these. Real
// packages stay under 260 bytes and 16 levels (Windows' path limit shaped
// the portable builds); 1,024 bytes keep the full path of any entry under
// Linux's PATH_MAX (4,096) whatever the local folder's place, so that every
// tool can name every file, and bound the work one name costs.
inline constexpr std::size_t max_path_bytes = 1024;
inline constexpr std::size_t max_path_depth = 64;
// Entries an archive may hold, of any kind ("./" included): Ollama's Linux
// archive holds a few hundred, the launcher's package a handful.
inline constexpr std::uint64_t default_max_entries = 100'000;
// Inodes the destination's volume keeps free: what the 1 GiB reserve of bytes
// stands for at ext4's default of one inode per 16 KiB.
inline constexpr std::uint64_t inode_reserve = 65'536;

// Free inodes of the volume holding a path, for an unprivileged writer; the
// largest value when the file system has no fixed number (btrfs); none when
// unknown, which counts as no room. Blocking.
using InodeQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
[[nodiscard]] std::optional<std::uint64_t> volume_free_inodes(const std::filesystem::path& path);

struct UnpackLimits {
  // What all entries may take in all; beyond it the archive is refused as bad data.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  // Free bytes the destination's volume keeps; 0: room not checked (bytes
  // nor inodes). Running short stops the unpacking (not the archive's fault).
  std::uint64_t reserve = 0;
  download::FreeSpaceQuery free_space;  // empty: download::volume_free_bytes
  // Entries the archive may hold; beyond it the archive is refused as bad data.
  std::uint64_t max_entries = default_max_entries;
  // With the reserve: the volume keeps inode_reserve inodes free.
  InodeQuery free_inodes;  // empty: volume_free_inodes
};

// Called on the unpacking thread after each block: bytes of the archive file
// read so far, and its size.
using UnpackObserver = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes every entry of `archive` beneath `destination` (created with its
// parents). File modes keep the executable bit; links are recreated when they
// stay inside. On failure the destination may hold part of the entries: the
// callers unpack into a staging folder and remove it. An exception (memory
// running out included) ends it as a failure that is not the archive's.
[[nodiscard]] UnpackResult extract_archive(const std::filesystem::path& archive, ArchiveFormat format,
                                           const std::filesystem::path& destination, const UnpackLimits& limits = {},
                                           const UnpackObserver& observer = {});

// The failure an exception thrown by unpacking work stands for, never the
// archive's fault: "mémoire insuffisante pour décompresser l'archive" for
// std::bad_alloc, the exception's own text otherwise. For the callers' blocking
// work around extract_archive, which ends as a result too.
[[nodiscard]] UnpackError exception_failure(std::exception_ptr error);

// The relative path an entry name stands for, or none when it must be refused
// (empty, absolute, a drive letter, a ".." segment, longer than max_path_bytes
// or deeper than max_path_depth). "." and empty segments drop out.
// `backslash_separates`: "\" is a separator (zip and 7z made on Windows).
[[nodiscard]] std::optional<std::filesystem::path> safe_entry_path(std::string_view name, bool backslash_separates);

// Whether a link at `link` (relative to the destination) with this target
// resolves inside the destination, judged by its text alone (the first,
// cheap refusal; links met on the way are judged on disk at the end). A
// target longer than max_path_bytes, or deeper than max_path_depth, is refused.
[[nodiscard]] bool link_stays_inside(const std::filesystem::path& link, std::string_view target);

}  // namespace velmora::unpack
