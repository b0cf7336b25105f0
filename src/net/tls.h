// The roots that every TLS connection of the program trusts: the system's store
// as OpenSSL locates it by default (its SSL_CERT_FILE / SSL_CERT_DIR variables
// included), plus roots that a test adds. Verification is never turned off;
// the HTTP client and the WebSocket client share one store.
#pragma once

#include "util/result.h"

#include <memory>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora::net {

class TrustStore {
 public:
  // The system store plus each PEM text of `extra_roots` (one or more certificates).
  [[nodiscard]] static Result<std::shared_ptr<const TrustStore>> create(
      const std::vector<std::string>& extra_roots = {});
  // The system store alone, loaded once per process.
  [[nodiscard]] static Result<std::shared_ptr<const TrustStore>> system();
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes `ctx` verify peers against this store (shared, reference counted).
  void apply(SSL_CTX* ctx) const;

 private:
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

// The TLS 1.3 suites the WebSocket client offers, in this order: AES-128-GCM
// first, as browsers offer it (as safe, and cheaper per byte than AES-256-GCM,
// which OpenSSL offers first: fewer AES rounds), then OpenSSL's other
// defaults. Verification is untouched.
inline constexpr const char* tls13_client_suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The text of OpenSSL's most recent error on this thread, emptied afterwards.
std::string take_openssl_error();

}  // namespace velmora::net
