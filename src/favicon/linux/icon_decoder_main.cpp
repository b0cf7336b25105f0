// velmora-icon-decoder: normalises one site icon for the program
// (icon_process.h). Reads the icon's bytes on standard input until its end,
// writes the 128 x 128 canvas's RGBA bytes to fd 3 and exits 0, or exits 1
// with nothing written when the bytes hold no icon. Its parent sets its
// limits; it denies itself, before reading a byte, the system calls a decoder
// never needs: starting programs, the network, tracing, and changing files.
#include <fcntl.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "favicon/normalize.h"

namespace {

constexpr int output_fd = 3;
// Far above what the program fetches (2 MiB); a parent sending more is broken.
constexpr std::size_t input_cap = 64u << 20;

bool confine() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  const auto denied = SCMP_ACT_ERRNO(EPERM);
  bool ok = true;
  for (const int call :
       {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
        SCMP_SYS(process_vm_writev), SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
        SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(creat), SCMP_SYS(truncate),
        SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
        SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir), SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink),
        SCMP_SYS(symlinkat), SCMP_SYS(chmod), SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(lchown),
        SCMP_SYS(fchownat), SCMP_SYS(mount), SCMP_SYS(keyctl), SCMP_SYS(bpf), SCMP_SYS(io_uring_setup)}) {
    ok = ok && seccomp_rule_add(filter, denied, call, 0) == 0;
  }
  // Files open for reading only (fonts, their configuration, librsvg itself).
  // openat2 takes its flags in a structure a filter cannot read: glibc falls
  // back to openat on ENOSYS.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) == 0;
  for (const auto& [mask, value] :
       {std::pair<scmp_datum_t, scmp_datum_t>{O_ACCMODE, O_WRONLY}, {O_ACCMODE, O_RDWR}, {O_CREAT, O_CREAT},
        {O_TRUNC, O_TRUNC}}) {
    ok = ok && seccomp_rule_add(filter, denied, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, mask, value)) == 0;
    ok = ok && seccomp_rule_add(filter, denied, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, mask, value)) == 0;
  }
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Every way out is _exit: no destructors, no exit handlers (a leak check
// that traces the process would be denied).
int main() {
  if (!confine()) ::_exit(2);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(2);
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > input_cap) ::_exit(1);
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  const auto canvas = velmora::normalize_icon_rgba(bytes);
  if (!canvas) ::_exit(1);
  ::_exit(write_all(output_fd, canvas->pixels.data(), canvas->pixels.size()) ? 0 : 2);
}
