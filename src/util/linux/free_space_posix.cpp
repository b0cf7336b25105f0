/*
 * Free bytes come from statvfs: the blocks open to unprivileged writers times the fragment size,
 * or none when the call fails.
 */
#include "util/free_space.h"

#include <sys/statvfs.h>

namespace velmora {

std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace velmora
