#pragma once

#include <cstddef>
#include <string>

namespace velmora {

// Spare buffers for outgoing hub messages. The session's writer gives each
// message's buffer back once it is written, and the tunnel writes its next
// "data" message into one: a transfer then allocates, and faults in, no new
// memory per message. A buffer is taken for the size of the message to come:
// the smallest spare with that room, else a new one with that room rounded up
// to message_buffer_step, so that it never grows (and moves) while it is
// written and messages of a similar size share buffers; messages smaller than
// a step get a buffer of their own size and are not kept. Spares hold at most
// spare_message_bytes together, enough for what the session's queue holds at
// its bound (hub_queue_limit) and the messages being filled and written, so
// that a transfer that fills the queue recycles its buffers; none is kept over
// spare_message_capacity. Spares that go unused from one
// trim_idle_message_buffers() to the next are freed. Any thread.
//
// The bound of the hub session's outgoing queue: while it holds more, the
// tunnel's replies wait before they are queued and the session reads no
// further message of the hub's.
inline constexpr std::size_t hub_queue_limit = 8u << 20;
inline constexpr std::size_t spare_message_bytes = 12u << 20;
inline constexpr std::size_t spare_message_capacity = 1u << 20;
inline constexpr std::size_t message_buffer_step = 64u << 10;
static_assert(spare_message_bytes >= hub_queue_limit + 2 * spare_message_capacity,
              "the spares cover what the session's queue holds at its bound");
// Empty, with room for at least `size` bytes.
std::string take_message_buffer(std::size_t size);
void give_back_message_buffer(std::string buffer);
// Frees every spare when none was taken since the last call; the session's
// pinger calls it, so an idle program holds no spares for long.
void trim_idle_message_buffers();
// The room that spares hold now.
std::size_t spare_message_buffer_bytes();

}  // namespace velmora
