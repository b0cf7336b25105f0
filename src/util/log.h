// Logging: records of level Info and up, in UTC, each with its target (the
// module path, e.g. "velmora_launcher_lib::hub"), to standard output and, once
// init_log_files() ran, to the files of the "logs" folder, each kept under
// 40,000 bytes by starting it anew when full, with the run's first records
// (its start) kept at the top. A record repeated word for word is written once
// and counted (util/log_sinks.h), so no flood of one message empties a file.
// Never log the device token.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace velmora::log {

inline constexpr std::size_t max_file_bytes = 40'000;
// The first records of a run that a file started anew keeps at its top.
inline constexpr std::size_t kept_start_bytes = 8'000;

// Adds the two log files ("velmora.log" and "velmora-launcher.log") in `dir`,
// creating it (folders 0700, files 0600: only this user reads them). Safe to call once at start; loggers made before it
// gain the files.
void init_log_files(const std::filesystem::path& dir);

// The logger of a target; made on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

inline std::shared_ptr<spdlog::logger> main() { return get("velmora_launcher_lib"); }
inline std::shared_ptr<spdlog::logger> hub() { return get("velmora_launcher_lib::hub"); }
inline std::shared_ptr<spdlog::logger> gpu() { return get("velmora_launcher_lib::gpu"); }
inline std::shared_ptr<spdlog::logger> detect() { return get("velmora_launcher_lib::gpu::detect"); }
inline std::shared_ptr<spdlog::logger> runtime() { return get("velmora_launcher_lib::gpu::runtime"); }
inline std::shared_ptr<spdlog::logger> storage() { return get("velmora_launcher_lib::storage"); }
inline std::shared_ptr<spdlog::logger> raccourcis() { return get("velmora_launcher_lib::raccourcis"); }

}  // namespace velmora::log
