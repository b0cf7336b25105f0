// The desktop facts behind the first sharing rules: power source, time since
// the user's last input and whether the active window is full screen. Each
// reading that the platform cannot give is none and is logged once at Warn
// until it can be read again; the rules decide what none means. Reads are
// synchronous and may wait up to `bus_timeout` for the session bus or the
// Wayland compositor: the controller runs them on the blocking pool, one at a
// time.
#pragma once

#include "gpu/rules.h"
#include "settings/settings.h"
#include "util/clock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::gpu {

struct SystemProbeOptions {
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  // X display name (XWayland's in a Wayland session); none: no display.
  std::optional<std::string> display;
  // A Wayland session: X sees only its own clients, so the idle time comes
  // from the session bus and full screen covers X clients only.
  bool wayland = false;
  // The Wayland compositor's socket, whose idle notifications
  // (ext-idle-notify-v1, else org_kde_kwin_idle) give the idle time where the
  // session bus does not; none: not a Wayland session.
  std::optional<std::filesystem::path> wayland_socket;
  // Address of the session bus; none: no bus.
  std::optional<std::string> session_bus;
  // Bounds each wait for the session bus or the compositor.
  std::chrono::milliseconds bus_timeout{500};
  // Times the compositor's idle notifications.
  const Clock* clock = &system_clock();

  // The session's own display and type.
  static SystemProbeOptions from_environment();
};

// On battery: a system battery discharges and no mains supply is online. None
// when the power_supply folder cannot be read.
std::optional<bool> read_on_battery(const std::filesystem::path& root);

class SystemProbe {
 public:
  explicit SystemProbe(SystemProbeOptions options);
  ~SystemProbe();
  SystemProbe(const SystemProbe&) = delete;
  SystemProbe& operator=(const SystemProbe&) = delete;

  // Reads what the settings make the rules use (the battery only with
  // pause_batterie, the idle time only with seulement_inactif).
  SystemState read(const GpuSettings& settings);

 private:
  struct X11;
  struct SessionBus;
  struct Wayland;
  enum class IdleSource { x11, mutter, screensaver, wayland };
  // The source that answered the last reading is asked first
  // (ask_idle_sources). `asked` gets the names of the sources the session
  // offers, every one of them tried when none answered, for the warning.
  std::optional<std::uint64_t> read_idle_seconds(std::uint32_t threshold_minutes, std::vector<std::string_view>& asked);

  SystemProbeOptions options_;
  std::unique_ptr<X11> x11_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Wayland> wayland_;
  std::optional<IdleSource> idle_source_;  // the one that answered the last reading
  bool warned_power_ = false;
  bool warned_idle_ = false;
  bool warned_full_screen_ = false;
};

}  // namespace velmora::gpu
