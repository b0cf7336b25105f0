// The local services as child processes: each runs in a session (and process
// group) of its own with its output in "journaux/<mode>.log", its exit watched
// through a pidfd, and is ended with its whole process tree. Only the GPU
// controller starts and stops them; the registry lets the program end the
// running one as it exits. ServiceProcess is safe to use from several threads.
#pragma once

#include "gpu/runtime/layout.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::net {
class HttpClient;
}

namespace velmora::gpu::runtime {

inline constexpr std::uint16_t ollama_port = 11435;
inline constexpr std::uint16_t comfy_port = 8189;
inline constexpr std::string_view logs_folder = "journaux";
inline constexpr std::string_view ollama_models_folder = "modeles-ollama";
inline constexpr std::string_view comfy_nodes_file = "comfy_nodes.json";
// Pid of the running service, so that a later run can end one left behind.
inline constexpr std::string_view service_pid_file = "service.pid";

// The text service's port: ollama_port, or the test aid's.
[[nodiscard]] std::uint16_t ollama_port_in_use();
// Test aid (VELMORA_DEV_OLLAMA_PORT, read at start): the text service listens
// on `port`, so that tests running side by side each have their own. Call
// before any task starts.
void use_test_ollama_port(std::uint16_t port);

// "http://127.0.0.1:8189" for "image", "http://127.0.0.1:11435" (the port in
// use) otherwise.
[[nodiscard]] std::string service_base_url(std::string_view mode);

// How a process ended, as the program shows it: "exit code: N", or
// "signal: N (NAME)" for a process ended by a signal.
[[nodiscard]] std::string exit_text(int wait_code, int wait_status);

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;                          // after the program's own name
  std::optional<std::filesystem::path> working_dir;            // none: the launcher's own
  std::vector<std::pair<std::string, std::string>> env_extra;  // added to (or replacing in) the launcher's
  std::filesystem::path log_file;                              // stdout and stderr; truncated
};

class ServiceProcess {
 public:
  // Starts the program in a new session; the error is the system's text.
  [[nodiscard]] static Result<std::shared_ptr<ServiceProcess>> spawn(const SpawnSpec& spec);
  ~ServiceProcess();  // never kills
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  [[nodiscard]] bool reaped() const;
  // Without waiting: the exit text once the process has ended. What is left
  // of its process group is killed, then it is reaped.
  [[nodiscard]] std::optional<std::string> try_wait();
  // Blocking: SIGTERM to the process group, up to `grace` for the process to
  // end, then SIGKILL to whatever is left of the group; reaps it.
  void kill_tree(std::chrono::milliseconds grace);

 private:
  ServiceProcess(int pid, int pidfd) : pid_(static_cast<std::uint32_t>(pid)), pidfd_(pidfd) {}
  std::optional<std::string> reap_locked(bool wait);
  mutable std::mutex mutex_;
  std::uint32_t pid_;
  int pidfd_;
  std::optional<std::string> exit_;
};

// The running service, for the end of the program. Once closed, a process
// handed to adopt() is ended at once.
class ServiceRegistry {
 public:
  explicit ServiceRegistry(std::chrono::milliseconds grace = std::chrono::seconds(3)) : grace_(grace) {}
  // False when the registry is closed (the process has then been ended).
  bool adopt(const std::shared_ptr<ServiceProcess>& process);
  void forget(const std::shared_ptr<ServiceProcess>& process);
  // Blocking: closes the registry and ends the running service's tree.
  void end_all();
  [[nodiscard]] std::chrono::milliseconds grace() const { return grace_; }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::shared_ptr<ServiceProcess> running_;
  std::chrono::milliseconds grace_;
};

// Blocking: when `local_dir`'s pid file names a process that still runs one
// of the layout's service programs, ends it (its group when it leads one);
// then removes the file. True when a process was ended.
bool end_leftover_service(const std::filesystem::path& local_dir, const PlatformLayout& layout,
                          std::chrono::milliseconds grace);

// What a start needs of the program; app fills it.
struct StartLinks {
  std::filesystem::path local_dir;
  PlatformLayout layout;
  std::shared_ptr<net::HttpClient> http;
  Executor blocking;
  Clock* clock = nullptr;
  std::shared_ptr<ServiceRegistry> registry;
  std::uint16_t llm_port = ollama_port;  // other ports only in tests
  Duration probe_pause = std::chrono::seconds(1);
  std::chrono::milliseconds probe_timeout{3000};
};

// The readiness limit of a mode: 300 s for "image", 60 s otherwise.
[[nodiscard]] Duration readiness_limit(std::string_view mode);

// Starts the service of `mode` and waits until it answers its readiness
// address; the started process, or the error text ("Ollama absent",
// "lancement d'Ollama", "<mode> s'est arrêté au démarrage (…) — voir
// journaux/<mode>.log", "<mode> ne répond pas", or the system's own).
[[nodiscard]] Task<Result<std::shared_ptr<ServiceProcess>>> start_service(StartLinks links, std::string mode);

// Ends the process tree on the blocking pool, then drops it from the registry
// and removes the pid file.
[[nodiscard]] Task<void> kill_process_tree(StartLinks links, std::shared_ptr<ServiceProcess> process);

}  // namespace velmora::gpu::runtime
