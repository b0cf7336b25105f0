// A throwaway certificate authority and one server certificate signed by it,
// made in memory with fresh keys. Clients trust the CA as an added root; no
// verification is ever turned off.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

struct TestCa {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // followed by nothing: the chain is the CA alone
  std::string server_key_pem;

  // The server certificate names `dns_names` and `ip_addresses` in its
  // subjectAltName. Throws std::runtime_error when OpenSSL fails.
  static TestCa create(const std::vector<std::string>& dns_names = {"localhost"},
                       const std::vector<std::string>& ip_addresses = {"127.0.0.1"});
};

}  // namespace velmora::testing
