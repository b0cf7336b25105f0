// The file server the download benchmarks fetch from: a loopback listener and
// an HTTPS loop that sends one file whole to every connection, then closes.
// Meant to run in a child process forked before the benchmark starts any
// thread, so that the client's CPU figures leave the server's out.
#pragma once

#include "devhub/tls.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::bench {

// A listening socket on 127.0.0.1 at a port of the system's choosing; -1 on failure.
inline int listen_loopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

inline std::string file_response_head(std::uint64_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
         "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
}

// A server context with the identity's certificate chain and key; null on failure.
inline SSL_CTX* server_context(const devhub::TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  BIO* cert = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  const bool have_cert = x && SSL_CTX_use_certificate(ctx, x) == 1;
  while (X509* extra = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, extra);
  X509_free(x);
  BIO_free(cert);
  BIO* key = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  const bool have_key = pkey && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  BIO_free(key);
  if (!have_cert || !have_key) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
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
