// Archives made at test time with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdint>
#include <fstream>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"

namespace velmora::testing {

struct FixtureEntry {
  FixtureEntry(std::string name, std::string content = "", unsigned mode = 0644)
      : name(std::move(name)), content(std::move(content)), mode(mode) {}
  static FixtureEntry link(std::string name, std::string target) {
    FixtureEntry e(std::move(name));
    e.symlink = std::move(target);
    return e;
  }
  static FixtureEntry hard(std::string name, std::string target) {
    FixtureEntry e(std::move(name));
    e.hardlink = std::move(target);
    return e;
  }
  static FixtureEntry dir(std::string name) {
    FixtureEntry e(std::move(name), "", 0755);
    e.directory = true;
    return e;
  }
  std::string name;
  std::string content;
  unsigned mode = 0644;
  std::string symlink;   // non-empty: a link to this target
  std::string hardlink;  // non-empty: a hard link to this earlier entry (tar)
  bool directory = false;
};

// `format`: "zip", "7zip", "ustar"/"pax"; `filter`: "", "gzip", "zstd", "xz";
// `options`: libarchive writer options ("zip:compression=store", "7zip:compression=lzma1").
inline void make_archive(const std::filesystem::path& path, const std::string& format, const std::string& filter,
                         const std::vector<FixtureEntry>& entries, const std::string& options = "") {
  archive* a = archive_write_new();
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
      archive_entry_set_perm(entry, 0755);
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, 0);
    } else if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    check(archive_write_header(a, entry));
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  check(archive_write_close(a));
  archive_write_free(a);
}

// Zip entries compressed with methods libarchive's writer cannot produce.
enum class ZipMethod : std::uint16_t { lzma = 14, zstd = 93, xz = 95 };

inline std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string packed(ZipMethod method, const std::string& data) {
  std::string out(data.size() + 65536, '\0');
  std::size_t size = 0;
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  auto* to = reinterpret_cast<std::uint8_t*>(out.data());
  if (method == ZipMethod::zstd) {
    size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(size)) throw std::runtime_error("zstd");
  } else if (method == ZipMethod::xz) {
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in, data.size(), to, &size, out.size()) != LZMA_OK)
      throw std::runtime_error("xz");
  } else {
    // Zip's LZMA: version, properties size, 5 bytes of properties, then the raw stream with its end marker.
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t header[9] = {9, 20, 5, 0};
    if (lzma_properties_encode(&filters[0], header + 4) != LZMA_OK) throw std::runtime_error("lzma props");
    std::copy(header, header + 9, to);
    size = 9;
    if (lzma_raw_buffer_encode(filters, nullptr, in, data.size(), to, &size, out.size()) != LZMA_OK)
      throw std::runtime_error("lzma");
  }
  out.resize(size);
  return out;
}

struct RawZipEntry {
  std::string name;
  ZipMethod method;
  std::string data;
};

inline void make_zip_by_hand(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries) {
  std::string body, directory;
  auto u16 = [](std::string& s, std::uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  };
  for (const auto& e : entries) {
    const std::string comp = packed(e.method, e.data);
    const std::uint32_t crc = crc32_of(e.data);
    const auto offset = static_cast<std::uint32_t>(body.size());
    const std::uint16_t flags = e.method == ZipMethod::lzma ? 2 : 0;  // end marker present
    const auto method = static_cast<std::uint16_t>(e.method);
    u32(body, 0x04034b50);
    u16(body, 63);
    u16(body, flags);
    u16(body, method);
    u16(body, 0);
    u16(body, 0);
    u32(body, crc);
    u32(body, static_cast<std::uint32_t>(comp.size()));
    u32(body, static_cast<std::uint32_t>(e.data.size()));
    u16(body, static_cast<std::uint16_t>(e.name.size()));
    u16(body, 0);
    body += e.name;
    body += comp;
    u32(directory, 0x02014b50);
    u16(directory, 63);
    u16(directory, 63);
    u16(directory, flags);
    u16(directory, method);
    u16(directory, 0);
    u16(directory, 0);
    u32(directory, crc);
    u32(directory, static_cast<std::uint32_t>(comp.size()));
    u32(directory, static_cast<std::uint32_t>(e.data.size()));
    u16(directory, static_cast<std::uint16_t>(e.name.size()));
    u16(directory, 0);
    u16(directory, 0);
    u16(directory, 0);
    u16(directory, 0);
    u32(directory, 0);
    u32(directory, offset);
    directory += e.name;
  }
  std::string end;
  u32(end, 0x06054b50);
  u16(end, 0);
  u16(end, 0);
  u16(end, static_cast<std::uint16_t>(entries.size()));
  u16(end, static_cast<std::uint16_t>(entries.size()));
  u32(end, static_cast<std::uint32_t>(directory.size()));
  u32(end, static_cast<std::uint32_t>(body.size()));
  u16(end, 0);
  std::ofstream(path, std::ios::binary) << body << directory << end;
}

}  // namespace velmora::testing
