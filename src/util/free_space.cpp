#include "util/free_space.h"

#include <fmt/format.h>

namespace velmora {

namespace {

// Tenths of the largest unit that leaves a whole part, rounded down or up.
std::string sized(std::uint64_t bytes, bool round_up) {
  static constexpr const char* units[] = {"Kio", "Mio", "Gio", "Tio"};
  if (bytes < 1024) return fmt::format("{} {}", bytes, bytes < 2 ? "octet" : "octets");
  int unit = 0;
  std::uint64_t scale = 1024;
  while (unit < 3 && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  std::uint64_t whole = bytes / scale;
  const std::uint64_t rest = (bytes % scale) * 10;  // below 10 × 2^40: no overflow
  std::uint64_t tenth = rest / scale;
  if (round_up && rest % scale != 0 && ++tenth == 10) {
    tenth = 0;
    ++whole;
  }
  if (tenth == 0) return fmt::format("{} {}", whole, units[unit]);
  return fmt::format("{},{} {}", whole, tenth, units[unit]);
}

}  // namespace

// Rounded down, so that a size just under a limit never reads as the limit.
std::string size_text(std::uint64_t bytes) { return sized(bytes, false); }

std::string no_room_text(std::string_view what, std::optional<std::uint64_t> free, std::uint64_t needed,
                         std::uint64_t reserve) {
  if (!free) return fmt::format("espace disque insuffisant pour {} : espace libre inconnu", what);
  // What is missing, rounded up: never "0".
  const std::uint64_t missing = needed > *free ? needed - *free : 0;
  return fmt::format("espace disque insuffisant pour {} : il manque {} ({} libres, {} à garder libres)", what,
                     sized(missing, true), size_text(*free), size_text(reserve));
}

}  // namespace velmora
