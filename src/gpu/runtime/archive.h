// Unpacking of the services' release archives (zip, 7z, compressed tar) with
// libarchive. Blocking: runs on the blocking pool. Nothing is written outside
// the destination: names with "..", absolute names, drive letters and links
// that lead out of it are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::gpu::runtime {

enum class ArchiveFormat { zip, sevenzip, tar };

struct UnpackError {
  std::string text;       // libarchive's, the file system's, or the refusal
  bool bad_data = false;  // the archive itself is at fault: fetching it again is the cure
};
using UnpackResult = std::expected<void, UnpackError>;

// Called on the unpacking thread after each block: bytes of the archive file
// read so far, and its size.
using UnpackObserver = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Writes every entry of `archive` beneath `destination` (created with its
// parents). File modes keep the executable bit; links are recreated when they
// stay inside.
[[nodiscard]] UnpackResult extract_archive(const std::filesystem::path& archive, ArchiveFormat format,
                                           const std::filesystem::path& destination,
                                           const UnpackObserver& observer = {});

// The relative path an entry name stands for, or none when it must be refused
// (empty, absolute, a drive letter, a ".." segment). "." and empty segments
// drop out. `backslash_separates`: "\" is a separator (zip and 7z made on Windows).
[[nodiscard]] std::optional<std::filesystem::path> safe_entry_path(std::string_view name, bool backslash_separates);

// Whether a link at `link` (relative to the destination) with this target
// resolves inside the destination, judged by its text alone.
[[nodiscard]] bool link_stays_inside(const std::filesystem::path& link, std::string_view target);

}  // namespace velmora::gpu::runtime
