// Making minisign keys and signatures (for releases and tests): the key files
// and signature files are minisign's own formats, so minisign and this code
// read each other's. A secret key is encrypted with a password as minisign
// does it (scrypt, then XOR), or left unencrypted as `minisign -G -W` does.
#pragma once

#include "update/minisign.h"
#include "util/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::release {

struct KeyPair {
  update::KeyId key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

[[nodiscard]] KeyPair generate_key_pair();

// minisign's public-key file, and the compiled form: that file as one Base64 text.
[[nodiscard]] std::string public_key_file(const KeyPair& keys);
[[nodiscard]] std::string public_key_text(const KeyPair& keys);

// scrypt's cost for a key's password: minisign's own by default.
struct KeyProtection {
  std::string password;  // empty: the key is written unencrypted
  std::uint64_t opslimit = 33'554'432;
  std::uint64_t memlimit = 1'073'741'824;
};

// minisign's secret-key file.
[[nodiscard]] std::string secret_key_file(const KeyPair& keys, const KeyProtection& protection = {});
// Whether a secret-key file needs a password.
[[nodiscard]] bool secret_key_is_encrypted(std::string_view text);
// Reads it; `password` opens an encrypted key (a wrong one fails the key's check).
[[nodiscard]] Result<KeyPair> parse_secret_key_file(std::string_view text, std::string_view password = {});

struct SignOptions {
  bool legacy = false;  // "Ed" over the data itself instead of "ED" over its BLAKE2b-512 hash
  std::string untrusted_comment = "signature from velmora-release secret key";
  std::string trusted_comment = "timestamp:0";
};

// minisign's signature file for `data`.
[[nodiscard]] std::string sign(std::string_view data, const KeyPair& keys, const SignOptions& options = {});

}  // namespace velmora::release
