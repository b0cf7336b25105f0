// The installed program: `make install` puts it in a folder of its own (the
// installed tree, "<prefix>/lib/velmora-launcher") holding the program and a
// marker file. An update is unpacked into "<tree>.part" beside it, the tree
// is renamed to "<tree>.old" and the staging folder to the tree; the previous
// tree is removed once the new program has started. Blocking: the blocking pool.
#pragma once

#include "unpack/unpack.h"
#include "util/free_space.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

inline constexpr std::string_view program_file = "velmora-launcher";
inline constexpr std::string_view install_marker = "velmora-launcher.installed";

struct InstalledTree {
  std::filesystem::path root;

  [[nodiscard]] std::filesystem::path program() const { return root / program_file; }
  [[nodiscard]] std::filesystem::path staging() const;   // "<root>.part"
  [[nodiscard]] std::filesystem::path previous() const;  // "<root>.old"
};

// Whether `program` (the real path of the running executable) runs from the
// folder its build wrote it to, `build_dir`: the same folder, whatever path
// names it. A copy of the program anywhere else is not in its build tree.
[[nodiscard]] bool in_build_tree(const std::filesystem::path& program, const std::filesystem::path& build_dir);

// The tree of the program at `program` when its folder carries the marker
// and is not its build folder (where a marker can only be a stale one);
// none otherwise.
[[nodiscard]] std::optional<InstalledTree> find_installed_tree(const std::filesystem::path& program,
                                                               const std::filesystem::path& build_dir);

// What an unpacked package may take (four times package_cap).
inline constexpr std::uint64_t unpacked_cap = std::uint64_t(2) << 30;

// The version the marker names: its text is "velmora-launcher <version>"
// (the build writes it); none when it is not.
[[nodiscard]] std::optional<std::string> marker_version(const std::filesystem::path& marker);

// Unpacks the verified package into the staging folder (emptied first) and
// checks that it holds an executable program and the marker, and that the
// marker names `version` (the release record's: an older package offered as
// newer is refused). The entries may take unpacked_cap and the volume keeps
// free_space_reserve free (read through `free_space`; empty:
// volume_free_bytes) and unpack::inode_reserve inodes (read through
// `free_inodes`). A failure, an exception included, removes the staging
// folder and ends as the result.
[[nodiscard]] Status unpack_to_staging(const std::filesystem::path& package, const InstalledTree& tree,
                                       std::string_view version, const FreeSpaceQuery& free_space = {},
                                       const unpack::InodeQuery& free_inodes = {});

// Tree to previous, staging to tree; the tree is put back when the second
// rename fails.
[[nodiscard]] Status swap_in_staging(const InstalledTree& tree);

// Removes the previous tree and any staging folder, however deep; one that
// cannot be removed is put aside under a unique name and logged. Trees put
// aside by earlier runs go first (remove_put_aside).
void remove_leftovers(const InstalledTree& tree);

}  // namespace velmora::update
