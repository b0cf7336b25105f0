// The built-in page as the build embedded it: each file of page/dist stored as
// one Brotli stream, with the hashes of its scripts for the security policy.
// serve_asset answers the main view's requests for the program's own origin.
#pragma once

#include "platform/desktop.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::app {

struct AssetEntry {
  std::string_view key;  // "/assets/index-….js"
  std::span<const unsigned char> brotli;
};

struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;  // inline scripts of that document
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // every document: "'sha256-…'"
  std::span<const DocumentHashes> document_hashes;
};

// The table generated at build time (only in the program).
const AssetTable& builtin_assets();

// The decoded file for a request path, with its content type and, for a
// document, its Content-Security-Policy header; none when not even the
// document can be found.
std::optional<platform::LocalResponse> serve_asset(const AssetTable& table, std::string_view path);

// Decodes one stored stream; none when it is not valid Brotli.
std::optional<std::string> brotli_decode(std::span<const unsigned char> data, std::size_t size_hint);

}  // namespace velmora::app
