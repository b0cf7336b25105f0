#include "net/send_progress.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#ifndef SIOCOUTQ
#define SIOCOUTQ TIOCOUTQ  // <linux/sockios.h>: unsent and unacknowledged bytes
#endif

namespace velmora::net {

namespace {

// The C library's tcp_info stops where the kernel's was in 2007; the kernel
// only ever appends, and <linux/tcp.h>, which has the rest, clashes with
// <netinet/tcp.h>. These are its next members (Linux 4.1 on).
struct KernelTcpInfo {
  tcp_info base;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(KernelTcpInfo, bytes_acked) == 120, "tcpi_bytes_acked as the kernel lays it out");

}  // namespace

std::optional<SendProgress> tcp_send_progress(int descriptor) {
  if (descriptor < 0) return std::nullopt;
  KernelTcpInfo info{};
  socklen_t size = sizeof(info);
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof(info)) return std::nullopt;
  int queued = 0;
  if (::ioctl(descriptor, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return SendProgress{info.bytes_acked, static_cast<std::uint64_t>(queued)};
}

}  // namespace velmora::net
