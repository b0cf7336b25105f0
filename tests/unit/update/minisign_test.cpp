// minisign signatures made at test time with libsodium, in minisign's own
// formats, against the checks of update/minisign.
#include "update/minisign.h"
#include "release/minisign_sign.h"

#include "velmora/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::update {
namespace {

using release::KeyPair;
using release::SignOptions;

using namespace std::string_literals;

// The `s` literal keeps the embedded NUL byte, so the checks see the bytes after it; building from
// a char pointer would cut the string there.
const std::string package = "paquet de mise à jour\0avec des octets nuls"s + std::string(5000, 'x');

// Each Signed holds a freshly generated key pair. public_key reads the key back through its text
// form, the same parser the compiled key goes through.
struct Signed {
  KeyPair keys = release::generate_key_pair();
  PublicKey public_key() const { return *parse_public_key_text(release::public_key_text(keys)); }
};

// parse_signature_text takes a whole signature file in base64, so the file is encoded first. A
// parse failure is returned as the error, so callers see parse and verify failures alike.
Status check(std::string_view data, const std::string& signature_file, const PublicKey& key) {
  auto sig = parse_signature_text(to_base64(signature_file));
  if (!sig) return fail(sig.error());
  return verify_bytes(data, *sig, key);
}

// Replaces the line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Lines are rejoined with "\n", so the result always ends with a newline. An index past the last
  // line changes nothing.
  std::istringstream in(file);
  std::string out, current;
  for (std::size_t i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

TEST(Minisign, PublicKeyTextIsTheBase64OfTheKeyFile) {
  Signed s;
  const auto text = release::public_key_text(s.keys);
  EXPECT_EQ(text.size(), 152u);
  auto key = parse_public_key_text(text);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id, s.keys.key_id);
  EXPECT_EQ(key->key, s.keys.public_key);
  EXPECT_TRUE(release::public_key_file(s.keys).starts_with("untrusted comment: minisign public key " +
                                                           key_id_hex(s.keys.key_id) + "\n"));

  // Three inputs must be refused: empty text, text that is not base64, and valid base64 whose key
  // line is too short.
  for (const char* bad : {"", "pas du base64 !", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo=" /* key line too short */})
    EXPECT_FALSE(parse_public_key_text(bad)) << bad;
}

// Parsing the key built into the program here catches a bad configured key in the tests rather
// than at update time.
TEST(Minisign, TheCompiledKeyIsReadable) {
  auto key = parse_public_key_text(config::update_pubkey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string_view(config::update_pubkey).size(), 152u);
}

TEST(Minisign, GoodSignaturesOfBothAlgorithmsVerify) {
  Signed s;
  // `legacy` selects the Ed algorithm, otherwise the prehashed one. The trusted comment must come
  // back unchanged from the parsed signature.
  for (bool legacy : {false, true}) {
    SignOptions options;
    options.legacy = legacy;
    options.trusted_comment = "timestamp:1700000000\tfile:velmora.tar.zst";
    const auto file = release::sign(package, s.keys, options);
    auto sig = parse_signature_text(to_base64(file));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? SignatureAlgorithm::legacy : SignatureAlgorithm::prehashed);
    EXPECT_EQ(sig->trusted_comment, options.trusted_comment);
    auto verdict = verify_bytes(package, *sig, s.public_key());
    EXPECT_TRUE(verdict) << (legacy ? "Ed: " : "ED: ") << verdict.error();
  }
}

TEST(Minisign, RefusesWhatDoesNotMatch) {
  Signed s;
  Signed other;
  const auto good = release::sign(package, s.keys);
  std::string tampered = package;
  // Flipping one bit of one byte must be enough to fail the check.
  tampered[100] ^= 1;

  // Another key with the same id: the signature itself fails.
  KeyPair impostor = release::generate_key_pair();
  // The impostor shares the key id, so the key id check passes and the refusal must come from the
  // signature itself.
  impostor.key_id = s.keys.key_id;
  // The trusted comment changed after signing.
  const auto comment_changed = with_line(good, 2, "trusted comment: timestamp:0\tfile:autre.tar.zst");
  // A global signature of another key over the right comment.
  const auto other_global = with_line(good, 3, [&] {
    std::istringstream in(release::sign(package, other.keys));
    std::string line;
    for (int i = 0; i < 4; ++i) std::getline(in, line);
    return line;
  }());

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    PublicKey key;
    std::string error;
  };
  // The "autre clé" case gets the key id message, not "invalide", so a key id mismatch is reported
  // before any signature is checked.
  const Case cases[] = {
      {"paquet modifié", tampered, good, s.public_key(), "signature du paquet de mise à jour invalide"},
      {"paquet modifié (Ed)", tampered, release::sign(package, s.keys, SignOptions{.legacy = true}), s.public_key(),
       "signature du paquet de mise à jour invalide"},
      {"autre clé", package, release::sign(package, other.keys), s.public_key(),
       "signature de mise à jour faite avec une autre clé (" + key_id_hex(other.keys.key_id) + " au lieu de " +
           key_id_hex(s.keys.key_id) + ")"},
      {"même identifiant, autre clé", package, release::sign(package, impostor), s.public_key(),
       "signature du paquet de mise à jour invalide"},
      {"commentaire de confiance changé", package, comment_changed, s.public_key(),
       "commentaire de confiance de la signature de mise à jour invalide"},
      {"signature globale d'une autre clé", package, other_global, s.public_key(),
       "commentaire de confiance de la signature de mise à jour invalide"},
  };
  for (const auto& c : cases) {
    auto verdict = check(c.data, c.signature, c.key);
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(verdict.error(), c.error) << c.name;
  }
}

TEST(Minisign, RefusesUnreadableSignatures) {
  Signed s;
  const auto good = release::sign(package, s.keys);
  std::istringstream in(good);
  std::string l0, l1, l2, l3;
  // The comma operator sequences the four reads, so l0 to l3 get the file's lines in order.
  std::getline(in, l0), std::getline(in, l1), std::getline(in, l2), std::getline(in, l3);
  auto raw = *from_base64(l1);
  std::string unknown = raw;
  // The decoded signature line starts with the algorithm; replacing its first byte with 'X' gives
  // an unknown algorithm.
  unknown[0] = 'X';
  const std::pair<const char*, std::string> cases[] = {
      {"vide", ""},
      {"trois lignes", l0 + "\n" + l1 + "\n" + l2 + "\n"},
      {"sans commentaire de confiance", l0 + "\n" + l1 + "\n" + "comment: x\n" + l3 + "\n"},
      {"algorithme inconnu", with_line(good, 1, to_base64(unknown))},
      {"ligne de signature courte", with_line(good, 1, to_base64(raw.substr(0, 40)))},
      {"signature globale courte", with_line(good, 3, to_base64("abc"))},
  };
  for (const auto& [name, file] : cases) EXPECT_FALSE(parse_signature_text(to_base64(file))) << name;
  EXPECT_FALSE(parse_signature_text("pas du base64 !"));
  // minisign writes "\r\n" on some systems.
  std::string crlf;
  // Every "\n" becomes "\r\n"; the converted file must still parse and verify.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(package, crlf, s.public_key()));
}

TEST(Minisign, SecretKeyFilesReadBack) {
  Signed s;
  auto keys = release::parse_secret_key_file(release::secret_key_file(s.keys));
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->key_id, s.keys.key_id);
  EXPECT_EQ(keys->public_key, s.keys.public_key);
  // A file written without protection must report itself as not encrypted.
  EXPECT_FALSE(release::secret_key_is_encrypted(release::secret_key_file(s.keys)));

