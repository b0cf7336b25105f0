#include "unpack/tree_writer.h"

#include "util/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// The folder holding `relative`, walked one name at a time from `root` with no
// link followed; missing folders are made when `before_folder` is given, each
// once it agrees.
std::expected<Fd, UnpackError> open_parent(int root, const fs::path& root_path, const fs::path& relative,
                                           std::string_view name, const TreeWriter::BeforeFolder* before_folder) {
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return std::unexpected(file_failure(errno, root_path));
  for (const auto& part : relative.parent_path()) {
    Fd next(open_beneath(dir.get(), part.c_str(), O_PATH | O_DIRECTORY, no_links));
    if (next.get() < 0 && errno == ENOENT && before_folder) {
      if (*before_folder)
        if (auto ok = (*before_folder)(); !ok) return std::unexpected(ok.error());
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(file_failure(errno, root_path / relative.parent_path()));
      next = Fd(open_beneath(dir.get(), part.c_str(), O_PATH | O_DIRECTORY, no_links));
    }
    if (next.get() < 0) {
      if (errno == ENOSYS) return std::unexpected(no_openat2());
      // Looked up, not made: the archive names a folder it never made.
      if (!before_folder && (errno == ENOENT || errno == ENOTDIR)) return std::unexpected(refused_entry(name));
      // A link on the way (ELOOP under RESOLVE_NO_SYMLINKS) is never passed through.
      if (errno == ELOOP || errno == EXDEV) return std::unexpected(refused_entry(name));
      return std::unexpected(file_failure(errno, root_path / relative.parent_path()));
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

std::expected<TreeWriter, UnpackError> TreeWriter::open(const fs::path& root, BeforeFolder before_folder) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(file_failure(ec.value(), root));
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_failure(errno, root));
  return TreeWriter(fd, root, std::move(before_folder));
}

TreeWriter::TreeWriter(TreeWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      root_(std::move(other.root_)),
      before_folder_(std::move(other.before_folder_)) {}

TreeWriter::~TreeWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Done TreeWriter::make_directory(const fs::path& relative, std::string_view name) {
  auto dir = open_parent(fd_, root_, relative, name, &before_folder_);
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
  auto dir = open_parent(fd_, root_, relative, name, &before_folder_);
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
  auto dir = open_parent(fd_, root_, relative, name, &before_folder_);
  if (!dir) return std::unexpected(dir.error());
  const fs::path leaf = relative.filename();
  const fs::path path = root_ / relative;
  if (auto cleared = clear_place(dir->get(), leaf, path); !cleared) return std::unexpected(cleared.error());
  if (::symlinkat(target.c_str(), dir->get(), leaf.c_str()) != 0) return std::unexpected(file_failure(errno, path));
  return {};
}

Done TreeWriter::make_hard_link(const fs::path& relative, const fs::path& source, std::string_view name) {
  auto from = open_parent(fd_, root_, source, name, nullptr);
  if (!from) return std::unexpected(from.error());
  auto dir = open_parent(fd_, root_, relative, name, &before_folder_);
  if (!dir) return std::unexpected(dir.error());
  // Only a file or a link can have another name: a folder (EPERM from the
  // kernel) or nothing there means the archive names the wrong entry.
  struct stat st {};
  if (::fstatat(from->get(), source.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(refused_entry(name));
    return std::unexpected(file_failure(errno, root_ / source));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(refused_entry(name));
  const fs::path leaf = relative.filename();
  const fs::path path = root_ / relative;
  if (auto cleared = clear_place(dir->get(), leaf, path); !cleared) return std::unexpected(cleared.error());
  // Without AT_SYMLINK_FOLLOW a link at `source` is linked itself, never its target.
  if (::linkat(from->get(), source.filename().c_str(), dir->get(), leaf.c_str(), 0) != 0)
    return std::unexpected(file_failure(errno, path));
  return {};
}

Done TreeWriter::check_links() const {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  struct Level {
    std::unique_ptr<DIR, CloseDir> dir;
    std::size_t path_size;  // of `relative` before this level's name
  };
  // Folders open from the root down to the one being read, and the path from
  // the root to it: both as deep as the tree, which the entries' rules bound.
  std::vector<Level> levels;
  std::string relative;
  auto enter = [&](int parent, const char* name) -> Done {
    if (levels.size() > max_path_depth) return std::unexpected(refused_entry(relative + name));
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return std::unexpected(file_failure(error, root_ / relative / name));
    }
    levels.push_back(Level{std::unique_ptr<DIR, CloseDir>(dir), relative.size()});
    if (std::strcmp(name, ".") != 0) relative.append(name).push_back('/');
    return {};
  };
  if (auto ok = enter(fd_, "."); !ok) return ok;
  while (!levels.empty()) {
    DIR* dir = levels.back().dir.get();
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) return std::unexpected(file_failure(errno, root_ / relative));
      relative.resize(levels.back().path_size);
      levels.pop_back();
      continue;
    }
    const char* name = item->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(file_failure(errno, root_ / relative / name));
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (auto ok = enter(::dirfd(dir), name); !ok) return ok;
      continue;
    }
    if (type != DT_LNK) continue;
    const std::string link = relative + name;
    // Followed link by link from the root: leaving it at any step is EXDEV.
    Fd resolved(open_beneath(fd_, link.c_str(), O_PATH, links_beneath));
    if (resolved.get() >= 0) continue;
    const int error = errno;
    if (error == ENOSYS) return std::unexpected(no_openat2());
    // Leads nowhere yet: nothing is reached through it.
    if (error == ENOENT || error == ENOTDIR) continue;
    if (error == EXDEV || error == ELOOP) {
      std::string target(max_path_bytes + 1, '\0');
      const auto n = ::readlinkat(::dirfd(dir), name, target.data(), target.size());
      target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return std::unexpected(refused_entry(link + " -> " + target));
    }
    return std::unexpected(file_failure(error, root_ / link));
  }
  return {};
}

}  // namespace velmora::unpack
