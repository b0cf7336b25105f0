// Where an archive's entries are written: beneath one folder, never through a
// link. Every folder on an entry's way is opened from the folder's descriptor
// with the kernel's beneath rules and no link followed; files, links and hard
// links are made relative to those descriptors, and at the end every link in
// the tree must resolve inside it, against what the whole archive made. The
// tree's depth is bounded by the entries' (max_path_depth), and so is every
// walk of it. Blocking: used on the unpacking thread only.
#pragma once

#ifndef VELMORA_INSIDE_UNPACK
#error "unpack/tree_writer.h is internal to the unpack module"
#endif

#include "unpack/errors.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::unpack {

// One file being written; closed by finish() or on destruction.
class TreeFile {
 public:
  TreeFile() = default;
  TreeFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TreeFile(TreeFile&& other) noexcept;
  TreeFile& operator=(TreeFile&& other) noexcept;
  TreeFile(const TreeFile&) = delete;
  TreeFile& operator=(const TreeFile&) = delete;
  ~TreeFile();

  // Writes `size` bytes at `offset` (a hole stays between).
  [[nodiscard]] Done write_at(const void* data, std::size_t size, std::uint64_t offset);
  // Gives the file its full length (a trailing hole), its mode, and closes it.
  [[nodiscard]] Done finish(std::uint64_t length, bool executable);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

class TreeWriter {
 public:
  // Asked before each folder the writer makes on an entry's way; its refusal
  // stops the entry.
  using BeforeFolder = std::function<Done()>;

  // Creates `root` with its parents and holds it open.
  [[nodiscard]] static std::expected<TreeWriter, UnpackError> open(const std::filesystem::path& root,
                                                                   BeforeFolder before_folder = {});
  TreeWriter(TreeWriter&& other) noexcept;
  TreeWriter& operator=(TreeWriter&&) = delete;
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;
  ~TreeWriter();

  // `relative` comes from safe_entry_path (no "..", not empty); `name` is the
  // entry's name as the archive gives it, for the refusal's text. A file,
  // link or hard link replaces a file or link already at its place.
  [[nodiscard]] Done make_directory(const std::filesystem::path& relative, std::string_view name);
  [[nodiscard]] std::expected<TreeFile, UnpackError> create_file(const std::filesystem::path& relative,
                                                                 std::string_view name);
  [[nodiscard]] Done make_symlink(const std::filesystem::path& relative, const std::string& target,
                                  std::string_view name);
  // `source` (another entry's path) is found without following any link; a
  // source that is missing or a folder is the archive's fault.
  [[nodiscard]] Done make_hard_link(const std::filesystem::path& relative, const std::filesystem::path& source,
                                    std::string_view name);
  // Every symbolic link in the tree leads inside it (or to nothing yet there);
  // a link that leads out, or round in a loop, is refused. The walk holds one
  // open folder per level and the current relative path, nothing more.
  [[nodiscard]] Done check_links() const;

 private:
  TreeWriter(int fd, std::filesystem::path root, BeforeFolder before_folder)
      : fd_(fd), root_(std::move(root)), before_folder_(std::move(before_folder)) {}
  int fd_ = -1;
  std::filesystem::path root_;
  BeforeFolder before_folder_;
};

}  // namespace velmora::unpack
