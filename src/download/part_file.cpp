/*
 * Writes a download's partial file through stdio and turns each failure into a file_error text
 * naming the path. open() must come first. write() hands data over in pieces of at most
 * write_piece bytes. finish() flushes and closes the file and reports the error of either step,
 * while close(), which the destructor also calls, drops the handle without reporting anything.
 */
#include "download/part_file.h"

#include <cerrno>
#include <system_error>

namespace velmora::download {

std::string file_error(const std::error_code& ec, const std::filesystem::path& path) {
  return ec.message() + " : " + path.string();
}

namespace {
std::string errno_error(int error, const std::filesystem::path& path) {
  return file_error(std::error_code(error, std::generic_category()), path);
}
}  // namespace

Status PartFile::open(const std::filesystem::path& path, bool append) {
  close();
  path_ = path;
  file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (!file_) return fail(errno_error(errno, path));
  // Batches are already large: stdio's own buffer would only add a copy.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  return {};
}

Status PartFile::write(std::string_view data) {
  if (!file_) return fail(errno_error(EBADF, path_));
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, write_piece);
    // errno is cleared first, so a short write that sets no errno is reported as EIO instead of a
    // leftover code.
    errno = 0;
    if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
      const int error = errno ? errno : EIO;
      return fail(errno_error(error, path_));
    }
    data.remove_prefix(piece.size());
  }
  return {};
}

Status PartFile::finish() {
  if (!file_) return {};
  const bool flushed = std::fflush(file_) == 0;
  // Each errno is captured right after its own call, because fclose may overwrite the value fflush
  // left.
  const int flush_error = errno;
  const bool closed = std::fclose(file_) == 0;
  const int close_error = errno;
  file_ = nullptr;
  if (!flushed) return fail(errno_error(flush_error, path_));
  if (!closed) return fail(errno_error(close_error, path_));
  return {};
}

void PartFile::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace velmora::download
