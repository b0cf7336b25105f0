// The store: where it lies, blob names, the scan, quota and room.
#include "storage/internal.h"
#include "util/private_files.h"
#include "util/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

namespace velmora::storage {

namespace fs = std::filesystem;

// ---- Counters ----

void StorageCounters::replace(std::uint64_t used, std::uint64_t count) {
  used_.exchange(used);
  count_.exchange(count);
}

void StorageCounters::add_used(std::uint64_t bytes) {
  auto cur = used_.load();
  while (!used_.compare_exchange_weak(cur, cur > std::numeric_limits<std::uint64_t>::max() - bytes
                                               ? std::numeric_limits<std::uint64_t>::max()
                                               : cur + bytes)) {}
}

void StorageCounters::sub_used(std::uint64_t bytes) {
  auto cur = used_.load();
  while (!used_.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {}
}

void StorageCounters::add_blob() { count_.fetch_add(1); }

void StorageCounters::remove_blob() {
  auto cur = count_.load();
  while (cur > 0 && !count_.compare_exchange_weak(cur, cur - 1)) {}
}

// ---- Store folder and blob names ----

std::optional<fs::path> store_dir(const StorageSettings& settings) {
  if (!settings.actif) return std::nullopt;
  auto folder = trim_unicode(settings.dossier);
  if (folder.empty()) return std::nullopt;
  return fs::path(std::string(folder)) / std::string(store_folder_name);
}

std::optional<fs::path> store_dir(const Storage& storage) { return store_dir(storage.links().settings()); }

namespace {

bool is_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_lower_hex64(std::string_view file) {
  return file.size() == 64 &&
         std::all_of(file.begin(), file.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::array<std::string_view, 5> hashed_kinds = {"data", "keys", "locks", "snapshots", "index"};

bool is_kind_and_file(std::string_view kind, std::string_view file) {
  if (kind == "config") return file == "config";
  return std::find(hashed_kinds.begin(), hashed_kinds.end(), kind) != hashed_kinds.end() && is_lower_hex64(file);
}

bool is_blob_name(std::string_view id, std::string_view kind, std::string_view file) {
  return is_id(id) && is_kind_and_file(kind, file);
}

}  // namespace

std::optional<BlobName> parse_blob_name(std::string_view name) {
  auto first = name.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = name.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (name.find('/', second + 1) != std::string_view::npos) return std::nullopt;
  auto id = name.substr(0, first);
  auto kind = name.substr(first + 1, second - first - 1);
  auto file = name.substr(second + 1);
  if (!is_blob_name(id, kind, file)) return std::nullopt;
  return BlobName{std::string(id), std::string(kind), std::string(file)};
}

std::optional<fs::path> blob_path(const fs::path& store, std::string_view name) {
  auto parts = parse_blob_name(name);
  if (!parts) return std::nullopt;
  return store / parts->id / parts->kind / parts->file;
}

// ---- Opening blob folders and files ----

namespace {

// The failure for the errno of a call on `shown`; errno keeps that value, for
// callers that show another path.
std::unexpected<std::string> fail_with_errno(int error, const fs::path& shown) {
  auto text = errno_text(error, shown);
  errno = error;
  return fail(std::move(text));
}

// The folder `name` under `parent`, never through a link; made (0700) when
// missing and `create` holds.
Result<Fd> open_child_folder(int parent, const std::string& name, bool create, const fs::path& shown) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail_with_errno(errno, shown);
    fd = ::openat(parent, name.c_str(), flags);
  }
  if (fd < 0) return fail_with_errno(errno, shown);
  return Fd(fd);
}

}  // namespace

Result<Fd> open_blob_folder(const fs::path& store, const BlobName& name, bool create) {
  if (create) {
    if (int err = create_private_dirs(store); err != 0) return fail_with_errno(err, store);
  }
  int root = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail_with_errno(errno, store);
  Fd root_fd(root);
  auto id = open_child_folder(root_fd.get(), name.id, create, store / name.id);
  if (!id) return id;
  return open_child_folder(id->get(), name.kind, create, store / name.id / name.kind);
}

Result<Fd> open_blob_file(int folder, const std::string& file, const fs::path& shown) {
  int fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno, shown));
  Fd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno, shown));
  if (!S_ISREG(st.st_mode)) return fail("pas un fichier ordinaire : " + shown.string());
  return out;
}

// ---- Quota and room ----

std::uint64_t quota_bytes(std::uint64_t quota_go) {
  if (quota_go > std::numeric_limits<std::uint64_t>::max() / bytes_per_go)
    return std::numeric_limits<std::uint64_t>::max();
  return quota_go * bytes_per_go;
}

std::uint64_t quota_bytes(const Storage& storage) { return quota_bytes(storage.links().settings().quota_go); }

// ---- Scan ----

namespace {

class Dir {
 public:
  // Takes ownership of `fd`.
  explicit Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir_) ::close(fd);
  }
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  explicit operator bool() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry's name, skipping "." and ".."; none at the end or on error.
  const char* next() {
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (!e) {
        failed_ = errno != 0;
        return nullptr;
      }
      if (std::string_view n = e->d_name; n != "." && n != "..") return e->d_name;
    }
  }
  // Whether the listing stopped on an error rather than at its end.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  DIR* dir_;
  bool failed_ = false;
};

// Never through a link: a link planted in the store is not a folder of it.
int open_dir_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::optional<std::vector<BlobEntry>> scan_store(const fs::path& store, PartFiles* writing) {
  std::vector<BlobEntry> blobs;
  int root_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    if (errno == ENOENT) return blobs;  // never created, or released: truly empty
    return std::nullopt;
  }
  Dir root(root_fd);
  if (!root) return std::nullopt;
  while (const char* id = root.next()) {
    Dir ids(open_dir_at(root.fd(), id));
    if (!ids) continue;
    while (const char* kind = ids.next()) {
      Dir kinds(open_dir_at(ids.fd(), kind));
      if (!kinds) continue;
      while (const char* file = kinds.next()) {
        std::string_view name = file;
        if (name.ends_with(".part")) {
          if (writing) {
            writing->remove_stale((store / id / kind / file).string());
          } else {
            ::unlinkat(kinds.fd(), file, 0);
          }
          continue;
        }
        if (!is_blob_name(id, kind, name)) continue;
        struct stat st {};
        // Only regular files are blobs: a link or anything else is never offered.
        if (::fstatat(kinds.fd(), file, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string blob;
        blob.reserve(std::string_view(id).size() + std::string_view(kind).size() + name.size() + 2);
        blob.append(id).append("/").append(kind).append("/").append(name);
        blobs.push_back({std::move(blob), static_cast<std::uint64_t>(st.st_size)});
      }
    }
  }
  if (root.failed()) return std::nullopt;
  return blobs;
}

}  // namespace velmora::storage
