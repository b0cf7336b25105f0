#include "release/minisign_sign.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace velmora::release {

namespace {

std::string bytes(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

std::string key_check(const KeyPair& keys) {
  std::string input = "Ed" + bytes(keys.key_id.data(), 8) + bytes(keys.secret_key.data(), 64);
  std::array<unsigned char, 32> check{};
  crypto_generichash(check.data(), check.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     nullptr, 0);
  return bytes(check.data(), check.size());
}

}  // namespace

KeyPair generate_key_pair() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium: no randomness");
  KeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  randombytes_buf(keys.key_id.data(), keys.key_id.size());
  return keys;
}

std::string public_key_file(const KeyPair& keys) {
  return "untrusted comment: minisign public key " + update::key_id_hex(keys.key_id) + "\n" +
         update::to_base64("Ed" + bytes(keys.key_id.data(), 8) + bytes(keys.public_key.data(), 32)) + "\n";
}

std::string public_key_text(const KeyPair& keys) { return update::to_base64(public_key_file(keys)); }

std::string secret_key_file(const KeyPair& keys) {
  std::string raw = "Ed";
  raw += std::string(2, '\0');  // no key derivation: not encrypted
  raw += "B2";
  raw += std::string(32 + 8 + 8, '\0');  // salt, opslimit, memlimit: unused
  raw += bytes(keys.key_id.data(), 8) + bytes(keys.secret_key.data(), 64) + key_check(keys);
  return "untrusted comment: minisign secret key " + update::key_id_hex(keys.key_id) + "\n" + update::to_base64(raw) +
         "\n";
}

Result<KeyPair> parse_secret_key_file(std::string_view text) {
  auto end = text.find('\n');
  if (!text.starts_with("untrusted comment:") || end == std::string_view::npos)
    return fail("clé secrète illisible : fichier de clé minisign attendu");
  auto line = text.substr(end + 1);
  line = line.substr(0, line.find_first_of("\r\n"));
  auto raw = update::from_base64(line);
  if (!raw || raw->size() != 158 || raw->substr(0, 2) != "Ed" || raw->substr(4, 2) != "B2")
    return fail("clé secrète illisible : ligne de clé invalide");
  if (raw->substr(2, 2) != std::string(2, '\0'))
    return fail("clé secrète chiffrée : signez avec « minisign -S -s <clé> -m <paquet> »");
  KeyPair keys;
  std::memcpy(keys.key_id.data(), raw->data() + 54, 8);
  std::memcpy(keys.secret_key.data(), raw->data() + 62, 64);
  // `minisign -G -W` leaves the check of an unencrypted key empty.
  const auto check = raw->substr(126, 32);
  if (check != std::string(32, '\0') && check != key_check(keys))
    return fail("clé secrète illisible : somme de contrôle fausse");
  crypto_sign_ed25519_sk_to_pk(keys.public_key.data(), keys.secret_key.data());
  return keys;
}

std::string sign(std::string_view data, const KeyPair& keys, const SignOptions& options) {
  [[maybe_unused]] const int ready = sodium_init();
  std::array<unsigned char, 64> signature{};
  if (options.legacy) {
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         keys.secret_key.data());
  } else {
    std::array<unsigned char, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), keys.secret_key.data());
  }
  const std::string signature_bytes = bytes(signature.data(), signature.size());
  std::string comment_input = signature_bytes + options.trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(comment_input.data()),
                       comment_input.size(), keys.secret_key.data());
  return "untrusted comment: " + options.untrusted_comment + "\n" +
         update::to_base64(std::string(options.legacy ? "Ed" : "ED") + bytes(keys.key_id.data(), 8) + signature_bytes) +
         "\n" + "trusted comment: " + options.trusted_comment + "\n" + update::to_base64(bytes(global.data(), 64)) +
         "\n";
}

}  // namespace velmora::release
