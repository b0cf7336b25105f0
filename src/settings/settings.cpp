#include "settings/settings.h"

#include "settings/settings_fields.h"
#include "util/private_files.h"
#include "util/text.h"
#include "velmora/config.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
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

}  // namespace

Settings load_settings(const std::filesystem::path& folder) {
  auto text = read_file(folder / file_name);
  if (!text) return Settings{};
  auto settings = settings_from_text(*text);
  if (!settings) return Settings{};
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
