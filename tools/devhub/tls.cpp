/*
 * Builds, checks, stores and reads back the hub's TLS identity with OpenSSL. make_tls_identity
 * creates two P-256 keys, a self-signed CA certificate and a server certificate that CA signs, and
 * turns them into PEM through memory BIOs. kept_tls_identity reads a file holding the key, the
 * server certificate and the CA certificate in that order. It checks that the key matches and that
 * the CA signed the server certificate, and reuses the identity while both certificates stay valid
 * a day longer; otherwise it makes a new one and writes it back in the same order. Every file
 * write goes through replace_file, a temporary file renamed over the target.
 */
#include "devhub/tls.h"

#include "util/private_files.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace velmora::devhub {
namespace {

// One deleter for each OpenSSL type held in a unique_ptr, chosen by overload.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Appends the oldest queued OpenSSL error to `what` when there is one, then empties the queue so
// no stale error reaches a later message.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += " : ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// The issuer is given to the context so that authorityKeyIdentifier can be taken from the signer's
// certificate.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Result<Cert> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                       std::chrono::hours validity) {
  Cert cert(X509_new());
  if (!cert) return fail(openssl_error("certificat"));
  // The value 2 selects X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  // A random serial: two certificates of one CA run must never collide.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(openssl_error("numéro de série"));
  // Clearing the top bit keeps the 128-bit serial positive, as an ASN.1 INTEGER serial must be.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) return fail(openssl_error("numéro de série"));
  // Valid from an hour back; notAfter is validity in hours times 3600 seconds from now, so 365
  // days gives 8760 h, 31,536,000 s.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count()) * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora devhub"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its own name as issuer and its own key signing.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    // pathlen:0 lets the CA sign only end certificates such as the server's, not other CAs.
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (!ok) return fail(openssl_error("extensions du certificat"));
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return fail(openssl_error("signature du certificat"));
  }
  return cert;
}

Result<std::string> to_pem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(openssl_error("PEM"));
  char* data = nullptr;
  // The data pointer belongs to the BIO, so it is copied into the string before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openssl_error("PEM"));
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<TlsIdentity> identity_of(EVP_PKEY* server_key, X509* server, X509* ca) {
  auto ca_pem = to_pem(ca);
  auto server_pem = to_pem(server);
  auto key_pem = to_pem(server_key);
  if (!ca_pem || !server_pem || !key_pem) return fail(openssl_error("PEM"));
  // cert_pem is the server certificate followed by the CA's, the chain the server presents.
  return TlsIdentity{*ca_pem, *server_pem + *ca_pem, *key_pem};
}

// True when `cert` is still valid a day from now.
bool valid_for_a_day(X509* cert) {
  std::time_t limit = std::time(nullptr) + 24 * 3600;
  // X509_cmp_time is positive only when notAfter lies after the limit; a comparison error (0) also
  // counts as not valid.
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) > 0;
}

// The identity of `pem` (key, server certificate, CA certificate); none when a
// certificate is about to expire.
Result<std::optional<TlsIdentity>> read_identity(const std::string& pem) {
  // The PEM must hold the key, then the server certificate, then the CA's; each read is tried only
  // when the previous one succeeded, so any missing item leaves ca empty.
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error("PEM"));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Cert server(key ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  Cert ca(server ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed read leaves errors queued; clearing them keeps them out of later messages.
  ERR_clear_error();
  if (!ca) return fail("il faut la clé du serveur, son certificat puis celui de l'autorité");
  if (X509_check_private_key(server.get(), key.get()) != 1) {
    return fail(openssl_error("la clé n'est pas celle du certificat"));
  }
  if (X509_verify(server.get(), X509_get0_pubkey(ca.get())) != 1) {
    return fail(openssl_error("le certificat n'est pas signé par l'autorité"));
  }
  // Expiring certificates are not an error: an empty optional tells kept_tls_identity to make a
  // new identity.
  if (!valid_for_a_day(server.get()) || !valid_for_a_day(ca.get())) return std::optional<TlsIdentity>();
  auto identity = identity_of(key.get(), server.get(), ca.get());
  if (!identity) return fail(identity.error());
  return std::optional<TlsIdentity>(std::move(*identity));
}

Status replace_file(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // A failure here is left to the open below, which then reports it.
  std::filesystem::create_directories(dir, ec);
  // The temporary file sits in the same directory so the rename replaces the target in one step on
  // the same file system.
  const std::filesystem::path temp = dir / ("." + path.filename().string() + "." + random_name_part());
  auto failed = [&](int err) {
    ::unlink(temp.c_str());
    return fail("écriture impossible : " + path.string() + " : " + std::strerror(err));
  };
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link;
  // the mode is set at creation.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("écriture impossible : " + path.string() + " : " + std::strerror(errno));
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  // Only a complete, closed temporary file is renamed; any failure removes it instead.
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace

Result<TlsIdentity> make_tls_identity(std::chrono::hours validity) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail(openssl_error("clé"));
  auto ca = make_cert(ca_key.get(), "Velmora devhub CA", nullptr, nullptr, true, validity);
  if (!ca) return fail(ca.error());
  auto server = make_cert(server_key.get(), "127.0.0.1", ca->get(), ca_key.get(), false, validity);
  if (!server) return fail(server.error());
  return identity_of(server_key.get(), server->get(), ca->get());
}

Result<TlsIdentity> kept_tls_identity(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file leads to a new identity; an error while checking for it is reported instead.
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return fail("lecture impossible : " + file.string());
    auto kept = read_identity(text.str());
    if (!kept) {
      return fail("identité TLS illisible (" + file.string() + ") : " + kept.error() +
                  " ; supprimez ce fichier pour en créer une autre");
    }
    // An identity still valid a day longer is reused; an expiring one falls through to a new one.
    if (*kept) return std::move(**kept);
  } else if (ec) {
    return fail("lecture impossible : " + file.string() + " : " + ec.message());
  }
  // Long-lived, since the clients that trust it keep their copy of the CA.
  auto made = make_tls_identity(std::chrono::days(365));
  if (!made) return made;
  // Key, then server certificate, then CA certificate, the order read_identity expects; the CA's
  // key is not written.
  if (auto written = write_private_file(file, made->key_pem + made->cert_pem); !written) return fail(written.error());
  return made;
}

Status write_pem_file(const std::filesystem::path& path, const std::string& pem) {
  return replace_file(path, pem, 0644);
}

Status write_private_file(const std::filesystem::path& path, const std::string& content) {
  return replace_file(path, content, 0600);
}

Status write_ca_bundle(const std::filesystem::path& path, const std::string& ca_cert_pem) {
  const char* system_file = X509_get_default_cert_file();
  std::filesystem::path roots = system_file;
  // The usual Debian bundle when OpenSSL's compiled-in file is absent.
  if (!std::filesystem::exists(roots)) roots = "/etc/ssl/certs/ca-certificates.crt";
  std::string bundle;
  // When the roots file cannot be opened, the bundle holds only the CA certificate.
  if (std::ifstream in(roots, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    bundle = text.str();
    // A trailing newline is added so the CA's BEGIN line does not join the last certificate.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  return write_pem_file(path, bundle + ca_cert_pem);
}

}  // namespace velmora::devhub
