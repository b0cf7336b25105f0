#include "favicon/decode_slots.h"

#include "util/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora {

// One decoding's answer, handed from its slot thread to its caller.
struct DecodeSlots::Pending {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> icon;
  WakeSignal done;
};

DecodeSlots::DecodeSlots(std::size_t slots, IconDecoder child)
    : slots_(slots == 0 ? 1 : slots), stopping_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), permits_(slots_) {
  if (stopping_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  child.stop = stopping_;
  decode_ = [child = std::move(child)](std::span<const std::uint8_t> bytes) {
    return normalize_icon_in_child(child, bytes).png;
  };
}

DecodeSlots::DecodeSlots(std::size_t slots, Decode decode)
    : slots_(slots == 0 ? 1 : slots), decode_(std::move(decode)), permits_(slots_) {}

DecodeSlots::~DecodeSlots() {
  // Stays readable: the children running, and those about to start, are killed.
  if (stopping_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stopping_, &one, sizeof one);
  }
  // Stops and joins the threads while the permits and the decoder still exist.
  threads_.reset();
  if (stopping_ >= 0) ::close(stopping_);
}

asio::thread_pool& DecodeSlots::threads() {
  // Made with the first decoding: a program that decodes no icon keeps no idle threads.
  std::call_once(threads_made_, [this] { threads_.emplace(slots_); });
  return *threads_;
}

Task<DecodeSlots::Slot> DecodeSlots::slot() { co_return co_await permits_.acquire(); }

Task<std::optional<std::vector<std::uint8_t>>> DecodeSlots::normalize(std::vector<std::uint8_t> bytes) {
  auto free = co_await permits_.acquire();
  auto decoding = normalize(std::move(free), std::move(bytes));
  co_return co_await std::move(decoding);
}

Task<std::optional<std::vector<std::uint8_t>>> DecodeSlots::normalize(Slot permit, std::vector<std::uint8_t> bytes) {
  auto pending = std::make_shared<Pending>();
  ++started_;
  ++running_;
  // The decoding owns its permit: the slot stays taken until the child has
  // ended, whether or not its caller still waits.
  auto decode = [this, permit = std::move(permit), pending, bytes = std::move(bytes)]() mutable {
    std::optional<std::vector<std::uint8_t>> icon;
    try {
      icon = decode_(bytes);
    } catch (const std::exception&) {
      // A decoding that failed in the program (no memory to start the child) is a refused icon.
    }
    {
      std::lock_guard lock(pending->mutex);
      pending->icon = std::move(icon);
    }
    --running_;
    permit.release();
    pending->done.raise();
  };
  asio::post(threads(), std::move(decode));
  co_await pending->done.wait();
  std::lock_guard lock(pending->mutex);
  co_return std::move(pending->icon);
}

}  // namespace velmora
