#include "util/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, so that three bytes take two
// look-ups and two stores.
constexpr std::array<std::array<char, 2>, 4096> base64_pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {base64_alphabet[v >> 6], base64_alphabet[v & 63]};
  return pairs;
}();

// Each group of four characters is XORed with `mask` as it is stored: the
// groups start at multiples of four, where the mask starts again.
char* encode_scalar(const unsigned char* in, std::size_t size, char* out, std::uint32_t mask) {
  const std::size_t whole = size / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::array<char, 4> chars;
    std::memcpy(chars.data(), base64_pairs[group >> 12].data(), 2);
    std::memcpy(chars.data() + 2, base64_pairs[group & 0xfff].data(), 2);
    std::uint32_t word;
    std::memcpy(&word, chars.data(), 4);
    word ^= mask;
    std::memcpy(out, &word, 4);
    out += 4;
  }
  if (const std::size_t rest = size - whole; rest > 0) {
    std::uint32_t group = std::uint32_t{in[whole]} << 16;
    if (rest == 2) group |= std::uint32_t{in[whole + 1]} << 8;
    const std::array<char, 4> chars{base64_alphabet[group >> 18], base64_alphabet[(group >> 12) & 63],
                                    rest == 2 ? base64_alphabet[(group >> 6) & 63] : '=', '='};
    std::uint32_t word;
    std::memcpy(&word, chars.data(), 4);
    word ^= mask;
    std::memcpy(out, &word, 4);
    out += 4;
  }
  return out;
}

#if defined(__x86_64__)
// 24 bytes into 32 characters per step with AVX2 (Muła and Lemire's method):
// each 32-bit lane gathers the three bytes of one group, the four 6-bit
// values are moved into their own bytes by two multiplications, and a
// 16-entry table turns each value into the offset that makes it a character.
// The vector loads 4 bytes before the 24 it encodes, so that each 128-bit
// half holds its 12 bytes where the byte shuffle expects them.
__attribute__((target("avx2"), always_inline)) inline char* encode_step(__m256i v, __m256i mask, char* out) {
  v = _mm256_shuffle_epi8(v, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12,
                                             10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i high =
      _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  const __m256i low =
      _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(high, low);
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(chars, mask));
  return out + 32;
}

__attribute__((target("avx2"))) char* encode_avx2(const unsigned char* in, std::size_t size, char* out,
                                                  std::uint32_t mask) {
  const __m256i wide_mask = _mm256_set1_epi32(static_cast<int>(mask));
  std::size_t done = 0;
  if (size >= 28) {
    // The first step must not read before `in`: its bytes go through a copy.
    alignas(32) unsigned char first[32] = {};
    std::memcpy(first + 4, in, 28);
    out = encode_step(_mm256_load_si256(reinterpret_cast<const __m256i*>(first)), wide_mask, out);
    // Every later load reads bytes done - 4 to done + 27, all inside `in`.
    for (done = 24; done + 28 <= size; done += 24)
      out = encode_step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4)), wide_mask, out);
  }
  return encode_scalar(in + done, size - done, out, mask);
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        group <<= 6;
        continue;
      }
      const int v = value(c);
      if (v < 0 || pad > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

char* base64_encode_masked_to(std::string_view bytes, char* out, std::uint32_t mask) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  if (has_avx2) return encode_avx2(in, bytes.size(), out, mask);
#endif
  return encode_scalar(in, bytes.size(), out, mask);
}

char* base64_encode_to(std::string_view bytes, char* out) { return base64_encode_masked_to(bytes, out, 0); }

std::string base64_encode(std::string_view bytes) {
  // The size is returned from here: g++ 12's library hands the callback the
  // new capacity, which can be larger than the size asked for.
  const std::size_t size = base64_encoded_size(bytes.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    (void)base64_encode_to(bytes, buffer);
    return size;
  });
  return out;
}

}  // namespace velmora
