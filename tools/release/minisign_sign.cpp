/*
 * Builds minisign key and signature files with libsodium. generate_key_pair makes an Ed25519 pair
 * plus a random 8-byte key id. secret_key_file lays out a 158-byte blob, optionally XOR-encrypted
 * with a scrypt stream, and parse_secret_key_file reverses that and verifies a BLAKE2b check. sign
 * produces a data signature, then a global signature binding the trusted comment to it.
 */
#include "release/minisign_sign.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace velmora::release {

namespace {

// The explicit size keeps embedded zero bytes, so binary fields concatenate intact.
std::string bytes(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

// BLAKE2b-256 over the 74 bytes "Ed", key id and secret key. It is stored after the secret key so
// that reading can detect a wrong password or a damaged file.
std::string key_check(const KeyPair& keys) {
  std::string input = "Ed" + bytes(keys.key_id.data(), 8) + bytes(keys.secret_key.data(), 64);
  std::array<unsigned char, 32> check{};
  crypto_generichash(check.data(), check.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     nullptr, 0);
  return bytes(check.data(), check.size());
}

}  // namespace

KeyPair generate_key_pair() {
  // Randomness is needed below, so a failed init throws instead of producing a key.
  if (sodium_init() < 0) throw std::runtime_error("libsodium: no randomness");
  KeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  // The key id is independent random bytes, not derived from the key.
  randombytes_buf(keys.key_id.data(), keys.key_id.size());
  return keys;
}

std::string public_key_file(const KeyPair& keys) {
  return "untrusted comment: minisign public key " + update::key_id_hex(keys.key_id) + "\n" +
         update::to_base64("Ed" + bytes(keys.key_id.data(), 8) + bytes(keys.public_key.data(), 32)) + "\n";
}

std::string public_key_text(const KeyPair& keys) { return update::to_base64(public_key_file(keys)); }

namespace {

// Blob layout: "Ed"(0), KDF tag(2), "B2"(4), salt(6..38), opslimit(38..46), memlimit(46..54), key
// id(54..62), secret key(62..126), check(126..158). That gives 54 + 104 = 158 bytes.
constexpr std::size_t secret_key_size = 158;
constexpr std::size_t keynum_offset = 54;  // key id, secret key and check: what the password protects
constexpr std::size_t keynum_size = 8 + 64 + 32;

// Little-endian, so 33554432 (0x02000000) becomes 00 00 00 02 00 00 00 00.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Starts at the last byte so byte 0 ends up least significant. The caller must pass at least 8
// bytes.
std::uint64_t read_le64(std::string_view s) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// XORs the key's protected part with the scrypt stream of the password.
Status apply_password(std::string& raw, std::string_view password) {
  // Salt and limits come from the blob itself, and XOR is its own inverse, so this one function
  // both encrypts and decrypts.
  const std::string salt = raw.substr(6, 32);
  const std::uint64_t opslimit = read_le64(std::string_view(raw).substr(38, 8));
  const std::uint64_t memlimit = read_le64(std::string_view(raw).substr(46, 8));
  std::array<unsigned char, keynum_size> stream{};
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                         reinterpret_cast<const unsigned char*>(salt.data()), opslimit,
                                         static_cast<std::size_t>(memlimit)) != 0)
    return fail("dérivation du mot de passe impossible (mémoire insuffisante ?)");
  // Only bytes 54..157 change, so the header stays readable to decide how to open the key.
  for (std::size_t i = 0; i < keynum_size; ++i) raw[keynum_offset + i] ^= static_cast<char>(stream[i]);
  sodium_memzero(stream.data(), stream.size());
  return {};
}

}  // namespace

std::string secret_key_file(const KeyPair& keys, const KeyProtection& protection) {
  [[maybe_unused]] const int ready = sodium_init();
  // An empty password selects the unencrypted form, where the KDF tag, salt and limits are all
  // zeros.
  const bool encrypted = !protection.password.empty();
  std::string raw = "Ed";
  raw += encrypted ? std::string("Sc") : std::string(2, '\0');
  raw += "B2";
  std::string salt(32, '\0');
  if (encrypted) randombytes_buf(salt.data(), salt.size());
  raw += salt;
  raw += encrypted ? le64(protection.opslimit) + le64(protection.memlimit) : std::string(16, '\0');
  // The check is computed on the plain key before encryption, so decryption with a wrong password
  // fails it.
  raw += bytes(keys.key_id.data(), 8) + bytes(keys.secret_key.data(), 64) + key_check(keys);
  // This must come after the whole blob is built, because apply_password reads the salt and limits
  // from raw.
  if (encrypted && !apply_password(raw, protection.password))
    throw std::runtime_error("dérivation du mot de passe impossible");
  return "untrusted comment: minisign " + std::string(encrypted ? "encrypted " : "") + "secret key " +
         update::key_id_hex(keys.key_id) + "\n" + update::to_base64(raw) + "\n";
}

