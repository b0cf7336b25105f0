#include "settings/settings.h"

#include "settings/settings_fields.h"
#include "util/log.h"
#include "util/private_files.h"
#include "util/text.h"
#include "velmora/config.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <system_error>

namespace velmora {

std::string builtin_hub_url() { return config::builtin_hub_url; }

std::string normalize_hub_url(std::string_view text) {
  auto t = trim_unicode(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.starts_with("https://")) return std::string(t);
  return builtin_hub_url();
}

// ---------------------------------------------------------------- writers

OrderedJson settings_to_json(const Settings& settings) { return record_to_json(settings); }

std::string serialize_settings(const Settings& settings) { return dump_compact(settings_to_json(settings)); }

std::string serialize_settings_pretty(const Settings& settings) { return dump_pretty(settings_to_json(settings)); }

// ---------------------------------------------------------------- the file

namespace {

constexpr const char* file_name = "reglages.json";
constexpr const char* temp_name = "reglages.json.tmp";
constexpr std::string_view unreadable_suffix = ".illisible";

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and every missing parent; an existing folder is success.
Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(dir)) return {};
    return fail(os_error(err));
  }
  auto parent = dir.parent_path();
  if (parent == dir) return fail(os_error(err));
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(dir.c_str(), 0700) == 0 || is_dir(dir)) return {};
  return fail(os_error(errno));
}

// The file's bytes, or the errno of the failure.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes the bytes and flushes them to the disk before the rename makes them
// the settings file, so that a crash leaves either the old or the new file.
// Whatever holds the temporary name is unlinked first (a planted link goes,
// never its target) and the file is then created exclusively, readable by
// this user only: the save never writes through a link.
Status write_synced(const std::filesystem::path& path, std::string_view bytes) {
  if (int err = write_new_synced_file(path, bytes)) return fail(os_error(err));
  return {};
}

// Best effort: once the rename is done the new file is the settings file, so
// a failure to flush the folder entry must not report the save as failed.
void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A second name for the settings file that could not be read, so that the
// first save, which replaces "reglages.json", does not take its bytes with it:
// a hard link, which leaves the file itself as it was. A name already held by
// that same file (an earlier start) is reused; one held by another file is
// kept and the next number tried. The name, or the errno of the failure.
std::expected<std::filesystem::path, int> keep_unreadable(const std::filesystem::path& file) {
  constexpr int max_copies = 10;
  struct stat original {};
  if (::lstat(file.c_str(), &original) != 0) return std::unexpected(errno);
  for (int n = 1; n <= max_copies; ++n) {
    auto copy = file;
    copy += n == 1 ? std::string(unreadable_suffix) : std::string(unreadable_suffix) + "-" + std::to_string(n);
    if (::link(file.c_str(), copy.c_str()) == 0) return copy;
    if (errno != EEXIST) return std::unexpected(errno);
    struct stat held {};
    if (::lstat(copy.c_str(), &held) == 0 && held.st_dev == original.st_dev && held.st_ino == original.st_ino)
      return copy;
  }
  return std::unexpected(EEXIST);
}

// Any fault but a missing file is logged with the file's path and why, and the
// file is kept under a second name: the defaults come in force and the first
// save replaces the file.
void report_unreadable(const std::filesystem::path& file, std::string_view why) {
  auto kept = keep_unreadable(file);
  if (kept)
    log::main()->warn("réglages illisibles, valeurs par défaut : {} : {} (fichier gardé sous {})", file.string(), why,
                      kept->string());
  else
    log::main()->warn("réglages illisibles, valeurs par défaut : {} : {} (copie impossible : {})", file.string(), why,
                      os_error(kept.error()));
}

}  // namespace

Settings load_settings(const std::filesystem::path& folder) {
  const auto file = folder / file_name;
  auto text = read_file(file);
  if (!text) {
    if (text.error() != ENOENT) report_unreadable(file, os_error(text.error()));
    return Settings{};
  }
  auto settings = settings_from_text(*text);
  if (!settings) {
    report_unreadable(file, settings.error());
    return Settings{};
  }
  return std::move(*settings);
}

Status save_settings(const std::filesystem::path& folder, const Settings& settings) {
  if (auto r = create_dir_all(folder); !r) return r;
  const std::string text = serialize_settings_pretty(settings);
  const auto temp = folder / temp_name;
  if (auto r = write_synced(temp, text); !r) return r;
  if (::rename(temp.c_str(), (folder / file_name).c_str()) != 0) return fail(os_error(errno));
  sync_folder(folder);
  return {};
}

}  // namespace velmora
