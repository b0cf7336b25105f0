/*
 * Starts a local service as a child process and waits until it answers over HTTP, or ends it
 * again. start_service builds a SpawnSpec from the platform row and ends any service a previous
 * run left behind. It then spawns the process, hands it to the ServiceRegistry, writes its pid
 * file and polls the readiness address until a 2xx answer, the process's exit or the deadline.
 * ServiceRegistry holds the one running process under its mutex so that end_all can end it at
 * program exit. kill_process_tree and the failure paths undo the registration and the pid file.
 */
#include "gpu/runtime/process.h"

#include "gpu/runtime/runtime.h"
#include "net/http_client.h"
#include "util/log.h"

#include <fmt/format.h>

#include <fstream>

namespace velmora::gpu::runtime {

namespace fs = std::filesystem;

namespace {

// Any mode other than "image" gets the text service's wording; start_service passes "llm".
std::string start_failure_text(std::string_view mode) {
  return mode == "image" ? "lancement de ComfyUI" : "lancement d'Ollama";
}

// The text service is probed on the caller's llm_port, not on ollama_port_in_use().
std::string readiness_url(std::string_view mode, std::uint16_t llm_port) {
  if (mode == "image") return service_base_url(mode) + "/system_stats";
  return fmt::format("http://127.0.0.1:{}/api/version", llm_port);
}

// Truncates, so the file names only the latest pid; end_leftover_service reads it on a later run.
void write_pid_file(const fs::path& local_dir, std::uint32_t pid) {
  std::ofstream(local_dir / service_pid_file, std::ios::trunc) << pid << "\n";
}

// The test aid's port; 0 for none.
std::uint16_t& test_ollama_port() {
  // Function-local static, zero until use_test_ollama_port sets it; reads and writes are
  // unsynchronised, hence the header's rule to call it before any task starts.
  static std::uint16_t port = 0;
  return port;
}

}  // namespace

std::uint16_t ollama_port_in_use() { return test_ollama_port() != 0 ? test_ollama_port() : ollama_port; }

void use_test_ollama_port(std::uint16_t port) { test_ollama_port() = port; }

std::string service_base_url(std::string_view mode) {
  return fmt::format("http://127.0.0.1:{}", mode == "image" ? comfy_port : ollama_port_in_use());
}

Duration readiness_limit(std::string_view mode) {
  return mode == "image" ? std::chrono::seconds(300) : std::chrono::seconds(60);
}

// The kill runs outside the lock because kill_tree can block for up to grace_. Once end_all has
// closed the registry, a late start gets false and its process is already ended.
bool ServiceRegistry::adopt(const std::shared_ptr<ServiceProcess>& process) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      running_ = process;
      return true;
    }
  }
  process->kill_tree(grace_);
  return false;
}

// Compares pointers, so a stale process being cleaned up never clears a newer one that replaced
// it.
void ServiceRegistry::forget(const std::shared_ptr<ServiceProcess>& process) {
  std::lock_guard lock(mutex_);
  if (running_ == process) running_.reset();
}

// closed_ is set under the same lock that empties running_, so no adopt() can slip a process in
// afterwards; the kill itself blocks outside the lock.
void ServiceRegistry::end_all() {
  std::shared_ptr<ServiceProcess> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running = std::move(running_);
  }
  if (running) {
    running->kill_tree(grace_);
    log::runtime()->info("service local arrêté avec le launcher");
  }
}

Task<Result<std::shared_ptr<ServiceProcess>>> start_service(StartLinks links, std::string mode) {
  Clock& clock = links.clock ? *links.clock : system_clock();
  const ServiceLayout& row = links.layout.of(mode);
  const std::string word = mode == "image" ? "image" : "llm";
  if (row.unavailable) co_return fail(*row.unavailable);

  const fs::path logs = links.local_dir / logs_folder;
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) co_return fail(ec.message());

  SpawnSpec spec;
  spec.log_file = logs / (word + ".log");
  spec.arguments = row.arguments;
  spec.program = links.local_dir / row.executable;
  if (word == "llm") {
    if (!runtime_installed(links.local_dir, links.layout, "llm")) co_return fail("Ollama absent");
    const fs::path models = links.local_dir / ollama_models_folder;
    fs::create_directories(models, ec);
    if (ec) co_return fail(ec.message());
    spec.env_extra = {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", links.llm_port)},
                      {"OLLAMA_MODELS", models.string()},
                      {"OLLAMA_KEEP_ALIVE", "10m"},
                      {"OLLAMA_NUM_PARALLEL", "1"},
                      {"OLLAMA_MAX_LOADED_MODELS", "1"},
                      {"OLLAMA_NOPRUNE", "1"}};
  } else {
    spec.working_dir = links.local_dir / row.installed.parent_path();
  }

  // A service left by an earlier run would hold the port: end it first.
  const auto grace = links.registry ? links.registry->grace() : std::chrono::milliseconds(3000);
  // Copies, not references: the lambda runs on the blocking pool while this coroutine is
  // suspended.
  auto leftover = [local_dir = links.local_dir, layout = links.layout, grace] {
    end_leftover_service(local_dir, layout, grace);
  };
  co_await run_blocking(links.blocking, std::move(leftover));

  auto spawned = ServiceProcess::spawn(spec);
  if (!spawned) {
    log::runtime()->warn("{} : {}", start_failure_text(word), spawned.error());
    co_return fail(start_failure_text(word));
  }
  std::shared_ptr<ServiceProcess> process = *spawned;
  // False means the registry was already closed and has ended the process.
  if (links.registry && !links.registry->adopt(process)) co_return fail(start_failure_text(word));
  write_pid_file(links.local_dir, process->pid());

  const std::string url = readiness_url(word, links.llm_port);
  // Example: with the default 1 s pause and 3 s probe timeout, the text service gets between about
  // 15 and 60 probes in its 60 s.
  const SteadyTime deadline = clock.now() + readiness_limit(word);
  for (;;) {
    if (clock.now() > deadline) {
      co_await kill_process_tree(links, process);
      co_return fail(word + " ne répond pas");
    }
    net::Request probe("GET", url);
    probe.timeout = links.probe_timeout;
    probe.max_body = 1 << 20;
    auto answer = co_await links.http->fetch(std::move(probe));
    if (answer && answer->head.status >= 200 && answer->head.status <= 299) co_return process;
    // A failed probe alone is not fatal; only the process's exit or the deadline ends the wait
    // early.
    if (auto exited = process->try_wait()) {
      if (links.registry) links.registry->forget(process);
      fs::remove(links.local_dir / service_pid_file, ec);
      co_return fail(
          fmt::format("{} s'est arrêté au démarrage ({}) — voir {}/{}.log", word, *exited, logs_folder, word));
    }
    co_await clock.sleep_for(links.probe_pause);
  }
}

Task<void> kill_process_tree(StartLinks links, std::shared_ptr<ServiceProcess> process) {
  const auto grace = links.registry ? links.registry->grace() : std::chrono::milliseconds(3000);
  auto end = [process, grace] { process->kill_tree(grace); };
  co_await run_blocking(links.blocking, std::move(end));
  if (links.registry) links.registry->forget(process);
  std::error_code ec;
  fs::remove(links.local_dir / service_pid_file, ec);
}

}  // namespace velmora::gpu::runtime
