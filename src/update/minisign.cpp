/*
 * Reads minisign public keys and signatures, either as file text or as Base64 of the whole file,
 * and checks a byte buffer or a mapped file against them with libsodium. Key and signature lines
 * are decoded with from_base64 and split into fixed fields by byte offset. verify_bytes first
 * compares key ids, then checks the Ed25519 signature over the data itself (legacy) or over its
 * BLAKE2b hash (prehashed), then the global signature over that signature followed by the trusted
 * comment. verify_file maps the file read-only and passes it to verify_bytes.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

namespace velmora::update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trusted prefix includes its space, which parse_signature_file strips from the stored
// comment; the untrusted line is only checked for its prefix.
constexpr std::string_view trusted_prefix = "trusted comment: ";

void init_sodium() {
  // Idempotent and thread-safe; fails only when no randomness is available,
  // which verification does not need.
  [[maybe_unused]] const int ready = sodium_init();
}

// The file's lines without their "\r\n" or "\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A final "\n" adds no empty last line because the loop stops on empty text; a blank line in the
  // middle stays as an empty entry, so "a\r\n\r\nb" gives "a", "", "b".
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string to_base64(std::string_view bytes) {
  init_sodium();
  const auto variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length includes a terminating NUL, which strlen then trims: 3 bytes give a 5-byte
  // buffer and 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> from_base64(std::string_view text) {
  init_sodium();
  // Each 4 characters decode to at most 3 bytes; the extra 3 cover unpadded input. With no ignore
  // set, whitespace stops decoding, and the end check then refuses the text.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("texte Base64 invalide");
  out.resize(length);
  return out;
}

std::string key_id_hex(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Bytes are printed last to first: an id holding 01 02 … 08 prints as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
    return fail("clé publique de mise à jour illisible : fichier de clé minisign attendu");
  auto raw = from_base64(lines[1]);
  // 42 bytes: "Ed" (2), then the key id (8), then the Ed25519 public key (32).
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return fail("clé publique de mise à jour illisible : ligne de clé invalide");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_text(std::string_view base64_text) {
  if (base64_text.empty()) return fail("aucune clé publique de mise à jour dans cette version du launcher");
  auto file = from_base64(base64_text);
  if (!file) return fail("clé publique de mise à jour illisible : " + file.error());
  return parse_public_key_file(*file);
}

Result<Signature> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return fail("signature de mise à jour illisible : fichier de signature minisign attendu");
  auto raw = from_base64(lines[1]);
  // 74 bytes: the two-letter algorithm, the key id (8) and the signature (64).
  if (!raw || raw->size() != 74) return fail("signature de mise à jour illisible : ligne de signature invalide");
  Signature sig;
  const auto algorithm = raw->substr(0, 2);
  // "ED" means the signature covers the BLAKE2b hash of the file, "Ed" the file's raw bytes.
  if (algorithm == "ED")
    sig.algorithm = SignatureAlgorithm::prehashed;
  else if (algorithm == "Ed")
    sig.algorithm = SignatureAlgorithm::legacy;
  else
    return fail("signature de mise à jour : algorithme inconnu");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = from_base64(lines[3]);
  // The fourth line is the global signature, 64 bytes, covering the signature and the trusted
  // comment together.
  if (!global || global->size() != 64)
    return fail("signature de mise à jour illisible : signature du commentaire de confiance invalide");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<Signature> parse_signature_text(std::string_view base64_text) {
  auto file = from_base64(base64_text);
  if (!file) return fail("signature de mise à jour illisible : " + file.error());
  return parse_signature_file(*file);
}

Status verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key) {
  init_sodium();
  // The key id is compared before any cryptography, so a signature made with another key is
  // reported as such, with both ids.
  if (sig.key_id != key.key_id)
    return fail(fmt::format("signature de mise à jour faite avec une autre clé ({} au lieu de {})",
                            key_id_hex(sig.key_id), key_id_hex(key.key_id)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  bool good = false;
  if (sig.algorithm == SignatureAlgorithm::prehashed) {
    // A 64-byte unkeyed BLAKE2b hash, the form prehashed signatures are made over.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data()) == 0;
  }
  if (!good) return fail("signature du paquet de mise à jour invalide");
  // The trusted comment is signed together with the file's signature.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("commentaire de confiance de la signature de mise à jour invalide");
  return {};
}

Status verify_file(const std::filesystem::path& file, const Signature& sig, const PublicKey& key) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("{} : {}", file.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} : fichier ordinaire attendu", file.string()));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // A zero-length mmap fails, so an empty file is checked as an empty buffer instead.
  if (size == 0) {
    ::close(fd);
    return verify_bytes({}, sig, key);
  }
  // The descriptor can be closed once the file is mapped; the mapping stays readable until munmap.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return fail(fmt::format("{} : {}", file.string(), std::strerror(errno)));
  auto verdict = verify_bytes(std::string_view(static_cast<const char*>(mapped), size), sig, key);
  ::munmap(mapped, size);
  return verdict;
}

}  // namespace velmora::update
