#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace velmora {
namespace {

// OpenSSL's decoder, as a reference independent of ours. EVP_DecodeBlock
// writes three bytes per group, padding included, so the padding is cut here.
std::string reference_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<invalid>";
  out.resize(static_cast<std::size_t>(n));
  if (text.ends_with("=="))
    out.resize(out.size() - 2);
  else if (text.ends_with("="))
    out.resize(out.size() - 1);
  return out;
}

std::string random_bytes(std::size_t size, std::mt19937& gen) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(byte(gen));
  return out;
}

// The encoder into a buffer with guard bytes on both sides: it writes exactly
// the announced length and returns its end.
std::string encode_into_buffer(const std::string& bytes) {
  const std::size_t size = base64_encoded_size(bytes.size());
  std::string buffer(size + 8, '#');
  char* end = base64_encode_to(bytes, buffer.data() + 4);
  EXPECT_EQ(end, buffer.data() + 4 + size);
  EXPECT_EQ(buffer.substr(0, 4), "####");
  EXPECT_EQ(buffer.substr(4 + size), "####");
  return buffer.substr(4, size);
}

TEST(Base64, KnownVectors) {
  // RFC 4648 section 10, then every character of the alphabet and high bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                   "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                   48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
      {"\xff\xff\xff", "////"},
      {"\xfb\xff", "+/8="},
      {std::string("\x00", 1), "AA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(encode_into_buffer(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, RandomBytesOfEveryLengthAroundTheGroupSize) {
  std::mt19937 gen(20261214);
  std::vector<std::size_t> lengths;
  // Short lengths, and those where the wide encoder (24 bytes a step, from 28
  // bytes on) hands its tail to the byte-wise one.
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (std::size_t n : {65535u, 65536u, 65537u, (1u << 20) + 1}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    const std::string bytes = random_bytes(n, gen);
    const std::string text = encode_into_buffer(bytes);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(base64_encode(bytes), text) << n;
    EXPECT_TRUE(reference_decode(text) == bytes) << "length " << n;
    EXPECT_TRUE(base64_decode(text) == bytes) << "length " << n;
  }
}

// The masked encoder writes the plain encoding XORed with its key from the
// first character on, the wide steps and the byte-wise tail alike, and writes
// nothing past the announced length.
TEST(Base64, MaskedEncodingIsThePlainOneXoredWithTheKey) {
  std::mt19937 gen(7);
  const std::uint32_t keys[] = {0, 0xffffffffu, 0x01020304u, 0x9e3779b9u};
  for (const std::uint32_t key : keys) {
    unsigned char key_bytes[4];
    std::memcpy(key_bytes, &key, 4);
    for (std::size_t n : {0u, 1u, 2u, 3u, 27u, 28u, 29u, 52u, 53u, 54u, 100u, 16385u}) {
      const std::string bytes = random_bytes(n, gen);
      const std::size_t size = base64_encoded_size(n);
      std::string buffer(size + 8, '#');
      char* end = base64_encode_masked_to(bytes, buffer.data() + 4, key);
      ASSERT_EQ(end, buffer.data() + 4 + size) << n;
      EXPECT_EQ(buffer.substr(0, 4), "####");
      EXPECT_EQ(buffer.substr(4 + size), "####");
      std::string text = buffer.substr(4, size);
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ key_bytes[i & 3]);
      EXPECT_EQ(text, base64_encode(bytes)) << "length " << n << ", key " << key;
    }
  }
}

TEST(Base64, DecodingIsStrict) {
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGkh"), "hi!");
  EXPECT_EQ(base64_decode("aA=="), "h");
  EXPECT_EQ(base64_decode("AP8="), std::string("\x00\xff", 2));
  for (const char* bad : {"aGk", "a===", "aG=k", "aGk=aGk=", "aGk!", "=AAA", "aGk =", "aA=A"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(Base64, RoundTrip) {
  for (std::string bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\x00\xff\x10\x80", 4)}) {
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64_decode(encoded), bytes) << encoded;
  }
  EXPECT_EQ(base64_encode("hi!"), "aGkh");
  EXPECT_EQ(base64_encode("h"), "aA==");
}

}  // namespace
}  // namespace velmora
