/*
 * Reads the NVIDIA card and the process list for the controller. detect_gpu builds a GpuDetector
 * from NVML (when it loads) and a process lister. sample_gpu reads the first card's memory,
 * processes and status. own_process_tree expands root pids to their descendants using a freshly
 * read process list, which the detector then keeps.
 */
#include "gpu/detect/detect.h"

#include "util/log.h"

namespace velmora::gpu {

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

}  // namespace

GpuDetector::GpuDetector(std::unique_ptr<Nvml> nvml_library, ProcessLister lister)
    : nvml(std::move(nvml_library)), lister_(std::move(lister)) {}

// An empty lister yields an empty list, so no descendants are found.
void GpuDetector::refresh_processes() { processes = lister_ ? lister_() : std::vector<ProcessEntry>{}; }

GpuDetector detect_gpu(DetectOptions options) {
  std::unique_ptr<Nvml> nvml;
  if (auto loaded = Nvml::load(options.nvml_library)) {
    nvml = std::move(*loaded);
  } else {
    log::detect()->warn("NVML indisponible : pas de carte NVIDIA détectée");
    log::detect()->debug("{}", loaded.error());
  }
  ProcessLister lister = std::move(options.list_processes);
  // proc_root is captured by value, so the lister does not depend on options after return.
  if (!lister) lister = [root = options.proc_root] { return read_process_table(root); };
  return GpuDetector(std::move(nvml), std::move(lister));
}

std::optional<GpuSample> sample_gpu(GpuDetector& detector, const PidSet& own_pids) {
  if (!detector.nvml) return std::nullopt;
  const Nvml& nvml = *detector.nvml;
  auto device = nvml.device(0);
  if (!device) return std::nullopt;
  auto memory = nvml.memory(*device);
  if (!memory) return std::nullopt;

  GpuSample sample;
  // Integer division truncates: 8589934591 bytes gives 8191 MB.
  sample.total_mb = memory->total_bytes / mib;
  sample.used_mb = memory->used_bytes / mib;
  // Compute first, then graphics; a process in both lists appears twice.
  for (auto kind : {NvmlProcessKind::compute, NvmlProcessKind::graphics}) {
    auto listed = nvml.processes(*device, kind);
    // A failed list for one kind is skipped, and the sample is still returned.
    if (!listed) continue;
    for (const auto& p : *listed) {
      // Graphics pids are recorded before the own-process filter, so our own drawing processes
      // stay in that list.
      if (kind == NvmlProcessKind::graphics) sample.graphics_pids.push_back(p.pid);
      if (own_pids.contains(p.pid)) continue;
      sample.processes.push_back({p.pid, p.used_bytes.value_or(0) / mib});
    }
  }
  sample.name = nvml.name(*device).value_or("");
  sample.temperature = nvml.temperature(*device).value_or(0);
  sample.utilisation = nvml.utilisation(*device).value_or(0);
  return sample;
}

PidSet own_process_tree(GpuDetector& detector, const std::vector<std::uint32_t>& roots) {
  PidSet own(roots.begin(), roots.end());
  if (roots.empty()) return own;
  detector.refresh_processes();
  // A child may come before its parent in the list (ids wrap), so pass again
  // until a pass adds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : detector.processes) {
      // insert's second is false for a pid already present, so a pass grows only when it adds a
      // new id. With root 10 and the list [30 parent 20, 20 parent 10], the first pass adds 20,
      // the second adds 30 and the third adds nothing.
      if (p.parent && own.contains(*p.parent) && own.insert(p.pid).second) grew = true;
    }
  }
  return own;
}

}  // namespace velmora::gpu
