// The folder the build writes the program to, compiled in (the build
// generates its definition). A program running from that very folder runs
// from its build tree: it reads the development aids and never installs an
// update over that folder.
#pragma once

#include <filesystem>

namespace velmora::app {

[[nodiscard]] std::filesystem::path program_build_dir();

}  // namespace velmora::app
