// Room on disk for downloads and unpacking: the free bytes a volume offers,
// the reserve that our writes never eat into, and sizes in the user's words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/free_space.h"

namespace velmora::download {

// Downloads and unpacking stop before the volume's free space drops under this
// (1 GiB), so that the desktop, the logs and the services keep working.
inline constexpr std::uint64_t free_space_reserve = std::uint64_t(1) << 30;

using velmora::FreeSpaceQuery;
using velmora::volume_free_bytes;

// "512 octets", "1,5 Kio", "4 Gio": binary units, one decimal at most, rounded down.
[[nodiscard]] std::string size_text(std::uint64_t bytes);

// The refusal when `free` (none: unknown) is less than `needed`, which
// includes `reserve`: "espace disque insuffisant pour {what} : il manque
// {needed - free} ({free} libres, {reserve} à garder libres)".
[[nodiscard]] std::string no_room_text(std::string_view what, std::optional<std::uint64_t> free, std::uint64_t needed,
                                       std::uint64_t reserve);

}  // namespace velmora::download
