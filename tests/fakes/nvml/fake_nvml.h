// Control side of the fake NVML library: tests script what each call answers.
// The library exports the NVML symbols the detector binds, so the real loader
// opens it by path.
#pragma once

#include <cstdint>

extern "C" {

inline constexpr int fake_nvml_success = 0;
inline constexpr int fake_nvml_error_unknown = 999;
inline constexpr int fake_nvml_error_not_found = 6;
inline constexpr std::uint64_t fake_nvml_not_available = ~0ULL;

struct FakeNvmlProcess {
  unsigned pid;
  unsigned long long used_bytes;
};

struct FakeNvmlScript {
  int init_result;
  int device_result;
  int memory_result;
  unsigned long long total_bytes;
  unsigned long long used_bytes;
  int compute_result;
  unsigned compute_count;
  FakeNvmlProcess compute[64];
  int graphics_result;
  unsigned graphics_count;
  FakeNvmlProcess graphics[64];
  int name_result;
  char name[96];
  int temperature_result;
  unsigned temperature;
  unsigned temperature_rise;  // added to `temperature` after each reading
  int utilisation_result;
  unsigned utilisation;
  // Observations.
  int init_calls;
  int shutdown_calls;
  unsigned last_device_index;
  unsigned last_memory_version;
  unsigned last_temperature_sensor;
};

// Resets the script to a healthy card with no processes and returns it.
FakeNvmlScript* fake_nvml_reset();
FakeNvmlScript* fake_nvml_script();
}
