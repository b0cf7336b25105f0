// A certificate authority and a server certificate it signs for 127.0.0.1 and
// localhost: made at start, or kept in a file so that clients that trust the CA
// keep trusting a restarted hub. The CA certificate's PEM is what clients are
// told to trust; the CA's key is never kept.
#pragma once

#include "util/result.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::devhub {

struct TlsIdentity {
  std::string ca_cert_pem;
  std::string cert_pem;  // the server's certificate followed by the CA's (the chain it presents)
  std::string key_pem;   // the server's private key
};

// Fresh keys every call (ECDSA P-256), valid from one hour ago for `validity`.
[[nodiscard]] Result<TlsIdentity> make_tls_identity(std::chrono::hours validity = std::chrono::days(30));

// The identity kept in `file` (the server's key, its certificate, the CA's, as
// PEM): read back while both certificates stay valid for another day; made and
// written (mode 0600) when the file is missing or they are about to expire. A
// file that cannot be read as such an identity is an error and stays as it is.
[[nodiscard]] Result<TlsIdentity> kept_tls_identity(const std::filesystem::path& file);

// Replace `path` whole (written beside it, then renamed over it), so that a
// reader sees the old or the new content, never a part. Certificates are
// public (0644); private files are 0600.
[[nodiscard]] Status write_pem_file(const std::filesystem::path& path, const std::string& pem);
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, const std::string& content);

// Writes the system's trusted roots followed by `ca_cert_pem`: a bundle that
// OpenSSL's SSL_CERT_FILE can name so that a client trusts both.
[[nodiscard]] Status write_ca_bundle(const std::filesystem::path& path, const std::string& ca_cert_pem);

}  // namespace velmora::devhub
