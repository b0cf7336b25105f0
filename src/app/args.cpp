#include "app/args.h"

#include <algorithm>

namespace velmora::app {

std::string slug_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

bool has_cache_flag(const std::vector<std::string>& args) {
  return std::ranges::find(args, "--cache") != args.end();
}

std::optional<std::string> appli_argument(const std::vector<std::string>& args) {
  auto it = std::ranges::find(args, "--appli");
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return slug_chars(*std::next(it), 40);
}

}  // namespace velmora::app
