// What the peer has taken of a TCP connection's bytes, as the kernel tells it.
// A write call completes only once the kernel has room for it, and the kernel
// makes room only when a third of its send buffer has drained: a slow peer
// takes bytes for minutes while no write completes. What it acknowledged shows
// each of its takes.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::net {

struct SendProgress {
  std::uint64_t acknowledged = 0;    // by the peer, since the connection began
  std::uint64_t unacknowledged = 0;  // in the send queue, sent or not
};

// None when the descriptor is not a connected TCP socket.
std::optional<SendProgress> tcp_send_progress(int descriptor);

}  // namespace velmora::net
