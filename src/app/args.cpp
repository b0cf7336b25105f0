/*
 * Searches the argument list for the two options; "--appli" takes the argument right after it as
 * its value.
 */
#include "app/args.h"

#include "raccourcis/app_id.h"

#include <algorithm>

namespace velmora::app {

bool has_cache_flag(const std::vector<std::string>& args) { return std::ranges::find(args, "--cache") != args.end(); }

std::optional<std::string> appli_argument(const std::vector<std::string>& args) {
  auto it = std::ranges::find(args, "--appli");
  // A trailing "--appli" has nothing after it, so it gives none instead of reading past the end.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return velmora::slug_chars(*std::next(it), 40);
}

}  // namespace velmora::app