  // Protected by a password (scrypt at a test's cost): only that password opens it.
  release::KeyProtection protection{.password = "mot de passe", .opslimit = 32768, .memlimit = 16 << 20};
  // The scrypt limits are lowered so the test stays quick; the file is then written encrypted with
  // the password.
  const auto encrypted = release::secret_key_file(s.keys, protection);
  EXPECT_TRUE(release::secret_key_is_encrypted(encrypted));
  // A slice of the unprotected file must not appear in the protected one, so the secret part is
  // not stored as is.
  EXPECT_EQ(encrypted.find(release::secret_key_file(s.keys).substr(60, 40)), std::string::npos);
  auto opened = release::parse_secret_key_file(encrypted, "mot de passe");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->secret_key, s.keys.secret_key);
  auto wrong = release::parse_secret_key_file(encrypted, "autre");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "mot de passe de la clé secrète incorrect");
  // Without a password, the encrypted file cannot be opened.
  EXPECT_FALSE(release::parse_secret_key_file(encrypted));
  // The committed test key, the development build's: its secret half signs.
  std::ifstream in(std::string(config::source_dir) + "/tests/fixtures/update/test.key");
  std::stringstream text;
  text << in.rdbuf();
  auto test_key = release::parse_secret_key_file(text.str());
  ASSERT_TRUE(test_key) << test_key.error();
  // Skips when the build's compiled key is not the committed test key, since only the matching
  // secret key can sign for it.
  if (release::public_key_text(*test_key) != config::update_pubkey) GTEST_SKIP() << "built with a deployment key";
  EXPECT_TRUE(check(package, release::sign(package, *test_key), *parse_public_key_text(config::update_pubkey)));
}

// Signatures made by minisign itself (0.11, with the test key), read by our checks.
TEST(Minisign, VerifiesSignaturesMadeByMinisign) {
  const std::string fixtures = std::string(config::source_dir) + "/tests/fixtures/update/";
  // Binary mode keeps the fixture bytes, line endings included, exactly as minisign wrote them.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  auto key = parse_public_key_file(read(fixtures + "test.pub"));
  ASSERT_TRUE(key) << key.error();
  const std::pair<const char*, SignatureAlgorithm> signatures[] = {
      {"minisign-made.txt.minisig", SignatureAlgorithm::prehashed},
      {"minisign-made.txt.legacy.minisig", SignatureAlgorithm::legacy}};
  for (const auto& [name, algorithm] : signatures) {
    auto sig = parse_signature_file(read(fixtures + name));
    ASSERT_TRUE(sig) << name << ": " << sig.error();
    EXPECT_EQ(sig->algorithm, algorithm) << name;
    auto verdict = verify_file(fixtures + "minisign-made.txt", *sig, *key);
    EXPECT_TRUE(verdict) << name << ": " << verdict.error();
    // The same signatures must refuse any other bytes.
    EXPECT_FALSE(verify_bytes("paquet signé par minisign 0.12\n", *sig, *key)) << name;
  }
}

}  // namespace
}  // namespace velmora::update
