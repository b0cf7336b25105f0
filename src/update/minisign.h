// minisign signatures of update packages, checked with libsodium: Ed25519
// over the BLAKE2b-512 hash of the file ("ED", what minisign makes by
// default) or over the file itself (the legacy "Ed"). The signature's key id
// must be the public key's, and its trusted comment is verified with the
// global signature. Blocking: runs on the blocking pool.
#pragma once

#include "util/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { prehashed, legacy };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A minisign public-key file: an "untrusted comment:" line, then the key line
// (Base64 of "Ed", the key id and the key).
[[nodiscard]] Result<PublicKey> parse_public_key_file(std::string_view text);
// The same file given as one Base64 text (the compiled key's form).
[[nodiscard]] Result<PublicKey> parse_public_key_text(std::string_view base64_text);

// A minisign signature file: untrusted comment, signature line, "trusted
// comment:" line, global signature line.
[[nodiscard]] Result<Signature> parse_signature_file(std::string_view text);
// The same file given as one Base64 text (the release record's form).
[[nodiscard]] Result<Signature> parse_signature_text(std::string_view base64_text);

// Checks `file` against `signature` and `key`; every refusal is one French text.
[[nodiscard]] Status verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key);
// The same for bytes in memory.
[[nodiscard]] Status verify_bytes(std::string_view data, const Signature& signature, const PublicKey& key);

// Base64 (standard alphabet, with padding) through libsodium.
[[nodiscard]] std::string to_base64(std::string_view bytes);
[[nodiscard]] Result<std::string> from_base64(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
[[nodiscard]] std::string key_id_hex(const KeyId& id);

}  // namespace velmora::update
