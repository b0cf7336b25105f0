// The sharing rules: whether the PC must stop lending its card now, and why.
// A pure function of the settings, the probes' reading and the card's sample,
// apart from the detector's process list (refreshed here) and its busy count
// (carried from one evaluation to the next). Called by the controller task only.
#pragma once

#include "gpu/detect/detect.h"
#include "settings/settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::gpu {

enum class FullScreen { none, application, direct3d };

// One reading of the desktop; none where the platform could not tell, which
// lets the rule pass, apart from the idle time: unknown, the PC is in use.
struct SystemState {
  std::optional<bool> on_battery;
  std::optional<FullScreen> full_screen;
  // The process of the full-screen window, when the platform names it; with
  // the card's graphics processes it tells a 3D program from any other.
  std::optional<std::uint32_t> full_screen_pid;
  std::optional<std::uint64_t> idle_seconds;
};

inline constexpr std::uint64_t foreign_memory_limit_mb = 1199;  // more than this pauses
inline constexpr std::uint32_t foreign_load_percent = 30;
inline constexpr std::uint32_t busy_evaluations = 3;

// The reason to pause, from the first rule that holds; none lets sharing go on.
std::optional<std::string> pause_reason(GpuDetector& detector, const GpuSettings& settings, const PidSet& own_pids,
                                        const std::optional<GpuSample>& sample, bool requests_in_flight,
                                        const SystemState& system);

}  // namespace velmora::gpu
