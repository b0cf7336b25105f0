// Writes a zstd-compressed tar with libarchive: the update packages of the tests,
// and archives with links.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct TarEntry {
  TarEntry(std::string name, std::string content = "", int mode = 0644)
      : name(std::move(name)), content(std::move(content)), mode(mode) {}
  static TarEntry link(std::string name, std::string target) {
    TarEntry e(std::move(name), "", 0777);
    e.symlink = std::move(target);
    return e;
  }
  static TarEntry hard(std::string name, std::string target) {
    TarEntry e(std::move(name));
    e.hardlink = std::move(target);
    return e;
  }
  std::string name;
  std::string content;
  int mode = 0644;
  std::string symlink;   // non-empty: a symbolic link to this target
  std::string hardlink;  // non-empty: a hard link to this earlier entry
};

inline void write_tar_zst(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_zstd(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("archive: " + path.string());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_write_header(a, entry);
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_size(entry, 0);
      archive_write_header(a, entry);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      archive_write_header(a, entry);
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace velmora::testing
