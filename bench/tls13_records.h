// One direction of a TLS 1.3 connection taken off OpenSSL after its start, so
// that a benchmark's peer can seal or open application-data records on
// threads of its own: the client's application traffic key from the key log,
// the count of records OpenSSL already sealed or opened with it, and the
// record operations (AEAD with nonce = IV xor sequence number, AAD = the
// record's header, the inner content type after the text).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

inline constexpr std::size_t record_header_size = 5;
inline constexpr std::size_t record_tag_size = 16;
inline constexpr std::size_t record_text_limit = 16384;  // of content, the type byte not counted
inline constexpr unsigned char content_application_data = 0x17;
inline constexpr unsigned char content_alert = 0x15;

// What a connection shows of its client-to-server direction: filled by the
// key-log and message callbacks that `tap` installs.
struct RecordTap {
  std::string client_secret_hex;  // CLIENT_TRAFFIC_SECRET_0
  bool counting = false;          // set once the handshake is over
  std::uint64_t read = 0;         // records OpenSSL opened since then
  std::uint64_t written = 0;      // records OpenSSL sealed since then
};

namespace detail {
inline int tap_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
inline void on_key_line(const SSL* ssl, const char* line) {
  auto* tap = static_cast<RecordTap*>(SSL_get_ex_data(ssl, tap_index()));
  constexpr std::string_view label = "CLIENT_TRAFFIC_SECRET_0 ";
  const std::string_view text(line);
  if (!tap || !text.starts_with(label)) return;
  const auto secret_at = text.find(' ', label.size());  // after the client random
  if (secret_at != std::string_view::npos) tap->client_secret_hex = std::string(text.substr(secret_at + 1));
}
inline void on_message(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
  auto* tap = static_cast<RecordTap*>(arg);
  if (content_type != SSL3_RT_HEADER || !tap->counting) return;
  ++(write_p ? tap->written : tap->read);
}
}  // namespace detail

// Watches `ssl` (before its handshake) into `tap`; `ctx` gets the key-log callback.
inline void tap_records(SSL_CTX* ctx, SSL* ssl, RecordTap& tap) {
  SSL_CTX_set_keylog_callback(ctx, detail::on_key_line);
  SSL_set_ex_data(ssl, detail::tap_index(), &tap);
  SSL_set_msg_callback(ssl, detail::on_message);
  SSL_set_msg_callback_arg(ssl, &tap);
}

// The AEAD of a TLS 1.3 suite, by OpenSSL's name of the suite; null for another.
inline const EVP_CIPHER* suite_aead(std::string_view suite) {
  if (suite == "TLS_AES_128_GCM_SHA256") return EVP_aes_128_gcm();
  if (suite == "TLS_AES_256_GCM_SHA384") return EVP_aes_256_gcm();
  if (suite == "TLS_CHACHA20_POLY1305_SHA256") return EVP_chacha20_poly1305();
  return nullptr;
}

struct TrafficKey {
  const EVP_CIPHER* aead = nullptr;
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 12> iv{};
};

// HKDF-Expand-Label with an empty context, `size` at most one hash block.
inline std::vector<unsigned char> expand_label(const EVP_MD* md, const std::vector<unsigned char>& secret,
                                               std::string_view label, std::size_t size) {
  std::string info;
  info += static_cast<char>(size >> 8);
  info += static_cast<char>(size & 0xff);
  info += static_cast<char>(6 + label.size());
  info += "tls13 ";
  info += label;
  info += '\0';   // no context
  info += '\1';   // the first block of HKDF-Expand
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned block_size = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(info.data()),
       info.size(), block, &block_size);
  return {block, block + size};
}

// The client's application traffic key of `ssl`'s suite from the secret the
// key log gave; none when the suite or the secret is unusable.
inline std::optional<TrafficKey> client_traffic_key(SSL* ssl, const RecordTap& tap) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher || tap.client_secret_hex.empty() || tap.client_secret_hex.size() % 2 != 0) return std::nullopt;
  TrafficKey traffic;
  traffic.aead = suite_aead(SSL_CIPHER_get_name(cipher));
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
  if (!traffic.aead || !md) return std::nullopt;
  std::vector<unsigned char> secret;
  for (std::size_t i = 0; i < tap.client_secret_hex.size(); i += 2)
    secret.push_back(static_cast<unsigned char>(std::stoul(tap.client_secret_hex.substr(i, 2), nullptr, 16)));
  if (secret.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) return std::nullopt;
  const auto key_size = static_cast<std::size_t>(EVP_CIPHER_get_key_length(traffic.aead));
  const auto key = expand_label(md, secret, "key", key_size);
  const auto iv = expand_label(md, secret, "iv", traffic.iv.size());
  std::memcpy(traffic.key.data(), key.data(), key_size);
  std::memcpy(traffic.iv.data(), iv.data(), iv.size());
  return traffic;
}

// One direction's AEAD, keyed once; a context per thread.
class RecordCipher {
 public:
  explicit RecordCipher(const TrafficKey& key, bool seal = false) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, key_.aead, nullptr, key_.key.data(), nullptr, seal ? 1 : 0);
  }
  ~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Opens the record at `record` (header included, `size` bytes in all) in
  // place: its content starts after the header; its length and inner
  // content type, or none when it does not authenticate.
  std::optional<std::pair<std::size_t, unsigned char>> open(unsigned char* record, std::size_t size,
                                                            std::uint64_t seq) {
    if (size < record_header_size + record_tag_size + 1) return std::nullopt;
    unsigned char* text = record + record_header_size;
    const int text_size = static_cast<int>(size - record_header_size - record_tag_size);
    const auto nonce = nonce_of(seq);
    int n = 0;
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, record_tag_size, text + text_size) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &n, record, record_header_size) != 1 ||
        EVP_DecryptUpdate(ctx_, text, &n, text, text_size) != 1 || EVP_DecryptFinal_ex(ctx_, text + n, &n) != 1)
      return std::nullopt;
    std::size_t end = static_cast<std::size_t>(text_size);
    while (end > 0 && text[end - 1] == 0) --end;  // padding
    if (end == 0) return std::nullopt;
    return std::make_pair(end - 1, text[end - 1]);
  }

  // Seals `size` (at most record_text_limit) bytes of application data as one
  // record at `out`, which has room for them and record_overhead; its size.
  std::size_t seal(const unsigned char* text, std::size_t size, std::uint64_t seq, unsigned char* out) {
    const std::size_t body = size + 1 + record_tag_size;
    out[0] = content_application_data;
    out[1] = 0x03;
    out[2] = 0x03;
    out[3] = static_cast<unsigned char>(body >> 8);
    out[4] = static_cast<unsigned char>(body & 0xff);
    const auto nonce = nonce_of(seq);
    unsigned char* sealed = out + record_header_size;
    int n = 0;
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx_, nullptr, &n, out, record_header_size);
    EVP_EncryptUpdate(ctx_, sealed, &n, text, static_cast<int>(size));
    EVP_EncryptUpdate(ctx_, sealed + size, &n, &content_application_data, 1);
    EVP_EncryptFinal_ex(ctx_, sealed + size + 1, &n);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, record_tag_size, sealed + size + 1);
    return record_header_size + body;
  }
  static constexpr std::size_t record_overhead = record_header_size + 1 + record_tag_size;

 private:
  std::array<unsigned char, 12> nonce_of(std::uint64_t seq) const {
    auto nonce = key_.iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
    return nonce;
  }

  TrafficKey key_;
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace velmora::bench
