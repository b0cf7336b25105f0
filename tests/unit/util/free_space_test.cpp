#include "util/free_space.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmora {
namespace {

TEST(SizeText, BinaryUnitsOneDecimalRoundedDown) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1, "1 octet"},
      {1023, "1023 octets"},
      {1024, "1 Kio"},
      {1536, "1,5 Kio"},
      {2047, "1,9 Kio"},  // never shown as the next unit up
      {std::uint64_t(512) << 20, "512 Mio"},
      {(std::uint64_t(4) << 30) - 1, "3,9 Gio"},
      {std::uint64_t(16) << 30, "16 Gio"},
      {1'000'000'000'000'000, "909,4 Tio"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
  // What is missing is rounded up, so it never reads as nothing.
  EXPECT_EQ(no_room_text("X", (std::uint64_t(1) << 30) + 1, (std::uint64_t(1) << 30) + 2, std::uint64_t(1) << 30),
            "espace disque insuffisant pour X : il manque 1 octet (1 Gio libres, 1 Gio à garder libres)");
  EXPECT_EQ(no_room_text("X", 2048, (std::uint64_t(1) << 20) + 2049, std::uint64_t(1) << 20),
            "espace disque insuffisant pour X : il manque 1,1 Mio (2 Kio libres, 1 Mio à garder libres)");
}

}  // namespace
}  // namespace velmora
