// Free bytes of the volume holding a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace velmora {

// Free bytes of the volume holding a path, for an unprivileged writer (the
// launcher is one); none when unknown, which callers count as no room. Blocking.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
[[nodiscard]] std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path);

}  // namespace velmora
