// Releasing the backup folder (the page's `liberer_sauvegarde`).
#include "storage/internal.h"
#include "util/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// Removes the contents of the directory `name` under `parent` through
// descriptors opened with O_NOFOLLOW: a symbolic link met anywhere (even one
// swapped in while we work) is removed as a link, never entered.
Status remove_contents(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  // Names first, removals after: a listing that changes under readdir may skip entries.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  Status result;
  if (errno != 0) result = fail(os_error_text(errno));
  for (const auto& child : names) {
    if (!result) break;
    struct stat st {};
    if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = fail(os_error_text(errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      result = remove_contents(fd, child);
      if (result && ::unlinkat(fd, child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        result = fail(os_error_text(errno));
    } else if (::unlinkat(fd, child.c_str(), 0) != 0 && errno != ENOENT) {
      result = fail(os_error_text(errno));
    }
  }
  ::closedir(dir);
  return result;
}

// Removes `path` with everything inside it; a missing or unreachable path is no failure.
Status remove_tree(const fs::path& path) {
  const auto parent_path = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const auto name = path.filename().string();
  int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return {};
  struct stat st {};
  Status result;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing there to remove.
  } else if (S_ISLNK(st.st_mode)) {
    // The link goes, never its target.
    if (::unlinkat(parent, name.c_str(), 0) != 0) result = fail(os_error_text(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    // A plain file there is not a store we made: it is not ours to delete.
    result = fail(os_error_text(ENOTDIR));
  } else {
    result = remove_contents(parent, name);
    if (result && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) result = fail(os_error_text(errno));
  }
  ::close(parent);
  return result;
}

}  // namespace

Task<Status> liberer_sauvegarde(Storage& storage) {
  const StorageLinks& links = storage.links();
  auto before = co_await links.switch_off();
  if (!before) co_return fail(before.error());

  const auto folder = trim_unicode(before->dossier);
  if (folder.empty()) co_return Status{};
  const auto store = fs::path(std::string(folder)) / std::string(store_folder_name);
  Status removed;
  try {
    removed = co_await run_blocking(links.blocking, [&store] { return remove_tree(store); });
  } catch (const std::exception&) {
    co_return fail("background task failed");
  }
  if (!removed) co_return fail(removed.error());

  storage.counters.replace(0, 0);
  co_await send_inventory(storage);
  co_return Status{};
}

}  // namespace velmora::storage
