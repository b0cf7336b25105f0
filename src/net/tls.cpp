#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::net {

std::string take_openssl_error() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? std::string("erreur OpenSSL") : text;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::create(const std::vector<std::string>& extra_roots) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return fail(take_openssl_error());
  std::shared_ptr<const TrustStore> owner(new TrustStore(store));
  // A missing system bundle is not an error here: verification then fails per
  // connection with a clear text, which is what a broken system should give.
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  for (const auto& pem : extra_roots) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail(take_openssl_error());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (!ok) {
        BIO_free(bio);
        return fail(take_openssl_error());
      }
      ++added;
    }
    BIO_free(bio);
    ERR_clear_error();  // the loop ends on "no start line"
    if (added == 0) return fail("certificat racine illisible");
  }
  return owner;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::system() {
  static const Result<std::shared_ptr<const TrustStore>> store = create();
  return store;
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

void TrustStore::apply(SSL_CTX* ctx) const { SSL_CTX_set1_cert_store(ctx, store_); }

}  // namespace velmora::net
