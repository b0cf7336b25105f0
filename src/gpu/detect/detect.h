// The NVIDIA card and the process list, for the GPU controller. The controller
// task owns the one GpuDetector and is its only caller; every call here is
// synchronous (NVML and /proc reads), so the controller runs them on the
// blocking pool when it must not stall the runtime.
#pragma once

#include "gpu/detect/nvml.h"
#include "gpu/detect/process_table.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::gpu {

using PidSet = std::unordered_set<std::uint32_t>;

struct GpuProcessUse {
  std::uint32_t pid = 0;
  std::uint64_t mib = 0;
  bool operator==(const GpuProcessUse&) const = default;
};

// One reading of the first card.
struct GpuSample {
  std::string name;
  std::vector<GpuProcessUse> processes;  // outside the own process set
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  std::uint32_t temperature = 0;
  std::uint32_t utilisation = 0;
  // Every process in the card's graphics list (own ones included): those that
  // draw on it, such as a full-screen 3D program.
  std::vector<std::uint32_t> graphics_pids;
  bool operator==(const GpuSample&) const = default;
};

using ProcessLister = std::function<std::vector<ProcessEntry>()>;

struct DetectOptions {
  std::string nvml_library = nvml_default_library;
  std::filesystem::path proc_root = "/proc";
  ProcessLister list_processes;  // empty: read_process_table(proc_root)
};

class GpuDetector {
 public:
  GpuDetector(std::unique_ptr<Nvml> nvml, ProcessLister lister);
  GpuDetector(GpuDetector&&) noexcept = default;
  GpuDetector& operator=(GpuDetector&&) noexcept = default;
  GpuDetector(const GpuDetector&) = delete;
  GpuDetector& operator=(const GpuDetector&) = delete;

  // Reads the whole list again; processes that ended are gone.
  void refresh_processes();

  std::vector<ProcessEntry> processes;
  std::unique_ptr<Nvml> nvml;    // none when the library could not be loaded; never retried
  std::uint32_t busy_count = 0;  // consecutive evaluations with foreign load (sharing rules)

 private:
  ProcessLister lister_;
};

// Loads NVML once; without it logs one Warn and keeps going without a card.
GpuDetector detect_gpu(DetectOptions options = {});

// None without NVML, without device 0 or without its memory reading; the other
// readings fall back to "" or 0 one by one.
std::optional<GpuSample> sample_gpu(GpuDetector& detector, const PidSet& own_pids);

// The given processes and all their descendants. With no id given, the empty
// set, and the process list is left untouched.
PidSet own_process_tree(GpuDetector& detector, const std::vector<std::uint32_t>& roots);

}  // namespace velmora::gpu
