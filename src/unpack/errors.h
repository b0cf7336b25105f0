// The unpacker's two kinds of failure text: a refused entry (the archive's
// fault) and a file-system failure (not the archive's).
#pragma once

#ifndef VELMORA_INSIDE_UNPACK
#error "unpack/errors.h is internal to the unpack module"
#endif

#include "unpack/unpack.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace velmora::unpack {

using Done = std::expected<void, UnpackError>;

// "chemin refusé dans l'archive : {name}": the archive's fault.
[[nodiscard]] UnpackError refused_entry(std::string_view name);
// "{message} : {path}": the file system's (not the archive's) fault.
[[nodiscard]] UnpackError file_failure(int error, const std::filesystem::path& path);

}  // namespace velmora::unpack
