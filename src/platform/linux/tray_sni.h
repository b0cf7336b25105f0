// The tray's StatusNotifierItem: its timing rules, apart so that tests reach
// them without a bus.
#pragma once

#include <chrono>
#include <optional>

namespace velmora::platform::sni {

// A watcher may own its name before it exports its object: registering then
// fails, and is tried again after these pauses (about 6 s in all), then
// given up until the watcher or a host comes again.
[[nodiscard]] constexpr std::optional<std::chrono::milliseconds> registration_retry_delay(int failures) {
  if (failures < 1 || failures > 5) return std::nullopt;
  return std::chrono::milliseconds(200 << (failures - 1));
}

// How long a close request waits for the watcher to say whether a host
// shows the icon; no answer in that time counts as no icon.
inline constexpr std::chrono::milliseconds host_query_timeout{500};

}  // namespace velmora::platform::sni
