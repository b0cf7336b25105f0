// The local services' installation: their places in the local folder, the
// installed test, and the installation tasks that the GPU controller spawns.
// Tasks run on the runtime; unpacking runs on the blocking pool.
#pragma once

#include "download/download.h"
#include "gpu/runtime/layout.h"
#include "util/async.h"
#include "util/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::gpu::runtime {

using unpack::UnpackError;
using unpack::UnpackObserver;
using unpack::UnpackResult;

inline constexpr std::string_view downloads_folder = "telechargements";

// runtime/ComfyUI_windows_portable in the local folder.
[[nodiscard]] std::filesystem::path comfy_dir(const std::filesystem::path& local_dir);
// Whether the service of `kind` is installed ("image", else "llm"); never for
// a kind the platform does not offer.
[[nodiscard]] bool runtime_installed(const std::filesystem::path& local_dir, const PlatformLayout& layout,
                                     std::string_view kind);

// What an installation needs of the program; app fills it.
struct InstallLinks {
  std::filesystem::path local_dir;
  PlatformLayout layout;
  download::DownloadLinks download;  // its clock, `show` and `free_space` serve the unpacking too
  unpack::InodeQuery free_inodes;    // empty: unpack::volume_free_inodes
};

// Whether unpack_into_place put the tree in place: false when the archive's
// tree lacks the installed test (nothing is placed then).
using Placed = std::expected<bool, UnpackError>;

// Blocking, and throws nothing: checks the pinned digest, unpacks `archive`
// into a staging folder beside the row's unpack folder and, when it holds the
// installed test, moves the result into place, the entry holding the
// installed test last. A staging folder left by an interrupted run is removed
// first; a failure leaves neither the staging folder nor any entry it moved.
// The entries may take the row's max_unpacked and be max_entries, and the
// volume keeps free_space_reserve free (read through `free_space`;
// empty: volume_free_bytes) and unpack::inode_reserve inodes
// (`free_inodes`). `observer` sees the archive bytes read of its size.
[[nodiscard]] Placed unpack_into_place(const std::filesystem::path& archive, const ServiceLayout& row,
                                       const std::filesystem::path& local_dir, const FreeSpaceQuery& free_space = {},
                                       const unpack::InodeQuery& free_inodes = {}, const UnpackObserver& observer = {});

// Removes what earlier failed installations of `row` could only put aside
// (beside its staging folder and in its unpack folder), up to the sweep's
// bound each. Blocking; at start and before each unpacking.
void remove_put_aside_trees(const std::filesystem::path& local_dir, const ServiceLayout& row);

// Downloads (or reuses) the kind's archive (at most the row's max_archive),
// unpacks it and checks the result. The error is one text (the download's,
// "décompression de ComfyUI : …", the reader's or file system's own,
// "installation incomplète"). An archive whose data fails, escapes its folder
// or unpacks past the row's max_unpacked is deleted, so that the next attempt
// fetches it again; one that met a full disk is kept.
[[nodiscard]] Task<Status> install_runtime(std::string kind, const InstallLinks& links);

}  // namespace velmora::gpu::runtime
