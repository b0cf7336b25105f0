// The end of the program as one operation with a deadline.
//   1. begin(), on the main thread from the desktop's exit handler: the bridge
//      refuses commands from then on, and the GPU off report is queued for
//      the hub session.
//   2. wind_down(), on the runtime once the event loop has returned: the hub
//      writer gets at most `drain_limit` to send what is queued, then the
//      long-lived tasks are aborted and awaited for at most `abort_limit`.
// The caller then stops the runtime.
#pragma once

#include "app/shell.h"
#include "util/async.h"
#include "util/clock.h"

#include <atomic>
#include <chrono>
#include <string_view>

namespace velmora::app {

// What a command called during the end gets.
inline constexpr std::string_view closing_text = "le launcher se ferme";

class Shutdown {
 public:
  // Main thread; later calls do nothing.
  void begin(const ShellRef& shell);
  [[nodiscard]] bool closing() const { return closing_.load(); }
  // Runtime task; never fails.
  Task<void> wind_down(ShellRef shell, Duration drain_limit = std::chrono::milliseconds(300),
                       Duration abort_limit = std::chrono::seconds(1));

 private:
  std::atomic<bool> closing_{false};
  std::atomic<bool> report_queued_{false};
};

}  // namespace velmora::app
