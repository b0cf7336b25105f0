#include "unpack/tree_writer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora::unpack {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t no_links = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr std::uint64_t links_beneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// glibc 2.36 has no wrapper.
int open_beneath(int dir, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

UnpackError no_openat2() {
  return UnpackError{"décompression impossible : ce noyau n'a pas openat2 (Linux 5.6 ou plus récent requis)", false};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The folder holding `relative`, walked one name at a time from `root` with no
// link followed; missing folders are made when `create`.
std::expected<Fd, UnpackError> open_parent(int root, const fs::path& root_path, const fs::path& relative,
                                           std::string_view name, bool create) {
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return std::unexpected(file_failure(errno, root_path));
  fs::path at = root_path;
  for (const auto& part : relative.parent_path()) {
    at /= part;
    if (create && ::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(file_failure(errno, at));
    Fd next(open_beneath(dir.get(), part.c_str(), O_PATH | O_DIRECTORY, no_links));
    if (next.get() < 0) {
      if (errno == ENOSYS) return std::unexpected(no_openat2());
      // A link on the way (ELOOP under RESOLVE_NO_SYMLINKS) is never passed through.
      if (errno == ELOOP || errno == EXDEV) return std::unexpected(refused_entry(name));
      return std::unexpected(file_failure(errno, at));
    }
    dir = std::move(next);
  }
  return dir;
}

// Makes room for a new file or link at `leaf`: a file or link there is removed,
// a folder stays (and the creation then fails with the system's text).
Done clear_place(int dir, const fs::path& leaf, const fs::path& path) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(file_failure(errno, path));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlinkat(dir, leaf.c_str(), 0) != 0) return std::unexpected(file_failure(errno, path));
  return {};
}

}  // namespace

TreeFile::TreeFile(TreeFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TreeFile& TreeFile::operator=(TreeFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

TreeFile::~TreeFile() {
  if (fd_ >= 0) ::close(fd_);
}

Done TreeFile::write_at(const void* data, std::size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const auto n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(file_failure(n < 0 ? errno : EIO, path_));
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Done TreeFile::finish(std::uint64_t length, bool executable) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(file_failure(errno, path_));
  if (static_cast<std::uint64_t>(st.st_size) < length && ::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    return std::unexpected(file_failure(errno, path_));
  if (::fchmod(fd_, executable ? 0755 : 0644) != 0) return std::unexpected(file_failure(errno, path_));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(file_failure(errno, path_));
  return {};
}

std::expected<TreeWriter, UnpackError> TreeWriter::open(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(file_failure(ec.value(), root));
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_failure(errno, root));
  return TreeWriter(fd, root);
}

TreeWriter::TreeWriter(TreeWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), root_(std::move(other.root_)) {}

TreeWriter::~TreeWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Done TreeWriter::make_directory(const fs::path& relative, std::string_view name) {
  auto dir = open_parent(fd_, root_, relative, name, true);
  if (!dir) return std::unexpected(dir.error());
  const fs::path leaf = relative.filename();
  if (::mkdirat(dir->get(), leaf.c_str(), 0755) == 0) return {};
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return std::unexpected(refused_entry(name));
  }
  return std::unexpected(file_failure(error, root_ / relative));
}

std::expected<TreeFile, UnpackError> TreeWriter::create_file(const fs::path& relative, std::string_view name) {
  auto dir = open_parent(fd_, root_, relative, name, true);
  if (!dir) return std::unexpected(dir.error());
  const fs::path leaf = relative.filename();
  const fs::path path = root_ / relative;
  if (auto cleared = clear_place(dir->get(), leaf, path); !cleared) return std::unexpected(cleared.error());
  // O_EXCL: never opened through a link made in between.
  const int fd = ::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file_failure(errno, path));
  return TreeFile(fd, path);
}

Done TreeWriter::make_symlink(const fs::path& relative, const std::string& target, std::string_view name) {
  auto dir = open_parent(fd_, root_, relative, name, true);
  if (!dir) return std::unexpected(dir.error());
  const fs::path leaf = relative.filename();
  const fs::path path = root_ / relative;
  if (auto cleared = clear_place(dir->get(), leaf, path); !cleared) return std::unexpected(cleared.error());
  if (::symlinkat(target.c_str(), dir->get(), leaf.c_str()) != 0) return std::unexpected(file_failure(errno, path));
  return {};
}

Done TreeWriter::make_hard_link(const fs::path& relative, const fs::path& source, std::string_view name) {
  auto from = open_parent(fd_, root_, source, name, false);
  if (!from) return std::unexpected(from.error());
  auto dir = open_parent(fd_, root_, relative, name, true);
  if (!dir) return std::unexpected(dir.error());
  const fs::path leaf = relative.filename();
  const fs::path path = root_ / relative;
  if (auto cleared = clear_place(dir->get(), leaf, path); !cleared) return std::unexpected(cleared.error());
  // Without AT_SYMLINK_FOLLOW a link at `source` is linked itself, never its target.
  if (::linkat(from->get(), source.filename().c_str(), dir->get(), leaf.c_str(), 0) != 0)
    return std::unexpected(file_failure(errno, path));
  return {};
}

Done TreeWriter::check_links() const {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path relative = it->path().lexically_relative(root_);
    // Followed link by link from the root: leaving it at any step is EXDEV.
    Fd resolved(open_beneath(fd_, relative.c_str(), O_PATH, links_beneath));
    if (resolved.get() >= 0) continue;
    const int error = errno;
    if (error == ENOSYS) return std::unexpected(no_openat2());
    // Leads nowhere yet: nothing is reached through it.
    if (error == ENOENT || error == ENOTDIR) continue;
    fs::path target = fs::read_symlink(it->path(), ec);
    const std::string shown = relative.generic_string() + " -> " + target.generic_string();
    if (error == EXDEV || error == ELOOP) return std::unexpected(refused_entry(shown));
    return std::unexpected(file_failure(error, it->path()));
  }
  if (ec) return std::unexpected(file_failure(ec.value(), root_));
  return {};
}

}  // namespace velmora::unpack