namespace {

Result<std::string> secret_key_bytes(std::string_view text) {
  auto end = text.find('\n');
  if (!text.starts_with("untrusted comment:") || end == std::string_view::npos)
    return fail("clé secrète illisible : fichier de clé minisign attendu");
  auto line = text.substr(end + 1);
  // Stops at '\r' too, so CRLF files parse. Without a second newline the rest of the text is
  // taken.
  line = line.substr(0, line.find_first_of("\r\n"));
  auto raw = update::from_base64(line);
  if (!raw || raw->size() != secret_key_size || raw->substr(0, 2) != "Ed" || raw->substr(4, 2) != "B2")
    return fail("clé secrète illisible : ligne de clé invalide");
  const auto kdf = raw->substr(2, 2);
  // Only the zero tag and "Sc" are accepted.
  if (kdf != std::string(2, '\0') && kdf != "Sc") return fail("clé secrète illisible : chiffrement inconnu");
  return raw;
}

}  // namespace

bool secret_key_is_encrypted(std::string_view text) {
  auto raw = secret_key_bytes(text);
  // An unreadable file reports false here, and parse_secret_key_file then gives the real error.
  return raw && raw->substr(2, 2) == "Sc";
}

Result<KeyPair> parse_secret_key_file(std::string_view text, std::string_view password) {
  auto raw = secret_key_bytes(text);
  if (!raw) return fail(raw.error());
  const bool encrypted = raw->substr(2, 2) == "Sc";
  if (encrypted) {
    // Refuses before running the costly scrypt derivation.
    if (password.empty()) return fail("clé secrète chiffrée : mot de passe nécessaire");
    if (auto opened = apply_password(*raw, password); !opened) return fail(opened.error());
  }
  KeyPair keys;
  std::memcpy(keys.key_id.data(), raw->data() + 54, 8);
  std::memcpy(keys.secret_key.data(), raw->data() + 62, 64);
  const auto check = raw->substr(126, 32);
  // The check was copied out first, so the decoded blob can be wiped here.
  sodium_memzero(raw->data(), raw->size());
  // `minisign -G -W` leaves the check of an unencrypted key empty.
  const bool unchecked = !encrypted && check == std::string(32, '\0');
  // A wrong password yields a garbage key whose check mismatches, which is reported as a wrong
  // password.
  if (!unchecked && check != key_check(keys))
    return fail(encrypted ? "mot de passe de la clé secrète incorrect"
                          : "clé secrète illisible : somme de contrôle fausse");
  // The public key is derived from the secret key, not stored in the file.
  crypto_sign_ed25519_sk_to_pk(keys.public_key.data(), keys.secret_key.data());
  return keys;
}

std::string sign(std::string_view data, const KeyPair& keys, const SignOptions& options) {
  [[maybe_unused]] const int ready = sodium_init();
  std::array<unsigned char, 64> signature{};
  // Legacy signs the data itself. Otherwise it signs the 64-byte BLAKE2b-512 hash of the data.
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
  // The global signature covers the signature bytes followed by the trusted comment, so that
  // comment cannot be swapped.
  std::string comment_input = signature_bytes + options.trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(comment_input.data()),
                       comment_input.size(), keys.secret_key.data());
  // Four lines. The second decodes to 2 + 8 + 64 = 74 bytes: algorithm tag, key id, signature.
  return "untrusted comment: " + options.untrusted_comment + "\n" +
         update::to_base64(std::string(options.legacy ? "Ed" : "ED") + bytes(keys.key_id.data(), 8) + signature_bytes) +
         "\n" + "trusted comment: " + options.trusted_comment + "\n" + update::to_base64(bytes(global.data(), 64)) +
         "\n";
}

}  // namespace velmora::release
