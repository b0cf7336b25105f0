// Decoding slots: the children that turn a site's bytes into icons run on
// threads of their own, a fixed number at a time, never on the program's
// blocking pool, whose other work (settings, tokens, shortcuts, the GPU's
// probes) would otherwise queue behind a decoder's seconds of CPU. Callers
// are runtime tasks on any executor; the decoding itself runs on the slots'
// threads, started with the first decoding. When the slots go (the program's
// end), the children still running are killed rather than waited for.
#pragma once

#include "favicon/icon_process.h"
#include "util/async.h"
#include "util/async_semaphore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

// Decoding children running at once, the program's whole share.
inline constexpr std::size_t icon_decode_slots = 2;

class DecodeSlots {
 public:
  // Blocking: a site's bytes to the normalised icon PNG, or none.
  using Decode = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

  // A free slot, to decode on.
  using Slot = AsyncSemaphore::Permit;

  // The decoding child.
  explicit DecodeSlots(std::size_t slots = icon_decode_slots, IconDecoder child = {});
  // Blocking `decode` in place of the child (tests).
  DecodeSlots(std::size_t slots, Decode decode);
  // Kills the children still running and waits for their ends.
  ~DecodeSlots();
  DecodeSlots(const DecodeSlots&) = delete;
  DecodeSlots& operator=(const DecodeSlots&) = delete;

  // A slot once one is free, in the callers' order. A caller cancelled while
  // it waits leaves no trace.
  Task<Slot> slot();
  // The icon of `bytes`, decoded on `slot`. A caller cancelled while its
  // decoding runs returns at once, and the decoding keeps its slot until it
  // ends, so the bound counts every child alive.
  Task<std::optional<std::vector<std::uint8_t>>> normalize(Slot slot, std::vector<std::uint8_t> bytes);
  // Both in turn.
  Task<std::optional<std::vector<std::uint8_t>>> normalize(std::vector<std::uint8_t> bytes);

  // Decodings in progress, and started since the slots were made.
  [[nodiscard]] std::size_t running() const { return running_.load(); }
  [[nodiscard]] std::size_t started() const { return started_.load(); }
  // Callers waiting for a slot.
  [[nodiscard]] std::size_t waiting() const { return permits_.waiting(); }

 private:
  struct Pending;
  asio::thread_pool& threads();

  std::size_t slots_;
  // Readable once the slots go: the children running are killed.
  int stopping_ = -1;
  Decode decode_;
  // Before the threads: a decoding not yet run when they stop returns its permit here.
  AsyncSemaphore permits_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> started_{0};
  std::once_flag threads_made_;
  std::optional<asio::thread_pool> threads_;
};

}  // namespace velmora
