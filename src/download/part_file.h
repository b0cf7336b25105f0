// The partial file of a download, opened for appending or truncated. Blocking:
// every call runs on the blocking pool.
#pragma once

#include "util/result.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace velmora::download {

class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }

  [[nodiscard]] Status open(const std::filesystem::path& path, bool append);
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
