// Small encoders the hub's messages need (OpenSSL underneath).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::devhub {

std::string random_hex(std::size_t bytes);
std::string sha256_hex(std::string_view data);
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);  // standard alphabet, padding required
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace velmora::devhub
