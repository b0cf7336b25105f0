// Reading a whole file at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace velmora {

// The file's bytes; none when it cannot be opened or read. Blocking.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

}  // namespace velmora
