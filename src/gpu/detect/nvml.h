// The NVIDIA management library, loaded at run time. Only the handful of calls
// the detector makes are bound; their declarations are our own, written from
// the library's public C ABI. Not thread-safe: the detector's owner calls it.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gpu {

inline constexpr const char* nvml_default_library = "libnvidia-ml.so.1";

struct NvmlMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};

struct NvmlProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> used_bytes;  // none: the driver does not know
};

enum class NvmlProcessKind { compute, graphics };

class Nvml {
 public:
  // Loads the library at `path` and initialises it; the error says which step failed.
  [[nodiscard]] static Result<std::unique_ptr<Nvml>> load(const std::string& path);
  ~Nvml();
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // Opaque handle of one card, valid while this object lives.
  struct Device {
    void* raw = nullptr;
  };

  // Each query answers none on any failure of the library.
  [[nodiscard]] std::optional<Device> device(std::uint32_t index) const;
  [[nodiscard]] std::optional<NvmlMemory> memory(Device d) const;
  [[nodiscard]] std::optional<std::vector<NvmlProcess>> processes(Device d, NvmlProcessKind kind) const;
  [[nodiscard]] std::optional<std::string> name(Device d) const;
  [[nodiscard]] std::optional<std::uint32_t> temperature(Device d) const;
  [[nodiscard]] std::optional<std::uint32_t> utilisation(Device d) const;

  struct Api;

 private:
  Nvml(void* handle, std::unique_ptr<Api> api);
  void* handle_;
  std::unique_ptr<Api> api_;
};

}  // namespace velmora::gpu
