// Room on disk: the free bytes a volume offers, the reserve that downloads and
// unpacking never eat into, and sizes in the user's words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Free bytes of the volume holding a path, for an unprivileged writer (the
// launcher is one); none when unknown, which callers count as no room. Blocking.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
[[nodiscard]] std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path);

// Downloads and unpacking stop before the volume's free space drops under this
// (1 GiB), so that the desktop, the logs and the services keep working.
inline constexpr std::uint64_t free_space_reserve = std::uint64_t(1) << 30;

// "512 octets", "1,5 Kio", "4 Gio": binary units, one decimal at most, rounded down.
[[nodiscard]] std::string size_text(std::uint64_t bytes);

// The refusal when `free` (none: unknown) is less than `needed`, which
// includes `reserve`: "espace disque insuffisant pour {what} : il manque
// {needed - free} ({free} libres, {reserve} à garder libres)".
[[nodiscard]] std::string no_room_text(std::string_view what, std::optional<std::uint64_t> free, std::uint64_t needed,
                                       std::uint64_t reserve);

}  // namespace velmora
