// The file server the download benchmarks fetch from: a loopback listener and
// an HTTPS loop that sends one file whole to every connection, then closes.
// Meant to run in a child process forked before the benchmark starts any
// thread, so that the client's CPU figures leave the server's out.
#pragma once

#include "loopback_tls.h"

#include <openssl/ssl.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::bench {

inline std::string file_response_head(std::uint64_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
         "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
}

// Until the listener is closed: every connection gets the request read, then
// the first `size` bytes of `file` in 256 KiB writes.
inline void serve_tls(int listener, SSL_CTX* ctx, int file, std::uint64_t size) {
  std::vector<char> block(256 << 10);
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = file_response_head(size);
      bool ok = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
      for (std::uint64_t at = 0; ok && at < size;) {
        ssize_t n = ::pread(file, block.data(), block.size(), static_cast<off_t>(at));
        if (n <= 0) break;
        ok = SSL_write(ssl, block.data(), static_cast<int>(n)) == n;
        at += static_cast<std::uint64_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
}

// Forks the server process, to be called before the benchmark starts any
// thread: the child builds its TLS context from `identity`, runs `serve` with
// it and exits; it is killed when the benchmark ends, however it ends (a failed
// run exits without reaching its own kill). The child's pid, or -1.
inline pid_t fork_server(const devhub::TlsIdentity& identity, const std::function<void(SSL_CTX*)>& serve) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  SSL_CTX* ctx = server_context(identity);
  if (!ctx) ::_exit(1);
  serve(ctx);
  ::_exit(0);
}

}  // namespace velmora::bench
