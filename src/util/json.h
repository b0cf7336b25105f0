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

// Nesting refused by parse_json: copying, comparing and writing a value recurse
// once per level, so outside input deeper than this would exhaust the stack.
inline constexpr int json_max_depth = 512;

enum class JsonKeys {
  last_wins,  // a repeated key keeps its last value
  unique,     // a repeated key in an object is an error: "duplicate field `{key}`"
};

// Parses outside input (hub, page, files): every parse of text from outside goes
// through here. Time and memory are linear in the text's length, whatever its
// shape. The error is the JSON reader's message, or the depth or duplicate-key
// text.
Result<Json> parse_json(std::string_view text, JsonKeys keys = JsonKeys::last_wins);

// Whole numbers only: refuse fractions, negatives and numbers beyond the width.
std::optional<std::uint64_t> json_u64(const Json& value);
std::optional<std::uint32_t> json_u32(const Json& value);

// Typed field access on an object; none when absent or of another type.
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);

}  // namespace velmora
