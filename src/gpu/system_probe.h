// The desktop facts behind the first sharing rules: power source, time since
// the user's last input and whether the active window is full screen. Each
// reading that the platform cannot give is none (its rule then passes) and is
// logged once at Warn until it can be read again. Owned and called by the
// controller task only; reads are synchronous and short.
#pragma once

#include "gpu/rules.h"
#include "settings/settings.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::gpu {

struct SystemProbeOptions {
  std::filesystem::path power_supply_root = "/sys/class/power_supply";
  std::optional<std::string> display;  // X display name; none: no display
  bool wayland = false;                // a Wayland session: X sees only its own clients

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
  SystemProbeOptions options_;
  std::unique_ptr<X11> x11_;
  bool warned_power_ = false;
  bool warned_idle_ = false;
  bool warned_full_screen_ = false;
};

}  // namespace velmora::gpu
