#include "gpu/runtime/process.h"

#include "gpu/detect/process_table.h"
#include "util/log.h"
#include "util/read_file.h"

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

int pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::optional<std::uint32_t> parent_of(pid_t pid) {
  const auto text = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;  // ended meanwhile
  auto stat = parse_stat(*text);
  return stat ? stat->parent : std::nullopt;
}

// The processes descended from a root through the process table's parent
// links, whatever their session or group: a descendant that starts a session
// of its own leaves the group but keeps its parent. Each is held by a pidfd,
// so a signal never reaches a process that took a freed id. Links last only
// while the parents live: the tree is gathered before they are signalled.
class Descendants {
 public:
  Descendants(pid_t root, int root_pidfd) : root_(root), root_pidfd_(root_pidfd) {}
  ~Descendants() {
    for (const auto& d : held_) ::close(d.pidfd);
  }
  Descendants(const Descendants&) = delete;
  Descendants& operator=(const Descendants&) = delete;

  // Adds the living children of the root and of the held processes, down the
  // tree; the number added.
  std::size_t gather() {
    const auto table = read_process_table("/proc");
    std::vector<std::uint32_t> parents;
    // An ended root's children have new parents, and a reaped one's id may be anyone's.
    if (!has_exited(root_pidfd_)) parents.push_back(static_cast<std::uint32_t>(root_));
    for (const auto& d : held_)
      if (!has_exited(d.pidfd)) parents.push_back(static_cast<std::uint32_t>(d.pid));
    const auto is_parent = [&](std::uint32_t pid) { return std::ranges::find(parents, pid) != parents.end(); };
    const auto is_held = [&](std::uint32_t pid) {
      return std::ranges::any_of(held_, [&](const Held& d) { return static_cast<std::uint32_t>(d.pid) == pid; });
    };
    std::size_t added = 0;
    // A child may come before its parent in the table (ids wrap): pass again
    // until a pass adds nothing.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& entry : table) {
        if (!entry.parent || !is_parent(*entry.parent) || is_held(entry.pid)) continue;
        const auto pid = static_cast<pid_t>(entry.pid);
        const int pidfd = pidfd_open(pid);
        if (pidfd < 0) continue;  // ended meanwhile
        // The id may have been taken again between the table and the pidfd.
        if (parent_of(pid) != entry.parent) {
          ::close(pidfd);
          continue;
        }
        held_.push_back({pid, pidfd});
        parents.push_back(entry.pid);
        ++added;
        grew = true;
      }
    }
    return added;
  }

  void signal(int signal) const {
    for (const auto& d : held_) pidfd_signal(d.pidfd, signal);
  }

  // The same, to those outside the root's group only: the group's own signal
  // reaches the others, and a second SIGTERM may mean "at once" to them.
  void signal_outside_group(int signal) const {
    for (const auto& d : held_)
      if (::getpgid(d.pid) != root_) pidfd_signal(d.pidfd, signal);
  }

  // Stops the root and every descendant so that none can fork any more, then
  // gathers and stops the children they made meanwhile, until none is new.
  // A stopped tree keeps its parent links while it is killed.
  void freeze() {
    pidfd_signal(root_pidfd_, SIGSTOP);
    gather();
    std::size_t stopped = 0;
    for (int round = 0; round < max_freeze_rounds; ++round) {
      for (; stopped < held_.size(); ++stopped) pidfd_signal(held_[stopped].pidfd, SIGSTOP);
      if (gather() == 0) break;
    }
  }

 private:
  // Bounds the work against a tree that forks faster than it is stopped.
  static constexpr int max_freeze_rounds = 64;
  struct Held {
    pid_t pid;
    int pidfd;
  };
  pid_t root_;
  int root_pidfd_;
  std::vector<Held> held_;
};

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
  Descendants tree(static_cast<pid_t>(pid_), pidfd_);
  {
    std::lock_guard lock(mutex_);
    if (exit_) return;
    tree.gather();
    signal_group(pid_, SIGTERM);
    tree.signal_outside_group(SIGTERM);
  }
  wait_exit(pidfd_, grace);
  // Whatever is left, in the group or out of it, is killed at once.
  std::lock_guard lock(mutex_);
  tree.freeze();
  if (!exit_) signal_group(pid_, SIGKILL);
  tree.signal(SIGKILL);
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
      Descendants tree(target, pidfd);
      tree.gather();
      ::kill(leader ? -target : target, SIGTERM);
      tree.signal_outside_group(SIGTERM);
      const bool exited = pidfd >= 0 && wait_exit(pidfd, grace);
      tree.freeze();
      if (!exited) ::kill(leader ? -target : target, SIGKILL);
      tree.signal(SIGKILL);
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
