// Archive unpacking (zip, 7z, compressed tar, with libarchive) for the local
// services' installations and the launcher's own update packages. Blocking:
// called on the blocking pool only. Nothing is written outside
// the destination: names with "..", absolute names and drive letters are
// refused, no entry is written through a link, and every link must resolve
// inside the destination once the whole archive is written. What the entries
// take is capped, and the volume keeps its reserve of free space.
#pragma once

#include "download/free_space.h"

#include <cstdint>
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

// Each entry counts its length plus this (its inode and first block), so
// that a flood of empty entries is bounded too.
inline constexpr std::uint64_t entry_cost = 4096;
// Free-space readings are taken before the first entry and after each this many bytes.
inline constexpr std::uint64_t room_check_step = std::uint64_t(8) << 20;

struct UnpackLimits {
  // What all entries may take in all; beyond it the archive is refused as bad data.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  // Free bytes the destination's volume keeps; 0: not checked. Running
  // short stops the unpacking (not the archive's fault).
  std::uint64_t reserve = 0;
  download::FreeSpaceQuery free_space;  // empty: download::volume_free_bytes
};

// Called on the unpacking thread after each block: bytes of the archive file
// read so far, and its size.
using UnpackObserver = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes every entry of `archive` beneath `destination` (created with its
// parents). File modes keep the executable bit; links are recreated when they
// stay inside. On failure the destination may hold part of the entries: the
// callers unpack into a staging folder and remove it.
[[nodiscard]] UnpackResult extract_archive(const std::filesystem::path& archive, ArchiveFormat format,
                                           const std::filesystem::path& destination, const UnpackLimits& limits = {},
                                           const UnpackObserver& observer = {});

// The relative path an entry name stands for, or none when it must be refused
// (empty, absolute, a drive letter, a ".." segment). "." and empty segments
// drop out. `backslash_separates`: "\" is a separator (zip and 7z made on Windows).
[[nodiscard]] std::optional<std::filesystem::path> safe_entry_path(std::string_view name, bool backslash_separates);

// Whether a link at `link` (relative to the destination) with this target
// resolves inside the destination, judged by its text alone (the first,
// cheap refusal; links met on the way are judged on disk at the end).
[[nodiscard]] bool link_stays_inside(const std::filesystem::path& link, std::string_view target);

}  // namespace velmora::unpack
