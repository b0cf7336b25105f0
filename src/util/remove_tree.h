// Removing the trees a run leaves behind (staging folders, a replaced
// installation), however deep: fs::remove_all keeps one folder open per level
// and fails once the levels pass the descriptor limit, so such a tree would
// block its place for good.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmora {

// Removes `path` and everything beneath it. A symbolic link is removed, never
// followed; a few descriptors stay open whatever the depth, and a folder is
// left for its parent through "..", checked to be the folder it came from, so
// a tree moved meanwhile stops the removal instead of reaching outside it. A
// missing path is success. Blocking.
[[nodiscard]] std::error_code remove_tree(const std::filesystem::path& path);

// Frees the place of a leftover: removes it, or when that fails renames it
// aside under a unique name beside it ("<name>.abandonne-<random>") and logs
// both paths, so that the caller can go on. The removal's error only when the
// rename fails too (also logged). Blocking.
[[nodiscard]] std::error_code clear_leftover(const std::filesystem::path& path);

// The put-aside trees one sweep tries at most: each may be a whole service
// tree, and sweeps come at each start and before each installation.
inline constexpr std::size_t put_aside_sweep_limit = 8;

// Removes the trees clear_leftover put aside in `folder` whose names begin
// with `prefix`, up to put_aside_sweep_limit of them. One that still cannot
// be removed stays, logged once per run and not tried again in it. Returns
// how many went. Blocking.
std::size_t remove_put_aside(const std::filesystem::path& folder, std::string_view prefix = {});

}  // namespace velmora
