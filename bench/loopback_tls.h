// The benchmarks' servers on 127.0.0.1: a listening socket and a TLS server
// context with the test identity.
#pragma once

#include "devhub/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::bench {

// A listening socket on 127.0.0.1 at a port of the system's choosing; -1 on failure.
inline int listen_loopback(unsigned short& port, int backlog = 8) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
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
  ERR_clear_error();  // the chain's loop ends on "no start line"
  if (!have_cert || !have_key) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace velmora::bench
