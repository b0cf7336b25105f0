// Where a page's download lands: a name of our own making in a folder the
// user chose for downloads, never a name the page can aim with.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

// The page's suggested name made safe: no path separators or control
// characters, never a leading dot (a hidden file, or "." and ".."), at most
// 200 bytes cut on a character boundary, "telechargement" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// Creates an empty file for `name` in `dir`, exclusively and never through a
// link: "rapport.pdf", else "rapport (1).pdf", "rapport (2).pdf"…; the
// folder is created (0700) when missing. Answers the path it created.
Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& dir, const std::string& name);

}  // namespace velmora::platform
