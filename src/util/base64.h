// Standard Base64 (RFC 4648, with padding), for the hub's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// None when the text is not valid Base64: a length that is not a multiple of
// four, a byte outside the alphabet, or padding anywhere but at the end.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// The Base64 length of `size` bytes, padding included.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes `bytes` in Base64 at `out`, which has room for
// base64_encoded_size(bytes.size()) characters; returns the end of what it wrote.
char* base64_encode_to(std::string_view bytes, char* out);
// The same, every character XORed with the repeating four bytes of `mask` as
// they lie in memory, its first byte on `out[0]`: a WebSocket client's masking
// done in the pass that writes the text, not in one of its own.
char* base64_encode_masked_to(std::string_view bytes, char* out, std::uint32_t mask);

}  // namespace velmora
