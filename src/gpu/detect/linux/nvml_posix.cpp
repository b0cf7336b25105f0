/*
 * Binds the NVIDIA management library's C entry points at run time and wraps them in Nvml's
 * queries. load opens the library, resolves each symbol into an Api table of function pointers,
 * and requires only init, shutdown, handle lookup and memory info before initialising the library.
 * The destructor undoes both steps in reverse. A Device is the raw handle from device(), passed
 * unchanged to the other queries. Each query answers none when the library reports failure or when
 * its optional symbol was not found.
 */
#include "gpu/detect/nvml.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora::gpu {

namespace {

// The library's C ABI, as far as we use it.
using NvmlReturn = int;
using NvmlDeviceRaw = void*;
constexpr NvmlReturn nvml_success = 0;
// processes() reads this code as "buffer too small", with the count argument then holding the size
// it needs.
constexpr NvmlReturn nvml_insufficient_size = 7;
constexpr unsigned nvml_temperature_gpu = 0;
// A used_gpu_memory with every bit set is taken as unknown, so processes() leaves used_bytes
// empty.
constexpr unsigned long long nvml_value_not_available = ~0ULL;
constexpr unsigned nvml_name_buffer = 96;

// The field order must match the library's record. The version word puts the struct's size in the
// low bits and 2 in the top byte: a 40-byte layout gives 40 | 0x02000000.
struct NvmlMemoryV2 {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// Versioned records carry their size and version in one word.
constexpr unsigned nvml_memory_v2_version = static_cast<unsigned>(sizeof(NvmlMemoryV2)) | (2u << 24);

struct NvmlProcessInfo {
  unsigned int pid;
  unsigned long long used_gpu_memory;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};

struct NvmlUtilization {
  unsigned int gpu;
  unsigned int memory;
};

template <class Fn>
Fn* symbol(void* handle, const char* name) {
  // dlsym gives null for a missing name; load and every optional query test the pointer before
  // calling it.
  return reinterpret_cast<Fn*>(dlsym(handle, name));
}

}  // namespace

struct Nvml::Api {
  NvmlReturn (*init)() = nullptr;
  NvmlReturn (*shutdown)() = nullptr;
  NvmlReturn (*handle_by_index)(unsigned, NvmlDeviceRaw*) = nullptr;
  NvmlReturn (*memory_info)(NvmlDeviceRaw, NvmlMemoryV2*) = nullptr;
  NvmlReturn (*compute_processes)(NvmlDeviceRaw, unsigned*, NvmlProcessInfo*) = nullptr;
  NvmlReturn (*graphics_processes)(NvmlDeviceRaw, unsigned*, NvmlProcessInfo*) = nullptr;
  NvmlReturn (*name)(NvmlDeviceRaw, char*, unsigned) = nullptr;
  NvmlReturn (*temperature)(NvmlDeviceRaw, unsigned, unsigned*) = nullptr;
  NvmlReturn (*utilisation)(NvmlDeviceRaw, NvmlUtilization*) = nullptr;
};

Result<std::unique_ptr<Nvml>> Nvml::load(const std::string& path) {
  // RTLD_NOW resolves everything at once; RTLD_LOCAL keeps the library's symbols out of the global
  // namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    // dlerror can return null, and the path is reported instead.
    return fail(std::string("chargement de NVML : ") + (why ? why : path));
  }
  auto api = std::make_unique<Api>();
  api->init = symbol<NvmlReturn()>(handle, "nvmlInit_v2");
  api->shutdown = symbol<NvmlReturn()>(handle, "nvmlShutdown");
  api->handle_by_index = symbol<NvmlReturn(unsigned, NvmlDeviceRaw*)>(handle, "nvmlDeviceGetHandleByIndex_v2");
  api->memory_info = symbol<NvmlReturn(NvmlDeviceRaw, NvmlMemoryV2*)>(handle, "nvmlDeviceGetMemoryInfo_v2");
  // The remaining calls are optional: a driver without one just lacks that reading.
  api->compute_processes =
      symbol<NvmlReturn(NvmlDeviceRaw, unsigned*, NvmlProcessInfo*)>(handle, "nvmlDeviceGetComputeRunningProcesses_v3");
  api->graphics_processes = symbol<NvmlReturn(NvmlDeviceRaw, unsigned*, NvmlProcessInfo*)>(
      handle, "nvmlDeviceGetGraphicsRunningProcesses_v3");
  api->name = symbol<NvmlReturn(NvmlDeviceRaw, char*, unsigned)>(handle, "nvmlDeviceGetName");
  api->temperature = symbol<NvmlReturn(NvmlDeviceRaw, unsigned, unsigned*)>(handle, "nvmlDeviceGetTemperature");
  api->utilisation = symbol<NvmlReturn(NvmlDeviceRaw, NvmlUtilization*)>(handle, "nvmlDeviceGetUtilizationRates");
  // Only these four are required. Missing any closes the handle before init, so shutdown is never
  // called on a library that was never initialised.
  if (!api->init || !api->shutdown || !api->handle_by_index || !api->memory_info) {
    dlclose(handle);
    return fail("NVML incomplète : fonctions d'initialisation ou de mémoire absentes");
  }
  // A failed init also closes the handle, and no Nvml object is built.
  if (NvmlReturn rc = api->init(); rc != nvml_success) {
    dlclose(handle);
    return fail("initialisation de NVML : code " + std::to_string(rc));
  }
  return std::unique_ptr<Nvml>(new Nvml(handle, std::move(api)));
}

