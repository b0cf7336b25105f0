#include "util/spare_buffers.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Empties the process-wide spares (two trims: the first may only clear the
// mark of an earlier take).
void drop_spares() {
  trim_idle_message_buffers();
  trim_idle_message_buffers();
  ASSERT_EQ(spare_message_buffer_bytes(), 0u);
}

std::string with_room(std::size_t room) {
  std::string buffer;
  buffer.reserve(room);
  return buffer;
}

TEST(SpareBuffers, SpareMessageBuffersAreTakenBySizeAndReused) {
  drop_spares();
  constexpr std::size_t step = message_buffer_step;
  // A new buffer has the room asked, rounded up to a step: it never grows while written.
  std::string fresh = take_message_buffer(5 * step + 1);
  EXPECT_EQ(fresh.capacity(), 6 * step);
  EXPECT_GE(take_message_buffer(100).capacity(), 100u);

  // Given back, emptied, and taken again for any message that fits, the
  // smallest that fits first.
  std::string small = with_room(2 * step), large = with_room(8 * step);
  const char* const small_memory = small.data();
  const char* const large_memory = large.data();
  large = "old content";
  give_back_message_buffer(std::move(large));
  give_back_message_buffer(std::move(small));
  EXPECT_EQ(spare_message_buffer_bytes(), 10 * step);
  std::string taken = take_message_buffer(2 * step - 10);
  EXPECT_EQ(taken.data(), small_memory);
  taken = take_message_buffer(3 * step);
  EXPECT_EQ(taken.data(), large_memory);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(spare_message_buffer_bytes(), 0u);

  // A small message takes no spare, and neither a small nor a huge buffer is kept.
  give_back_message_buffer(with_room(step));
  EXPECT_NE(take_message_buffer(100).data(), nullptr);
  EXPECT_EQ(spare_message_buffer_bytes(), step);
  give_back_message_buffer(with_room(step - 1));
  give_back_message_buffer(with_room(spare_message_capacity + 1));
  EXPECT_EQ(spare_message_buffer_bytes(), step);
  drop_spares();
}

TEST(SpareBuffers, SpareMessageBuffersAreBoundedAndFreedWhenIdle) {
  drop_spares();
  constexpr std::size_t each = 384u << 10;  // a 256 KiB chunk's message, rounded
  for (std::size_t i = 0; i < spare_message_bytes / each + 3; ++i) give_back_message_buffer(with_room(each));
  EXPECT_LE(spare_message_buffer_bytes(), spare_message_bytes);
  EXPECT_GT(spare_message_buffer_bytes(), spare_message_bytes - each);

  // A trim after a take keeps them (a transfer is under way) ...
  (void)take_message_buffer(each);
  trim_idle_message_buffers();
  EXPECT_GT(spare_message_buffer_bytes(), 0u);
  // ... the next one, with no take since, frees them all.
  trim_idle_message_buffers();
  EXPECT_EQ(spare_message_buffer_bytes(), 0u);
}

}  // namespace
}  // namespace velmora
