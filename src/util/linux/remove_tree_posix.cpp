#include "util/remove_tree.h"

#include "util/log.h"
#include "util/private_files.h"
#include "util/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code last_error() { return {errno, std::generic_category()}; }

// One folder on the way down: its name in the folder above, its identity, and
// its sub-folders not yet removed.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> folders;
};

// Unlinks every entry of the folder `dir` but its sub-folders, whose names it
// adds to `folders`. Its listing has a description of its own, so that the
// caller's descriptor keeps no position.
std::error_code empty_all_but_folders(int dir, std::vector<std::string>& folders) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return last_error();
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing.get()), &::closedir);
  if (!stream) return last_error();
  (void)listing.release();  // closed with the stream
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno != 0) return last_error();
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      folder = S_ISDIR(st.st_mode);
    }
    if (!folder && ::unlinkat(dir, entry->d_name, 0) != 0) {
      if (errno == ENOENT) continue;
      if (errno != EISDIR) return last_error();
      folder = true;  // became a folder since it was listed
    }
    if (folder) folders.emplace_back(name);
  }
}

bool same_folder(int fd, const Level& level) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& path) {
  const std::string top = path.filename().string();
  if (top.empty() || top == "." || top == "..") return std::make_error_code(std::errc::invalid_argument);
  const std::filesystem::path above = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd parent(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return errno == ENOENT ? std::error_code{} : last_error();
  struct stat st {};
  if (::fstatat(parent.get(), top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code{} : last_error();
  if (!S_ISDIR(st.st_mode))
    return ::unlinkat(parent.get(), top.c_str(), 0) == 0 || errno == ENOENT ? std::error_code{} : last_error();

  // Down one folder at a time, never holding more than the current folder and
  // the one above the top; each folder emptied of its files when entered.
  Fd here(::openat(parent.get(), top.c_str(), folder_flags));
  if (here.get() < 0) return last_error();
  if (::fstat(here.get(), &st) != 0) return last_error();
  std::vector<Level> levels;
  levels.push_back(Level{top, st.st_dev, st.st_ino, {}});
  if (auto ec = empty_all_but_folders(here.get(), levels.back().folders)) return ec;
  while (!levels.empty()) {
    if (auto& folders = levels.back().folders; !folders.empty()) {
      std::string name = std::move(folders.back());
      folders.pop_back();
      if (::unlinkat(here.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) return last_error();
      Fd child(::openat(here.get(), name.c_str(), folder_flags));
      if (child.get() < 0) return last_error();
      if (::fstat(child.get(), &st) != 0) return last_error();
      Level next{std::move(name), st.st_dev, st.st_ino, {}};
      if (auto ec = empty_all_but_folders(child.get(), next.folders)) return ec;
      levels.push_back(std::move(next));
      here = std::move(child);
      continue;
    }
    // Emptied: back up to the folder above, which removes it by name.
    std::string name = std::move(levels.back().name);
    levels.pop_back();
    if (levels.empty()) {
      here.reset();
      if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
      return {};
    }
    Fd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return last_error();
    if (!same_folder(up.get(), levels.back())) return std::make_error_code(std::errc::device_or_resource_busy);
    here = std::move(up);
    if (::unlinkat(here.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST)
        levels.back().folders.push_back(std::move(name));  // filled again meanwhile: once more
      else if (errno != ENOENT)
        return last_error();
    }
  }
  return {};
}

std::error_code clear_leftover(const std::filesystem::path& path) {
  const std::error_code removed = remove_tree(path);
  if (!removed) return {};
  std::filesystem::path aside = path;
  aside += ".abandonne-" + random_name_part();
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    log::main()->warn("dossier laissé impossible à supprimer ({}) ni à mettre de côté ({}) : {}", removed.message(),
                      std::system_category().message(errno), path.string());
    return removed;
  }
  log::main()->warn("dossier laissé impossible à supprimer ({}) : {} mis de côté sous {}", removed.message(),
                    path.string(), aside.string());
  return {};
}

}  // namespace velmora
