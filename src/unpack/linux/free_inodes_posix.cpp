#include "unpack/unpack.h"

#include <sys/statvfs.h>

#include <limits>

namespace velmora::unpack {

std::optional<std::uint64_t> volume_free_inodes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // btrfs and the like make inodes as they go and report none.
  if (st.f_files == 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(st.f_favail);
}

}  // namespace velmora::unpack
