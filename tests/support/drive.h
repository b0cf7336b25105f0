// Runs a test's io_context on the test thread until a condition holds. Virtual
// time is settled at every turn; the real-time limit only bounds a hang.
#pragma once

#include "util/clock.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace velmora::testing {

inline bool drive_until(boost::asio::io_context& io, const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ManualClock::settle(io);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    if (io.run_for(std::chrono::milliseconds(2)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits for work on other threads (a runtime, a server) to reach a state;
// real time only bounds how long a failing test waits.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace velmora::testing
