// A throwaway certificate authority made at start, and a server certificate it
// signs for 127.0.0.1 and localhost. Nothing is written to disk here; the CA
// certificate's PEM is what clients are told to trust.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>

namespace velmora::devhub {

struct TlsIdentity {
  std::string ca_cert_pem;
  std::string cert_pem;  // the server's certificate followed by the CA's (the chain it presents)
  std::string key_pem;   // the server's private key
};

// Fresh keys every call (ECDSA P-256), valid from one hour ago for 30 days.
[[nodiscard]] Result<TlsIdentity> make_tls_identity();

// Writes `pem` to `path` in one plain write (the file is public: a certificate).
[[nodiscard]] Status write_pem_file(const std::filesystem::path& path, const std::string& pem);

// Writes the system's trusted roots followed by `ca_cert_pem`: a bundle that
// OpenSSL's SSL_CERT_FILE can name so that a client trusts both.
[[nodiscard]] Status write_ca_bundle(const std::filesystem::path& path, const std::string& ca_cert_pem);

}  // namespace velmora::devhub
