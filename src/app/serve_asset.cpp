/*
 * Serves the built-in page from a table of Brotli-compressed files. serve_asset normalises the
 * request path, looks it up with fallbacks and decompresses the body. It then attaches a content
 * type and, for HTML, a policy whose script-src lists the table's script hashes. Every lookup is a
 * linear scan of the table's entries.
 */
#include "app/assets.h"

#include "app/config.h"
#include "util/log.h"
#include "util/text.h"

#include <brotli/decode.h>

namespace velmora::app {

namespace {

const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
  // If keys repeat, the first matching entry wins.
  for (const auto& e : table.entries)
    if (e.key == key) return &e;
  return nullptr;
}

std::string content_type_for(std::string_view key) {
  // Only the key's extension decides the type, and an unknown extension is served as octet-stream.
  auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".woff2") || ends(".woff")) return "application/font-woff";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::string policy_for(const AssetTable& table, std::string_view key) {
  std::string hashes;
  // Each hash is preceded by a space so that it follows the directive's existing sources. The
  // table's shared hashes come first, then those of this document.
  for (auto h : table.script_hashes) (hashes += ' ') += h;
  for (const auto& doc : table.document_hashes)
    if (doc.key == key)
      for (auto h : doc.hashes) (hashes += ' ') += h;
  std::string csp = content_security_policy();
  const std::string_view directive = "script-src ";
  auto at = csp.find(directive);
  // The hashes go just before the ';' that ends script-src, or at the very end when no ';'
  // follows.
  auto end = csp.find(';', at);
  csp.insert(end == std::string::npos ? csp.size() : end, hashes);
  return csp;
}

}  // namespace

std::optional<std::string> brotli_decode(std::span<const unsigned char> data, std::size_t size_hint) {
  std::string out;
  // size_hint only reserves room; the output grows past it as needed.
  out.reserve(size_hint);
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult result;
  do {
    // Decodes into a 16 KiB buffer, appending its filled part, for as long as the decoder asks for
    // more output room.
    std::uint8_t buf[16384];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Fails on a corrupt or truncated stream (which ends in NEEDS_MORE_INPUT) and when bytes are
  // left over after the stream ends.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<platform::LocalResponse> serve_asset(const AssetTable& table, std::string_view raw_path) {
  std::string_view trimmed = raw_path;
  // One trailing slash is dropped, so "docs/" looks up "docs" and then its index.html.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  // The root serves index.html. One leading slash is removed so that every key built below starts
  // with exactly one.
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  auto lookup = [&](const std::string& key) -> std::optional<std::pair<std::string, std::string>> {
    const auto* entry = find_entry(table, key);
    if (!entry) return std::nullopt;
    auto body = brotli_decode(entry->brotli, entry->brotli.size());
    if (!body) return std::nullopt;  // a broken stream counts as missing
    return std::pair{key, std::move(*body)};
  };

  auto found = lookup("/" + path);
  // For "about", the lookups are /about, /about.html, /about/index.html and finally /index.html,
  // so any unknown path gets the index. Each fallback is logged before it is tried.
  for (const auto& fallback : {"/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (found) break;
    log::main()->debug("page intégrée : {} remplacé par {}", path, fallback);
    found = lookup(fallback);
  }
  // Reached only when /index.html is itself missing or does not decode.
  if (!found) {
    log::main()->error("page intégrée : index.html introuvable");
    return std::nullopt;
  }
  platform::LocalResponse response;
  response.content_type = content_type_for(found->first);
  // Only HTML gets a policy. Its document hashes are matched on the key actually served, for
  // example /index.html after a fallback.
  if (found->first.ends_with(".html")) response.content_security_policy = policy_for(table, found->first);
  response.body = std::move(found->second);
  return response;
}

}  // namespace velmora::app
