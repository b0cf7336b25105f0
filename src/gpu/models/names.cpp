/*
 * Applies the name rules to names from outside. Ollama names are compared after a default tag is
 * added. Hub paths are split on "/" by for_each_segment to be checked, percent-encoded, or joined
 * below the models folder.
 */
#include "gpu/models/names.h"

#include <fmt/format.h>

namespace velmora::gpu::models {

namespace {

std::string with_tag(std::string_view name) {
  std::string out(name);
  // "llama3" becomes "llama3:latest", so it matches "llama3:latest" but not "llama3:8b".
  if (name.find(':') == std::string_view::npos) out += ":latest";
  return out;
}

template <class F>
void for_each_segment(std::string_view path, F&& fn) {
  // Calls fn once per piece between slashes, empty pieces included: "a//b/" gives "a", "", "b",
  // "". An empty path gives one empty segment, which is why safe_relative_path also rejects it.
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    fn(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

bool ollama_model_name(std::string_view a, std::string_view b) { return with_tag(a) == with_tag(b); }

bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Rejecting "\" and ":" keeps any segment from acting as another separator or a drive prefix
  // once it is made a path.
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  bool safe = true;
  for_each_segment(path, [&](std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") safe = false;
  });
  return safe;
}

std::string encode_model_path(std::string_view path) {
  std::string out;
  bool first = true;
  for_each_segment(path, [&](std::string_view segment) {
    if (!first) out += '/';
    first = false;
    for (char ch : segment) {
      const auto c = static_cast<unsigned char>(ch);
      if (unreserved(c)) {
        out += ch;
      } else {
        // Each byte is encoded on its own: a space gives "%20", and the two UTF-8 bytes of "é"
        // give "%C3%A9".
        out += fmt::format("%{:02X}", c);
      }
    }
  });
  return out;
}

std::filesystem::path model_file(const std::filesystem::path& models_dir, std::string_view path) {
  std::filesystem::path out = models_dir;
  // Appending each segment as its own element avoids handing the whole string to path's own
  // separator parsing.
  for_each_segment(path, [&](std::string_view segment) { out /= std::filesystem::path(std::string(segment)); });
  return out;
}

}  // namespace velmora::gpu::models
