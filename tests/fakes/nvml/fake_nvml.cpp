#include "fake_nvml.h"

#include <cstring>

namespace {

FakeNvmlScript script;
int device_token;  // its address stands for the device handle

int list_processes(unsigned* count, void* out, int result, unsigned n, const FakeNvmlProcess* src) {
  if (result != fake_nvml_success) return result;
  if (*count < n) {
    *count = n;
    return 7;  // insufficient size
  }
  // The real record: pid, used memory, two instance ids.
  struct Record {
    unsigned int pid;
    unsigned long long used;
    unsigned int gpu_instance;
    unsigned int compute_instance;
  };
  auto* records = static_cast<Record*>(out);
  for (unsigned i = 0; i < n; ++i) records[i] = {src[i].pid, src[i].used_bytes, 0, 0};
  *count = n;
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeNvmlScript* fake_nvml_script() { return &script; }

__attribute__((visibility("default"))) FakeNvmlScript* fake_nvml_reset() {
  std::memset(&script, 0, sizeof script);
  script.total_bytes = 8ULL << 30;
  std::strcpy(script.name, "Fake GeForce");
  return &script;
}

__attribute__((visibility("default"))) int nvmlInit_v2() {
  ++script.init_calls;
  return script.init_result;
}

__attribute__((visibility("default"))) int nvmlShutdown() {
  ++script.shutdown_calls;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
  script.last_device_index = index;
  if (script.device_result != fake_nvml_success) return script.device_result;
  *device = &device_token;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo_v2(void*, void* memory) {
  struct Memory {
    unsigned int version;
    unsigned long long total, reserved, free, used;
  };
  auto* m = static_cast<Memory*>(memory);
  script.last_memory_version = m->version;
  if (script.memory_result != fake_nvml_success) return script.memory_result;
  m->total = script.total_bytes;
  m->used = script.used_bytes;
  m->free = script.total_bytes > script.used_bytes ? script.total_bytes - script.used_bytes : 0;
  m->reserved = 0;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetComputeRunningProcesses_v3(void*, unsigned* count, void* out) {
  return list_processes(count, out, script.compute_result, script.compute_count, script.compute);
}

__attribute__((visibility("default"))) int nvmlDeviceGetGraphicsRunningProcesses_v3(void*, unsigned* count, void* out) {
  return list_processes(count, out, script.graphics_result, script.graphics_count, script.graphics);
}

__attribute__((visibility("default"))) int nvmlDeviceGetName(void*, char* name, unsigned length) {
  if (script.name_result != fake_nvml_success) return script.name_result;
  std::strncpy(name, script.name, length);
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetTemperature(void*, unsigned sensor, unsigned* temp) {
  script.last_temperature_sensor = sensor;
  if (script.temperature_result != fake_nvml_success) return script.temperature_result;
  *temp = script.temperature;
  script.temperature += script.temperature_rise;
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(void*, unsigned* rates) {
  if (script.utilisation_result != fake_nvml_success) return script.utilisation_result;
  rates[0] = script.utilisation;
  rates[1] = 0;
  return 0;
}
}
