// Archives made at test time with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

// One entry to write, checked by make_archive in this order: a directory when directory is set,
// otherwise a symbolic link when symlink is non-empty, otherwise a regular file with content and
// mode.
struct FixtureEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  std::string symlink;  // non-empty: a link to this target
  bool directory = false;
};

// `format`: "zip", "7zip", "ustar"/"pax"; `filter`: "", "gzip", "zstd", "xz";
// `options`: libarchive writer options ("zip:compression=store", "7zip:compression=lzma1").
inline void make_archive(const std::filesystem::path& path, const std::string& format, const std::string& filter,
                         const std::vector<FixtureEntry>& entries, const std::string& options = "") {
  archive* a = archive_write_new();
  // ARCHIVE_OK and ARCHIVE_WARN count as success. Anything lower frees the writer and throws the
  // library's error text, or "?" when there is none.
  auto check = [&](int r) {
    if (r < ARCHIVE_WARN) {
      std::string text = archive_error_string(a) ? archive_error_string(a) : "?";
      archive_write_free(a);
      throw std::runtime_error(text);
    }
  };
  check(archive_write_set_format_by_name(a, format.c_str()));
  if (!filter.empty()) check(archive_write_add_filter_by_name(a, filter.c_str()));
  if (!options.empty()) check(archive_write_set_options(a, options.c_str()));
  check(archive_write_open_filename(a, path.c_str()));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      // Directories and links get fixed permissions; mode only applies to regular files.
      archive_entry_set_perm(entry, 0755);
    } else if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // The size goes into the header, so the writer knows how many data bytes follow.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    check(archive_write_header(a, entry));
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the filter and the archive trailer before the writer is freed.
  check(archive_write_close(a));
  archive_write_free(a);
}

}  // namespace velmora::testing
