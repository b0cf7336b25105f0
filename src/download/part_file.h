// The partial file of a download, opened for appending or truncated. Blocking:
// every call runs on the blocking pool.
#pragma once

#include "util/result.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace velmora::download {

// The most one write() hands the page cache. A larger write makes the kernel
// (ext4 with large folios) allocate a large folio for it, and where the free
// memory has been handed back to a hypervisor (free page reporting) those come
// from blocks it must fault back in page by page: a fresh 1 GiB file written
// in 1 MiB pieces took 1.2-2.5 s of kernel time there, in 128 KiB pieces 0.2 s.
inline constexpr std::size_t write_piece = std::size_t(128) << 10;

class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }

  [[nodiscard]] Status open(const std::filesystem::path& path, bool append);
  // All of `data`, in pieces of at most write_piece.
  [[nodiscard]] Status write(std::string_view data);
  // Flushes and closes; the error of either.
  [[nodiscard]] Status finish();
  void close();

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// "<message> : <path>", the file system's own text.
std::string file_error(const std::error_code& ec, const std::filesystem::path& path);

}  // namespace velmora::download
