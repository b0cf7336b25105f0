#include "util/spare_buffers.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

namespace {

struct SpareBuffers {
  std::mutex mutex;
  std::vector<std::string> buffers;  // by capacity, smallest first
  std::size_t bytes = 0;             // their capacities
  bool taken = false;                // since the last trim
};

SpareBuffers& spare_buffers() {
  static SpareBuffers spares;
  return spares;
}

}  // namespace

std::string take_message_buffer(std::size_t size) {
  std::string buffer;
  // Small messages are cheap to allocate, and would hold a large spare.
  if (size < message_buffer_step) {
    buffer.reserve(size);
    return buffer;
  }
  SpareBuffers& spares = spare_buffers();
  {
    std::lock_guard lock(spares.mutex);
    spares.taken = true;
    auto it = std::ranges::find_if(spares.buffers, [&](const std::string& b) { return b.capacity() >= size; });
    if (it != spares.buffers.end()) {
      buffer = std::move(*it);
      spares.buffers.erase(it);
      spares.bytes -= buffer.capacity();
      return buffer;
    }
  }
  buffer.reserve((size + message_buffer_step - 1) / message_buffer_step * message_buffer_step);
  return buffer;
}

void give_back_message_buffer(std::string buffer) {
  // Small ones are never taken from the spares; large ones would hold memory for long.
  if (buffer.capacity() < message_buffer_step || buffer.capacity() > spare_message_capacity) return;
  buffer.clear();
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  if (spares.bytes + buffer.capacity() > spare_message_bytes) return;
  spares.bytes += buffer.capacity();
  auto at = std::ranges::upper_bound(spares.buffers, buffer.capacity(), {},
                                     [](const std::string& b) { return b.capacity(); });
  spares.buffers.insert(at, std::move(buffer));
}

void trim_idle_message_buffers() {
  std::vector<std::string> dropped;  // freed after the lock
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  if (std::exchange(spares.taken, false)) return;
  dropped.swap(spares.buffers);
  spares.bytes = 0;
}

std::size_t spare_message_buffer_bytes() {
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  return spares.bytes;
}

}  // namespace velmora
