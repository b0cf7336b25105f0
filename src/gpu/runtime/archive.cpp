/*
 * Unpacks a zip, 7z or tar archive beneath a destination folder, entry by entry, with libarchive.
 * Each entry name first passes safe_entry_path. make_parents then creates its folders without
 * crossing a link, and clear_place removes any file or link already at the target, so a link left
 * by an earlier entry is never followed. Links are recreated only when link_stays_inside accepts
 * their text and climbs_through_link finds no link on the way up. Failures come back as
 * UnpackError, whose flag separates a bad archive from a file-system failure.
 */
#include "gpu/runtime/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace velmora::gpu::runtime {

namespace fs = std::filesystem;

namespace {

// Block size, 1 MiB, in which libarchive reads the archive file.
constexpr std::size_t read_block = 1u << 20;

// Splits on "/" and keeps empty pieces: "a//b/" gives "a", "", "b", "", and an empty text gives
// one empty piece, so callers skip the empty ones.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Only an ASCII letter followed by a colon counts, as in "C:" or "c:foo".
bool has_drive_letter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// A refusal blames the archive's content, so bad_data is set.
UnpackError refused(std::string_view name) {
  return UnpackError{fmt::format("chemin refusé dans l'archive : {}", name), true};
}

// File-system failures leave bad_data unset, because fetching the archive again would not help.
UnpackError file_error(const std::error_code& ec, const fs::path& path) {
  return UnpackError{ec.message() + " : " + path.string(), false};
}

UnpackError errno_error(int error, const fs::path& path) {
  return file_error(std::error_code(error, std::generic_category()), path);
}

// libarchive's failure: the system's when the file could not be read, else the data's.
UnpackError reader_error(archive* a) {
  const char* text = archive_error_string(a);
  const int error = archive_errno(a);
  // These errno values mean the file or the machine failed. Any other value, 0 included, is taken
  // as a fault in the archive's data.
  const bool system = error == ENOENT || error == EACCES || error == EPERM || error == EIO || error == ENOMEM ||
                      error == EMFILE || error == ENFILE || error == EISDIR;
  return UnpackError{text ? text : "archive illisible", !system};
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Creates the folders of `relative` below `root`, refusing to pass through a link.
std::expected<void, UnpackError> make_parents(const fs::path& root, const fs::path& relative, std::string_view name) {
  fs::path at = root;
  // For "a/b/c.txt" it checks root/a and then root/a/b as they are on disk, without following
  // links, and creates each one that is missing.
  for (const auto& part : relative.parent_path()) {
    at /= part;
    std::error_code ec;
    auto status = fs::symlink_status(at, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(file_error(ec, at));
    if (fs::is_symlink(status)) return std::unexpected(refused(name));
    if (fs::is_directory(status)) continue;
    // A plain file where a folder is needed is reported as a file-system error, not as bad data.
    if (fs::exists(status)) return std::unexpected(file_error(std::make_error_code(std::errc::not_a_directory), at));
    fs::create_directory(at, ec);
    if (ec) return std::unexpected(file_error(ec, at));
  }
  return {};
}

// Makes room for a new entry at `target`: a file or link there is replaced.
std::expected<void, UnpackError> clear_place(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  // Nothing is removed when the path cannot be read, is absent, or is a folder. A folder is left
  // for the later create or open to meet.
  if (ec || !fs::exists(status) || fs::is_directory(status)) return {};
  fs::remove(target, ec);
  if (ec) return std::unexpected(file_error(ec, target));
  return {};
}

// A link's target text must not climb back through a link made earlier: its
// physical parent is not the one the text suggests.
bool climbs_through_link(const fs::path& root, const fs::path& link, std::string_view target) {
  // The stack starts as the link's folders. Each ".." first checks on disk whether the folder it
  // leaves is a link. For example, link "a/b/l" with target "../x" checks root/a/b.
  std::vector<fs::path> stack;
  for (const auto& part : link.parent_path()) stack.push_back(part);
  for (auto segment : segments(target)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      fs::path walked = root;
      for (const auto& part : stack) walked /= part;
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(walked, ec))) return true;
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.emplace_back(std::string(segment));
  }
  return false;
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view name, bool backslash_separates) {
  // With backslashes as separators, "dir\..\x" becomes "dir/../x" and is refused. "./a//b/" yields
  // "a/b", and "./" yields an empty path, which the caller skips.
  std::string text(name);
  if (backslash_separates)
    for (auto& c : text)
      if (c == '\\') c = '/';
  if (text.empty() || text.front() == '/' || has_drive_letter(text)) return std::nullopt;
  fs::path out;
  for (auto segment : segments(text)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    out /= std::string(segment);
  }
  return out;
}

bool link_stays_inside(const fs::path& link, std::string_view target) {
  // Only "/" splits the target here, so "..\x" is a single ordinary segment.
  if (target.empty() || target.front() == '/' || target.front() == '\\' || has_drive_letter(target)) return false;
  // Depth starts at the number of the link's folders, and each segment of the target moves it. A
  // ".." at depth 0 leaves the destination. For link "a/b/l", depth starts at 2: "../../x" goes 1,
  // 0, 1 and stays inside, while "../../../x" is refused.
  std::size_t depth = 0;
  for (const auto& part : link.parent_path()) {
    (void)part;
    ++depth;
  }
  for (auto segment : segments(target)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

UnpackResult extract_archive(const fs::path& archive_path, ArchiveFormat format, const fs::path& destination,
                             const UnpackObserver& observer) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(file_error(ec, destination));
  // The archive file's size becomes the total passed to the observer.
  const std::uint64_t total = fs::file_size(archive_path, ec);
  if (ec) return std::unexpected(file_error(ec, archive_path));

  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  archive* a = reader.get();
  // Only the reader for the expected format is enabled. Tar also passes through gzip, zstd or xz
  // decompression.
  switch (format) {
    case ArchiveFormat::zip: archive_read_support_format_zip(a); break;
    case ArchiveFormat::sevenzip: archive_read_support_format_7zip(a); break;
    case ArchiveFormat::tar:
      archive_read_support_format_tar(a);
      archive_read_support_filter_gzip(a);
      archive_read_support_filter_zstd(a);
      archive_read_support_filter_xz(a);
      break;
  }
  if (archive_read_open_filename(a, archive_path.c_str(), read_block) != ARCHIVE_OK)
    return std::unexpected(reader_error(a));
  // Zip and 7z names made on Windows may use "\" between folders, while in tar it remains part of
  // a name.
  const bool backslash_separates = format != ArchiveFormat::tar;

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN and better go on, while ARCHIVE_FAILED and ARCHIVE_FATAL stop the unpacking.
    if (r < ARCHIVE_WARN) return std::unexpected(reader_error(a));

    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    // An entry with no name at all becomes "", which safe_entry_path refuses.
    const std::string name = raw ? raw : "";
    auto relative = safe_entry_path(name, backslash_separates);
    if (!relative) return std::unexpected(refused(name));
    if (relative->empty()) continue;  // "./" and the like
    if (auto ok = make_parents(destination, *relative, name); !ok) return std::unexpected(ok.error());
    const fs::path target = destination / *relative;

    // A hard link's source is another entry's name, resolved below the destination in the same
    // way, so that entry must already have been written.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto source = safe_entry_path(hard, backslash_separates);
      if (!source || source->empty()) return std::unexpected(refused(name));
      if (auto ok = clear_place(target); !ok) return std::unexpected(ok.error());
      fs::create_hard_link(destination / *source, target, ec);
      if (ec) return std::unexpected(file_error(ec, target));
      continue;
    }

    const auto type = archive_entry_filetype(entry);
    // A folder entry whose place holds a link is refused, so create_directories never writes
    // through it.
    if (type == AE_IFDIR) {
      auto status = fs::symlink_status(target, ec);
      if (fs::is_symlink(status)) return std::unexpected(refused(name));
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(file_error(ec, target));
      continue;
    }
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink_utf8(entry);
      if (!link) link = archive_entry_symlink(entry);
      const std::string link_target = link ? link : "";
      // Because of the ||, climbs_through_link runs only for targets whose text already stays
      // inside.
      if (!link_stays_inside(*relative, link_target) || climbs_through_link(destination, *relative, link_target))
        return std::unexpected(refused(name + " -> " + link_target));
      if (auto ok = clear_place(target); !ok) return std::unexpected(ok.error());
      fs::create_symlink(link_target, target, ec);
      if (ec) return std::unexpected(file_error(ec, target));
      continue;
    }
    // A type of 0 is treated as a regular file.
    if (type != AE_IFREG && type != 0) continue;  // devices, fifos, sockets: never wanted

