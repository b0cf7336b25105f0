// The system's process list: ids, parents, names and executable paths. Read
// from a /proc-like tree whose root is injectable, so tests use fixture trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gpu {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;    // none when unreadable or malformed
  std::string name;                       // the executable's file name, else the command line's
  std::optional<std::string> executable;  // none when the link cannot be read (another user's process)
  bool operator==(const ProcessEntry&) const = default;
};

// Every process under `root` that still exists while it is read, by ascending id.
// Processes that end during the scan are left out; never fails (an unreadable
// root gives an empty list).
//
// A process whose executable is Wine's loader stands for the Windows program
// that it runs: its name is that program's file name ("Game.exe") and its
// executable the program's path on this system, from the command line that
// Wine writes over the loader's (the program's Windows path, then its
// arguments). A drive letter is looked up in the prefix's "dosdevices" links
// (WINEPREFIX, else $HOME/.wine, from the process's environment, read through
// its own root), with Wine's "c:" and "z:" as defaults; a relative program is
// taken in the process's working folder when it exists there. A path that
// cannot be told leaves the executable unknown, and a command line that does
// not start with the kernel's name for the process (a program that rewrote
// it) gives that name alone.
std::vector<ProcessEntry> read_process_table(const std::filesystem::path& root);

// The command name and parent id from the text of a `stat` file. The name is
// between the first "(" and the last ")", since it may itself hold both.
struct StatFields {
  std::string command;
  std::optional<std::uint32_t> parent;
};
std::optional<StatFields> parse_stat(std::string_view text);

// The program's file name from the text of a `cmdline` file: its first
// argument (a process that rewrote its title into one argument: up to the first
// blank, without a final ":"), after the last "/" or "\\"; empty when there is none (kernel threads).
// Unlike the kernel's command name it is not cut at 15 bytes.
std::string command_line_name(std::string_view cmdline);

}  // namespace velmora::gpu
