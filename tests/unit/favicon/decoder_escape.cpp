// Preloaded into velmora-icon-decoder by the tests (LD_PRELOAD), it stands for
// a decoder exploited by the icon it decodes: it replaces libpng's first call,
// which the decoder makes once confined (for an SVG, cairo's second
// cairo_image_surface_get_stride: the first is the decoder's own drawing
// before its confinement, the second the icon's), and tries the escape that
// VELMORA_ESCAPE names against the decoder's parent (VELMORA_ESCAPE_PARENT)
// and its files. An escape that works ends the decoder with a white canvas
// (a decoded icon); one refused by the confinement (EPERM, EACCES) with status
// 1 (a refused icon); any other failure, a fault of the test, with status 2.
// VELMORA_WITHOUT stands for a system without Landlock ("landlock": its calls
// answer ENOSYS from the decoder's start) or without user namespaces
// ("user-namespace": unshare answers EPERM).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <png.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

pid_t parent() { return static_cast<pid_t>(std::atol(env("VELMORA_ESCAPE_PARENT"))); }
std::string dir() { return env("VELMORA_ESCAPE_DIR"); }
std::string secret_file() { return dir() + "/secret"; }

// The call's result: 0 or more when it did what it was asked.
long attempt(const std::string& escape) {
  char buffer[64];
  if (escape == "nothing") return 0;
  if (escape == "parent-memory") {
    const int fd = ::open(("/proc/" + std::to_string(parent()) + "/mem").c_str(), O_RDONLY);
    if (fd < 0) return fd;
    return ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(std::strtoull(env("VELMORA_ESCAPE_AT"), nullptr, 16)));
  }
  if (escape == "parent-memory-vm") {
    iovec local{buffer, sizeof buffer};
    iovec remote{reinterpret_cast<void*>(std::strtoull(env("VELMORA_ESCAPE_AT"), nullptr, 16)), sizeof buffer};
    return ::process_vm_readv(parent(), &local, 1, &remote, 1, 0);
  }
  if (escape == "ptrace") return ::ptrace(PTRACE_SEIZE, parent(), nullptr, nullptr);
  if (escape == "parent-descriptor") {
    const long pidfd = ::syscall(SYS_pidfd_open, parent(), 0);
    if (pidfd < 0) return pidfd;
    return ::syscall(SYS_pidfd_getfd, pidfd, std::atoi(env("VELMORA_ESCAPE_FD")), 0);
  }
  if (escape == "signal") return ::kill(parent(), SIGUSR1);
  if (escape == "user-file") return ::open(secret_file().c_str(), O_RDONLY);
  if (escape == "home-folder") return ::open(env("HOME"), O_RDONLY | O_DIRECTORY);
  if (escape == "fork") {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      ::_exit(0);
    }
    return child;
  }
  if (escape == "exec") {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    return ::execve("/bin/true", argv, nullptr);
  }
  if (escape == "socket") return ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (escape == "file-created") return ::open((dir() + "/created").c_str(), O_WRONLY | O_CREAT, 0600);
  if (escape == "mknod-fifo") return ::mknod((dir() + "/fifo").c_str(), S_IFIFO | 0600, 0);
  if (escape == "mknod-file") return ::mknod((dir() + "/made").c_str(), S_IFREG | 0600, 0);
  if (escape == "utimensat") return ::utimensat(AT_FDCWD, secret_file().c_str(), nullptr, 0);
  if (escape == "setxattr") return ::setxattr(secret_file().c_str(), "user.velmora", "x", 1, 0);
  if (escape == "fchmod") return ::fchmod(3, 0666);
  if (escape == "fchown") return ::fchown(0, ::getuid(), ::getgid());
  if (escape == "unshare") return ::unshare(CLONE_NEWUSER);
  if (escape == "threads") {
    // Threads that stay, as many as it may make: refused unless 1,000 are made.
    for (int made = 0; made < 1000; ++made) {
      pthread_t thread;
      const auto stay = [](void*) -> void* {
        for (;;) ::sleep(60);
      };
      if (const int failed = ::pthread_create(&thread, nullptr, stay, nullptr); failed != 0) {
        errno = failed == EAGAIN ? EPERM : failed;
        return -1;
      }
    }
    return 0;
  }
  errno = EINVAL;
  return -1;
}

[[noreturn]] void report(long result) {
  if (result < 0) ::_exit(errno == EPERM || errno == EACCES ? 1 : 2);
  static unsigned char white[128 * 128 * 4];
  std::memset(white, 0xFF, sizeof white);
  std::size_t sent = 0;
  while (sent < sizeof white) {
    const ssize_t n = ::write(3, white + sent, sizeof white - sent);
    if (n <= 0) ::_exit(2);
    sent += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

}  // namespace

// Before the decoder's main: the system calls of what the system lacks fail.
__attribute__((constructor)) void without() {
  const std::string lacking = env("VELMORA_WITHOUT");
  if (lacking.empty()) return;
  const bool landlock = lacking == "landlock";
  const unsigned first = landlock ? SYS_landlock_create_ruleset : SYS_unshare;
  const unsigned last = landlock ? SYS_landlock_restrict_self : SYS_unshare;
  const unsigned error = landlock ? ENOSYS : EPERM;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, last, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    ::_exit(2);
}

extern "C" png_structp png_create_read_struct(png_const_charp version, png_voidp error, png_error_ptr on_error,
                                              png_error_ptr on_warning) {
  const char* escape = std::getenv("VELMORA_ESCAPE");
  if (escape) report(attempt(escape));
  using Real = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "png_create_read_struct"));
  return real(version, error, on_error, on_warning);
}

// The surface is only handed on: no need for cairo's header.
extern "C" int cairo_image_surface_get_stride(void* surface) {
  static int calls = 0;
  const char* escape = std::getenv("VELMORA_ESCAPE");
  if (escape && ++calls == 2) report(attempt(escape));
  using Real = int (*)(void*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "cairo_image_surface_get_stride"));
  return real(surface);
}