Nvml::Nvml(void* handle, std::unique_ptr<Api> api) : handle_(handle), api_(std::move(api)) {}

Nvml::~Nvml() {
  // Shutdown must come before dlclose, which invalidates every pointer in the table.
  api_->shutdown();
  dlclose(handle_);
}

std::optional<Nvml::Device> Nvml::device(std::uint32_t index) const {
  NvmlDeviceRaw raw = nullptr;
  // A success that yields a null handle still counts as failure.
  if (api_->handle_by_index(index, &raw) != nvml_success || !raw) return std::nullopt;
  return Device{raw};
}

std::optional<NvmlMemory> Nvml::memory(Device d) const {
  NvmlMemoryV2 info{};
  info.version = nvml_memory_v2_version;
  if (api_->memory_info(d.raw, &info) != nvml_success) return std::nullopt;
  return NvmlMemory{info.total, info.used};
}

std::optional<std::vector<NvmlProcess>> Nvml::processes(Device d, NvmlProcessKind kind) const {
  auto* call = kind == NvmlProcessKind::compute ? api_->compute_processes : api_->graphics_processes;
  if (!call) return std::nullopt;
  // The list can grow between the size answer and the read; retry a few times.
  std::vector<NvmlProcessInfo> buffer(32);
  // With 40 running processes, the first call reports too small with a count of 40. The buffer
  // grows to 56 and the second call fills 40 entries. Four "too small" answers in a row give none.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto count = static_cast<unsigned>(buffer.size());
    NvmlReturn rc = call(d.raw, &count, buffer.data());
    if (rc == nvml_insufficient_size) {
      buffer.resize(static_cast<std::size_t>(count) + 16);
      continue;
    }
    if (rc != nvml_success) return std::nullopt;
    // Trims to the reported count, and never grows past the buffer if the count exceeds it.
    buffer.resize(std::min<std::size_t>(count, buffer.size()));
    std::vector<NvmlProcess> out;
    out.reserve(buffer.size());
    for (const auto& p : buffer) {
      NvmlProcess entry{p.pid, std::nullopt};
      if (p.used_gpu_memory != nvml_value_not_available) entry.used_bytes = p.used_gpu_memory;
      out.push_back(entry);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> Nvml::name(Device d) const {
  if (!api_->name) return std::nullopt;
  std::array<char, nvml_name_buffer> buffer{};
  if (api_->name(d.raw, buffer.data(), nvml_name_buffer) != nvml_success) return std::nullopt;
  // Forces termination even if the library filled all 96 bytes.
  buffer.back() = '\0';
  return std::string(buffer.data());
}

std::optional<std::uint32_t> Nvml::temperature(Device d) const {
  unsigned value = 0;
  if (!api_->temperature || api_->temperature(d.raw, nvml_temperature_gpu, &value) != nvml_success) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> Nvml::utilisation(Device d) const {
  NvmlUtilization rates{};
  if (!api_->utilisation || api_->utilisation(d.raw, &rates) != nvml_success) return std::nullopt;
  // Only the GPU rate is returned; the memory rate is dropped.
  return rates.gpu;
}

}  // namespace velmora::gpu