    // A link left at this name by an earlier entry must not be followed.
    if (auto ok = clear_place(target); !ok) return std::unexpected(ok.error());
    std::unique_ptr<std::FILE, FileClose> out(std::fopen(target.c_str(), "wb"));
    if (!out) return std::unexpected(errno_error(errno, target));
    std::setvbuf(out.get(), nullptr, _IONBF, 0);
    la_int64_t position = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int rr = archive_read_data_block(a, &block, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr < ARCHIVE_WARN) return std::unexpected(reader_error(a));
      // Each block carries its offset within the entry. A gap since the last write is skipped by
      // seeking, which leaves a hole that reads as zeros.
      if (offset > position) {
        // A hole of a sparse entry.
        if (std::fseek(out.get(), static_cast<long>(offset), SEEK_SET) != 0)
          return std::unexpected(errno_error(errno, target));
        position = offset;
      }
      if (size > 0 && std::fwrite(block, 1, size, out.get()) != size)
        return std::unexpected(errno_error(errno ? errno : EIO, target));
      position += static_cast<la_int64_t>(size);
      // Progress counts raw bytes read from the archive file (filter -1), the same unit as the
      // total.
      if (observer) observer(static_cast<std::uint64_t>(archive_filter_bytes(a, -1)), total);
    }
    // A trailing hole: the file still needs its full length.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > position) {
      // Writing one zero byte at size - 1 sets the length. A 10-byte entry whose data ends at 6
      // gets byte 9 written, and bytes 6 to 8 stay a hole.
      if (std::fseek(out.get(), static_cast<long>(archive_entry_size(entry) - 1), SEEK_SET) != 0 ||
          std::fputc(0, out.get()) == EOF)
        return std::unexpected(errno_error(errno, target));
    }
    // release() hands the FILE to fclose so the deleter does not close it again, and a failure on
    // close is still reported.
    if (std::fclose(out.release()) != 0) return std::unexpected(errno_error(errno, target));
    const auto mode = archive_entry_perm(entry);
    // Any execute bit gives 0755; everything else gives 0644.
    const auto perms = (mode & 0111) ? fs::perms(0755) : fs::perms(0644);
    fs::permissions(target, perms, ec);
    if (ec) return std::unexpected(file_error(ec, target));
  }
  if (observer) observer(total, total);
  return {};
}

}  // namespace velmora::gpu::runtime
