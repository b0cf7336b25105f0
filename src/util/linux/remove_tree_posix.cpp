#include "util/remove_tree.h"

#include "util/log.h"
#include "util/private_files.h"
#include "util/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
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

constexpr std::string_view aside_mark = ".abandonne-";
constexpr std::size_t aside_random_length = 12;

// "<prefix>…<aside_mark><12 lower-case letters or digits>", as clear_leftover names them.
bool is_put_aside(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() < prefix.size() + aside_mark.size() + aside_random_length) return false;
  const std::string_view random = name.substr(name.size() - aside_random_length);
  return name.substr(0, name.size() - aside_random_length).ends_with(aside_mark) &&
         std::ranges::all_of(random, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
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
  // A folder is removed by name before it is entered, at the top as below it:
  // a mount point fails there with EBUSY, so its mounted contents are never
  // emptied; only ENOTEMPTY sends the removal inside.
  if (::unlinkat(parent.get(), top.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return last_error();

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
  aside += std::string(aside_mark) + random_name_part();
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    // Taken at once: formatting the other texts may change errno.
    const std::error_code renamed = last_error();
    log::main()->warn("dossier laissé impossible à supprimer ({}) ni à mettre de côté ({}) : {}", removed.message(),
                      renamed.message(), path.string());
    return removed;
  }
  log::main()->warn("dossier laissé impossible à supprimer ({}) : {} mis de côté sous {}", removed.message(),
                    path.string(), aside.string());
  return {};
}

std::size_t remove_put_aside(const std::filesystem::path& folder, std::string_view prefix) {
  // Trees that failed in this run: logged once, and not tried again until the
  // next start, so that they take no place of others in a sweep.
  static std::mutex mutex;
  static std::set<std::filesystem::path> stuck;

  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (found.size() == put_aside_sweep_limit) break;
    if (!is_put_aside(it->path().filename().native(), prefix)) continue;
    std::lock_guard lock(mutex);
    if (!stuck.contains(it->path())) found.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& tree : found) {
    if (auto failed = remove_tree(tree)) {
      std::lock_guard lock(mutex);
      stuck.insert(tree);
      log::main()->warn("dossier mis de côté toujours impossible à supprimer ({}) : {}", failed.message(),
                        tree.string());
    } else {
      ++removed;
    }
  }
  return removed;
}

}  // namespace velmora
