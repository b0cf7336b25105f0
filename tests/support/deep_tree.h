// Trees deeper than the usual limit of 1,024 descriptors, as an older build or
// another tool may leave them, and a forked child with that limit lowered to
// remove them in, so that the test process's own limit is never touched.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::testing {

inline constexpr int deep_levels = 1500;

// Makes `root` and `levels` folders named "a" below it, with a file at every
// hundredth; one descriptor at a time.
inline void make_deep_tree(const std::filesystem::path& root, int levels = deep_levels) {
  std::filesystem::create_directories(root);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; dir >= 0 && level < levels; ++level) {
    if (level % 100 == 0) {
      const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (file >= 0) ::close(file);
    }
    ::mkdirat(dir, "a", 0700);
    const int next = ::openat(dir, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) ::close(dir);
}

// The lowest limit that leaves `spare` descriptors free above the highest one
// open in this process.
inline rlim_t limit_with_spare(int spare) {
  int highest = 2;
  for (int fd = 3; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  return static_cast<rlim_t>(highest + 1 + spare);
}

// What this process holds open, as "fd→target" pairs; for failure texts.
inline std::string open_descriptors() {
  std::string list;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) continue;
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
    list += " " + std::to_string(fd) + "→" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
  }
  return list;
}

// Runs `work` in a forked child whose descriptor limit is what `limit` gives
// there (counted in the child, after the fork). Empty when `work` returned no
// text and the child ended normally; else what went wrong, with the
// descriptors the child held then.
inline std::string failure_with_fd_limit(const std::function<rlim_t()>& limit,
                                         const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe: " + std::to_string(errno);
  const pid_t child = ::fork();
  if (child < 0) return "fork: " + std::to_string(errno);
  if (child == 0) {
    ::close(pipe_fds[0]);
    struct rlimit current {};
    ::getrlimit(RLIMIT_NOFILE, &current);
    const struct rlimit lowered {limit(), current.rlim_max};
    std::string failure =
        ::setrlimit(RLIMIT_NOFILE, &lowered) == 0 ? work() : "setrlimit: " + std::to_string(errno);
    if (!failure.empty()) {
      ::setrlimit(RLIMIT_NOFILE, &current);
      failure += " (limit " + std::to_string(lowered.rlim_cur) + ", open:" + open_descriptors() + ")";
    }
    for (std::size_t done = 0; done < failure.size();) {
      const auto n = ::write(pipe_fds[1], failure.data() + done, failure.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string failure;
  char buffer[512];
  for (;;) {
    const auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      failure.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (the child did not end normally)";
  return failure;
}

inline std::string failure_with_fd_limit(rlim_t limit, const std::function<std::string()>& work) {
  return failure_with_fd_limit([limit] { return limit; }, work);
}

}  // namespace velmora::testing
