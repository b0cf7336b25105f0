// The unpacker on arbitrary bytes, read as a tar (with any of its filters), a
// zip or a 7z by the first byte: it ends with a result (a refusal carries a
// text), writes nothing outside its destination and stays within its caps.
#include "unpack/unpack.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using namespace velmora::unpack;

namespace {

constexpr std::uint64_t cap = 8u << 20;

// A folder of this process, removed at its end: the input, the destination
// and a file beside it that no entry may reach.
struct WorkFolder {
  WorkFolder() : path(fs::temp_directory_path() / ("velmora-unpack-fuzz-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
    std::ofstream(path / "beside") << "beside";
  }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& work() {
  static const WorkFolder folder;
  return folder.path;
}

std::uint64_t taken(const fs::path& dir, std::uint64_t& inodes) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++inodes;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) bytes += it->file_size(ec);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path input = work() / "in";
  const fs::path dest = work() / "dest";
  std::ofstream(input, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                                  static_cast<std::streamsize>(size - 1));
  static constexpr ArchiveFormat formats[] = {ArchiveFormat::tar, ArchiveFormat::zip, ArchiveFormat::sevenzip};
  UnpackLimits limits;
  limits.max_bytes = cap;
  limits.max_entries = 1000;
  auto done = extract_archive(input, formats[data[0] % 3], dest, limits);
  if (!done && done.error().text.empty()) std::abort();

  std::uint64_t inodes = 0;
  if (taken(dest, inodes) > cap || inodes > limits.max_entries * (max_path_depth + 1)) std::abort();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work(), ec))
    if (const auto name = entry.path().filename(); name != "in" && name != "dest" && name != "beside") std::abort();
  if (fs::hard_link_count(work() / "beside", ec) != 1 || fs::file_size(work() / "beside", ec) != 6) std::abort();
  fs::remove_all(dest, ec);
  return 0;
}
