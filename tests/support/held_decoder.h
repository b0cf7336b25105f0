// A stand-in for the icon decoding child: each decoding holds its slot thread
// until the test lets it go, as a costly image holds a real decoder for its
// seconds of CPU, then gives `answer` of the bytes. It counts what entered and
// how many ran at once, apart from the code under test's own counts.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace velmora::testing {

class HeldDecoder : public std::enable_shared_from_this<HeldDecoder> {
 public:
  using Icon = std::optional<std::vector<std::uint8_t>>;
  using Decode = std::function<Icon(std::span<const std::uint8_t>)>;

  // Refuses every image unless told otherwise.
  std::function<Icon(std::span<const std::uint8_t>)> answer = [](std::span<const std::uint8_t>) { return Icon(); };

  // What the decoding slots run; it keeps the stand-in alive.
  Decode decode() {
    return [self = shared_from_this()](std::span<const std::uint8_t> bytes) {
      std::unique_lock lock(self->mutex_);
      ++self->entered_;
      self->most_ = std::max(self->most_, ++self->running_);
      self->changed_.notify_all();
      self->changed_.wait(lock, [&] { return self->passes_ > 0; });
      --self->passes_;
      --self->running_;
      lock.unlock();
      return self->answer(bytes);
    };
  }

  // Lets `n` decodings end (those running, then those to come).
  void let_go(std::size_t n = 1) {
    std::lock_guard lock(mutex_);
    passes_ += n;
    changed_.notify_all();
  }
  // From now on nothing is held.
  void let_all_go() { let_go(std::numeric_limits<std::size_t>::max() / 2); }
  // From now on every decoding is held again.
  void hold() {
    std::lock_guard lock(mutex_);
    passes_ = 0;
  }

  [[nodiscard]] std::size_t entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  [[nodiscard]] std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  [[nodiscard]] std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t passes_ = 0;
  std::size_t entered_ = 0;
  std::size_t running_ = 0;
  std::size_t most_ = 0;
};

}  // namespace velmora::testing
