// Reading a whole file at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The file's bytes; none when it cannot be opened or read (a directory, a
// process's /proc entry that ended meanwhile, an I/O error). Never throws an
// I/O error, unlike a stream's iterators. Blocking.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace velmora
