// Build-time tool: writes the page's list of command names from the
// program's own list, so that the page cannot call a name the dispatcher
// lacks.   velmora-page-commands <output .js>
// The file is rewritten only when its text changes (it is kept in the
// repository, so that the page's tests run without a build).
#include "app/command_names.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmora-page-commands <output .js>\n";
    return 2;
  }
  std::string text =
      "// Generated from src/app/command_names.h by velmora-page-commands at build time: do not edit.\n"
      "export const commandNames = Object.freeze([\n";
  for (auto name : velmora::app::command_names) text += "  '" + std::string(name) + "',\n";
  text += "])\n";

  std::ifstream current(argv[1], std::ios::binary);
  std::ostringstream old;
  old << current.rdbuf();
  if (current && old.str() == text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    std::cerr << "velmora-page-commands: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
