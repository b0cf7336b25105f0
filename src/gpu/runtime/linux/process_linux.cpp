#include "gpu/runtime/process.h"

#include "util/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace velmora::gpu::runtime {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits up to `limit` for the process behind `pidfd` to end; true when it has.
bool wait_exit(int pidfd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The whole group led by `pid` (it leads its own session); the leader, even
// unreaped, keeps the id from being reused meanwhile.
void signal_group(std::uint32_t pid, int signal) { ::kill(-static_cast<pid_t>(pid), signal); }

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string exit_text(int wait_code, int wait_status) {
  if (wait_code == CLD_EXITED) return fmt::format("exit code: {}", wait_status);
  const char* name = sigabbrev_np(wait_status);
  std::string text =
      name ? fmt::format("signal: {} (SIG{})", wait_status, name) : fmt::format("signal: {}", wait_status);
  if (wait_code == CLD_DUMPED) text += " (core dumped)";
  return text;
}

Result<std::shared_ptr<ServiceProcess>> ServiceProcess::spawn(const SpawnSpec& spec) {
  const int log = ::open(spec.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log < 0) return fail(errno_text(errno) + " : " + spec.log_file.string());

  SpawnAttributes a;
  posix_spawn_file_actions_addopen(&a.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&a.actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&a.actions, log, STDERR_FILENO);
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&a.actions, spec.working_dir->c_str());
  // A session of its own: no terminal, and one process group to end as a whole.
  // Signals blocked or ignored by the launcher's threads are not passed on.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : spec.env_extra) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.env_extra) env.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = spec.program.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int err = posix_spawn(&pid, program.c_str(), &a.actions, &a.attr, argv.data(), envp.data());
  ::close(log);
  if (err != 0) return fail(errno_text(err));
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Cannot watch it: end it rather than leave it running unseen.
    const int open_err = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return fail(errno_text(open_err));
  }
  return std::shared_ptr<ServiceProcess>(new ServiceProcess(pid, pidfd));
}

ServiceProcess::~ServiceProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ServiceProcess::reaped() const {
  std::lock_guard lock(mutex_);
  return exit_.has_value();
}

std::optional<std::string> ServiceProcess::reap_locked(bool wait) {
  if (exit_) return exit_;
  siginfo_t info{};
  int flags = WEXITED | (wait ? 0 : WNOHANG);
  // Peek first: while the leader is unreaped its id cannot be reused, so the
  // group it leaves behind (a worker, a grandchild) can be ended safely.
  for (;;) {
    info = {};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, flags | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  signal_group(pid_, SIGKILL);
  siginfo_t done{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &done, WEXITED) != 0 && errno == EINTR) {}
  exit_ = exit_text(info.si_code, info.si_status);
  return exit_;
}

std::optional<std::string> ServiceProcess::try_wait() {
  std::lock_guard lock(mutex_);
  return reap_locked(false);
}

void ServiceProcess::kill_tree(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (exit_) return;
    signal_group(pid_, SIGTERM);
  }
  if (!wait_exit(pidfd_, grace)) {
    std::lock_guard lock(mutex_);
    if (!exit_) signal_group(pid_, SIGKILL);
  }
  std::lock_guard lock(mutex_);
  reap_locked(true);
}

bool end_leftover_service(const fs::path& local_dir, const PlatformLayout& layout, std::chrono::milliseconds grace) {
  const fs::path file = local_dir / service_pid_file;
  std::ifstream in(file);
  if (!in) return false;
  long pid = 0;
  in >> pid;
  in.close();
  std::error_code ec;
  bool ended = false;
  if (pid > 1) {
    const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    bool ours = false;
    if (!ec) {
      for (const auto* row : {&layout.llm, &layout.image}) {
        std::error_code ec2;
        const auto program = fs::weakly_canonical(local_dir / row->executable, ec2);
        if (!ec2 && program == exe) ours = true;
      }
    }
    if (ours) {
      const auto target = static_cast<pid_t>(pid);
      const int pidfd = pidfd_open(target);
      // It led its own session when we started it; a process that no longer
      // does is ended alone.
      const bool leader = ::getpgid(target) == target;
      ::kill(leader ? -target : target, SIGTERM);
      if (pidfd < 0 || !wait_exit(pidfd, grace)) ::kill(leader ? -target : target, SIGKILL);
      if (pidfd >= 0) {
        wait_exit(pidfd, grace);
        ::close(pidfd);
      }
      log::runtime()->warn("service laissé par une exécution précédente arrêté (pid {})", pid);
      ended = true;
    }
  }
  fs::remove(file, ec);
  return ended;
}

}  // namespace velmora::gpu::runtime
