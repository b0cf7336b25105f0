#include "unpack/unpack.h"

#include "unpack/tree_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

namespace velmora::unpack {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t read_block = 1u << 20;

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

bool has_drive_letter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// libarchive's failure: the system's when the file could not be read, else the data's.
UnpackError reader_error(archive* a) {
  const char* text = archive_error_string(a);
  const int error = archive_errno(a);
  const bool system = error == ENOENT || error == EACCES || error == EPERM || error == EIO || error == ENOMEM ||
                      error == EMFILE || error == ENFILE || error == EISDIR;
  return UnpackError{text ? text : "archive illisible", !system};
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// What the entries take, and the room left on the destination's volume.
class Budget {
 public:
  Budget(const UnpackLimits& limits, fs::path destination) : limits_(limits), destination_(std::move(destination)) {}

  // Counts `bytes` more; past the cap the archive is at fault.
  Done charge(std::uint64_t bytes) {
    if (would_pass(bytes)) return std::unexpected(too_big());
    used_ += bytes;
    return {};
  }
  // One inode about to be made (an entry or a folder on its way): its block
  // against the cap and the reserve.
  Done new_inode() {
    if (auto ok = charge(entry_cost); !ok) return ok;
    return before_writing(entry_cost);
  }
  // Whether `bytes` more would pass the cap, without counting them.
  [[nodiscard]] bool would_pass(std::uint64_t bytes) const { return bytes > limits_.max_bytes - used_; }
  [[nodiscard]] UnpackError too_big() const {
    return UnpackError{
        fmt::format("archive refusée : plus de {} une fois décompressée", download::size_text(limits_.max_bytes)),
        true};
  }
  // Before `bytes` are written: a reading every room_check_step bytes, each
  // asking for the reserve plus the next step (and for the inode reserve plus
  // the inodes that step can make), so neither reserve is ever eaten into.
  Done before_writing(std::uint64_t bytes) {
    if (limits_.reserve == 0) return {};
    if (checked_ && unchecked_ + bytes <= room_check_step) {
      unchecked_ += bytes;
      return {};
    }
    const auto available =
        limits_.free_space ? limits_.free_space(destination_) : download::volume_free_bytes(destination_);
    const std::uint64_t needed = limits_.reserve + std::max(room_check_step, bytes);
    if (!available || *available < needed)
      return std::unexpected(
          UnpackError{download::no_room_text("décompresser", available, needed, limits_.reserve), false});
    const auto inodes = limits_.free_inodes ? limits_.free_inodes(destination_) : volume_free_inodes(destination_);
    const std::uint64_t inodes_needed = inode_reserve + room_check_step / entry_cost;
    if (!inodes)
      return std::unexpected(UnpackError{"espace disque insuffisant pour décompresser : nombre de fichiers possibles inconnu", false});
    if (*inodes < inodes_needed)
      return std::unexpected(UnpackError{
          fmt::format("espace disque insuffisant pour décompresser : ce volume ne peut plus créer que {} fichiers "
                      "({} à garder libres)",
                      *inodes, inode_reserve),
          false});
    checked_ = true;
    unchecked_ = bytes;
    return {};
  }

 private:
  const UnpackLimits& limits_;
  fs::path destination_;
  std::uint64_t used_ = 0;
  std::uint64_t unchecked_ = 0;
  bool checked_ = false;
};

// Writes one regular entry's data; its length is charged as it grows (holes included).
Done write_entry(archive* a, archive_entry* entry, TreeFile& out, Budget& budget, const UnpackObserver& observer,
                 std::uint64_t total) {
  std::uint64_t length = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(reader_error(a));
    if (offset < 0) return std::unexpected(UnpackError{"archive illisible : position négative", true});
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (end > length) {
      if (auto ok = budget.charge(end - length); !ok) return ok;
      length = end;
    }
    if (size > 0) {
      if (auto ok = budget.before_writing(size); !ok) return ok;
      if (auto ok = out.write_at(block, size, static_cast<std::uint64_t>(offset)); !ok) return ok;
    }
    if (observer) observer(static_cast<std::uint64_t>(archive_filter_bytes(a, -1)), total);
  }
  // A trailing hole: the file still needs its full length.
  std::uint64_t declared = 0;
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
    declared = static_cast<std::uint64_t>(archive_entry_size(entry));
  if (declared > length) {
    if (auto ok = budget.charge(declared - length); !ok) return ok;
    length = declared;
  }
  return out.finish(length, (archive_entry_perm(entry) & 0111) != 0);
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view name, bool backslash_separates) {
  // Measured before anything is made of it: a name costs work and memory in its length.
  if (name.size() > max_path_bytes) return std::nullopt;
  std::string text(name);
  if (backslash_separates)
    for (auto& c : text)
      if (c == '\\') c = '/';
  if (text.empty() || text.front() == '/' || has_drive_letter(text)) return std::nullopt;
  fs::path out;
  std::size_t depth = 0;
  for (auto segment : segments(text)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || ++depth > max_path_depth) return std::nullopt;
    out /= std::string(segment);
  }
  return out;
}

bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.size() > max_path_bytes || target.front() == '/' || target.front() == '\\' ||
      has_drive_letter(target))
    return false;
  std::size_t depth = 0;
  std::size_t steps = 0;
  for (const auto& part : link.parent_path()) {
    (void)part;
    ++depth;
  }
  for (auto segment : segments(target)) {
    if (segment.empty() || segment == ".") continue;
    if (++steps > max_path_depth) return false;
    if (segment == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

UnpackResult extract(const fs::path& archive_path, ArchiveFormat format, const fs::path& destination,
                     const UnpackLimits& limits, const UnpackObserver& observer) {
  std::error_code ec;
  const std::uint64_t total = fs::file_size(archive_path, ec);
  if (ec) return std::unexpected(file_failure(ec.value(), archive_path));
  Budget budget(limits, destination);
  // Every folder the writer makes on an entry's way costs an inode and a block.
  auto tree = TreeWriter::open(destination, [&budget] { return budget.new_inode(); });
  if (!tree) return std::unexpected(tree.error());
  if (auto ok = budget.before_writing(0); !ok) return ok;

  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  archive* a = reader.get();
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
  const bool backslash_separates = format != ArchiveFormat::tar;

  for (std::uint64_t entries = 0;; ++entries) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(reader_error(a));
    // Whatever it writes, even nothing: each entry costs reading.
    if (entries == limits.max_entries)
      return std::unexpected(
          UnpackError{fmt::format("archive refusée : plus de {} entrées", limits.max_entries), true});

    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto relative = safe_entry_path(name, backslash_separates);
    if (!relative) return std::unexpected(refused_entry(name));
    if (relative->empty()) continue;  // "./" and the like
    if (auto ok = budget.new_inode(); !ok) return ok;

    if (const char* hard = archive_entry_hardlink(entry)) {
      auto source = safe_entry_path(hard, backslash_separates);
      if (!source || source->empty()) return std::unexpected(refused_entry(name));
      if (auto ok = tree->make_hard_link(*relative, *source, name); !ok) return ok;
      continue;
    }

    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto ok = tree->make_directory(*relative, name); !ok) return ok;
      continue;
    }
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink_utf8(entry);
      if (!link) link = archive_entry_symlink(entry);
      const std::string link_target = link ? link : "";
      if (!link_stays_inside(*relative, link_target))
        return std::unexpected(refused_entry(name + " -> " + link_target));
      if (auto ok = tree->make_symlink(*relative, link_target, name); !ok) return ok;
      continue;
    }
    if (type != AE_IFREG && type != 0) continue;  // devices, fifos, sockets: never wanted

    // Refused before a byte is written when it says it will not fit.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        budget.would_pass(static_cast<std::uint64_t>(archive_entry_size(entry))))
      return std::unexpected(budget.too_big());
    auto out = tree->create_file(*relative, name);
    if (!out) return std::unexpected(out.error());
    if (auto ok = write_entry(a, entry, *out, budget, observer, total); !ok) return ok;
  }
  // Links are judged once every entry is there: a later entry can change where an earlier link leads.
  if (auto ok = tree->check_links(); !ok) return ok;
  if (observer) observer(total, total);
  return {};
}

}  // namespace

UnpackResult extract_archive(const fs::path& archive_path, ArchiveFormat format, const fs::path& destination,
                             const UnpackLimits& limits, const UnpackObserver& observer) {
  // The blocking pool's work ends as a result, never as an exception that would
  // leave the installation without its failure (or end the program).
  try {
    return extract(archive_path, format, destination, limits, observer);
  } catch (...) {
    return std::unexpected(exception_failure(std::current_exception()));
  }
}

UnpackError exception_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::bad_alloc&) {
    return UnpackError{"mémoire insuffisante pour décompresser l'archive", false};
  } catch (const std::exception& e) {
    return UnpackError{e.what(), false};
  } catch (...) {
    return UnpackError{"décompression interrompue par une erreur inconnue", false};
  }
}

}  // namespace velmora::unpack
