#include "unpack/errors.h"

#include <fmt/format.h>

#include <system_error>

namespace velmora::unpack {

UnpackError refused_entry(std::string_view name) {
  return UnpackError{fmt::format("chemin refusé dans l'archive : {}", name), true};
}

UnpackError file_failure(int error, const std::filesystem::path& path) {
  return UnpackError{std::error_code(error, std::generic_category()).message() + " : " + path.string(), false};
}

}  // namespace velmora::unpack
