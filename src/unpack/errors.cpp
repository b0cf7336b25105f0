#include "unpack/errors.h"

#include <fmt/format.h>

#include <system_error>

namespace velmora::unpack {

namespace {

// A refused name can be long (that may be why it is refused): its start is
// enough to find it, cut where a UTF-8 character begins.
constexpr std::size_t shown_name_bytes = 200;

std::string shown(std::string_view name) {
  if (name.size() <= shown_name_bytes) return std::string(name);
  std::size_t end = shown_name_bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end)) + "…";
}

}  // namespace

UnpackError refused_entry(std::string_view name) {
  return UnpackError{fmt::format("chemin refusé dans l'archive : {}", shown(name)), true};
}

UnpackError file_failure(int error, const std::filesystem::path& path) {
  return UnpackError{std::error_code(error, std::generic_category()).message() + " : " + path.string(), false};
}

}  // namespace velmora::unpack
