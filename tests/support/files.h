// Whole files for tests: read as text, written at once.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velmora::testing {

// The file's contents; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  // Through the stream buffer, which turns a read error into an empty text
  // where a stream iterator would throw.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace velmora::testing
