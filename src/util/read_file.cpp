#include "util/read_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {

namespace {

template <class Buffer>
std::optional<Buffer> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Buffer out;
  // /proc files say size 0: grow as the reads go.
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used < 4096) out.resize(std::max<std::size_t>(out.size() * 2, used + 4096));
    const auto got = ::read(fd, out.data() + used, out.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  return read_whole<std::string>(path);
}

}  // namespace velmora
