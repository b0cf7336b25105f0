// The process's limit on open descriptors. Every connection, relay and file
// being written holds one, and the usual soft limit (1,024) is far below what
// the system allows a process (the hard limit): the program raises its own at
// start, as servers do. It waits on descriptors with epoll (asio) and poll
// (libcurl through its socket callbacks, GLib's main loop), never select(),
// so descriptors above FD_SETSIZE are safe.
#pragma once

#include "util/result.h"

#include <cstdint>

namespace velmora {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force
};

// Raises the soft limit to the hard one; the error is the system's text.
Result<DescriptorLimit> raise_descriptor_limit();

}  // namespace velmora
