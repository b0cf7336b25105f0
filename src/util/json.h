// JSON helpers. Messages for the hub are compact with sorted keys (nlohmann::json
// keeps object keys sorted); files and the page's records keep declaration order
// (nlohmann::ordered_json). No dump ever throws on invalid UTF-8.
#pragma once

#include "util/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text, no white space; invalid UTF-8 is replaced by U+FFFD.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// Pretty text with two-space indentation, no final newline (files).
std::string dump_pretty(const OrderedJson& value);

// Parses text; the error is the JSON reader's message.
Result<Json> parse_json(std::string_view text);

// Whole numbers only: refuse fractions, negatives and numbers beyond the width.
std::optional<std::uint64_t> json_u64(const Json& value);
std::optional<std::uint32_t> json_u32(const Json& value);

// Typed field access on an object; none when absent or of another type.
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);

}  // namespace velmora
