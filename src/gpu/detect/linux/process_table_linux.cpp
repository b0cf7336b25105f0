#include "gpu/detect/process_table.h"

#include "util/read_file.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velmora::gpu {

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The kernel marks the link of a replaced or removed executable this way.
constexpr std::string_view deleted_suffix = " (deleted)";

namespace fs = std::filesystem;

// The executables of Wine's loader, which run every Windows program (Debian's
// Wine has no preloader; upstream's and Proton's run the programs from theirs).
constexpr std::array<std::string_view, 4> wine_loaders = {"wine", "wine64", "wine-preloader", "wine64-preloader"};

bool is_wine_loader(std::string_view name) {
  return std::find(wine_loaders.begin(), wine_loaders.end(), name) != wine_loaders.end();
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `path` as the process sees it: through its own root, which differs from
// ours inside a container (Flatpak, Steam's runtime).
fs::path seen_by(const fs::path& dir, const fs::path& path) { return dir / "root" / path.relative_path(); }

std::optional<std::string> environment_value(std::string_view environ, std::string_view key) {
  while (!environ.empty()) {
    const auto end = environ.find('\0');
    const auto item = environ.substr(0, end);
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=')
      return std::string(item.substr(key.size() + 1));
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The process's Wine prefix: WINEPREFIX, else Wine's default ~/.wine.
std::optional<fs::path> wine_prefix(const fs::path& dir) {
  auto environ = read_file_text(dir / "environ");
  if (!environ) return std::nullopt;
  if (auto prefix = environment_value(*environ, "WINEPREFIX"))
    return fs::path(*prefix).is_absolute() ? std::optional(fs::path(*prefix)) : std::nullopt;
  if (auto home = environment_value(*environ, "HOME"); home && fs::path(*home).is_absolute())
    return fs::path(*home) / ".wine";
  return std::nullopt;
}

// The folder that Wine's drive `letter` (lower case) stands for.
std::optional<fs::path> drive_folder(const fs::path& dir, char letter) {
  const auto prefix = wine_prefix(dir);
  if (prefix) {
    const fs::path devices = *prefix / "dosdevices";
    std::error_code ec;
    const auto target = fs::read_symlink(seen_by(dir, devices / (std::string(1, letter) + ":")), ec);
    if (!ec && !target.empty()) return (target.is_absolute() ? target : devices / target).lexically_normal();
  }
  // Every prefix has these two; the links may just not be readable.
  if (letter == 'z') return fs::path("/");
  if (letter == 'c' && prefix) return *prefix / "drive_c";
  return std::nullopt;
}

// The drive of an absolute Windows path ("C:\\..."), in lower case.
std::optional<char> drive_letter(std::string_view path) {
  if (path.size() < 4 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return std::nullopt;
  const char letter = static_cast<char>(path[0] | 0x20);  // ASCII lower case
  if (letter < 'a' || letter > 'z') return std::nullopt;
  return letter;
}

// Where the program of a Wine command line lies on this system.
std::optional<std::string> wine_program_path(const fs::path& dir, std::string_view program) {
  auto as_unix = [](std::string_view windows) {
    std::string path(windows);
    std::replace(path.begin(), path.end(), '\\', '/');
    return fs::path(path);
  };
  // A loader given a Unix path (as Lutris does) keeps it.
  if (program.starts_with('/')) return std::string(program);
  if (auto letter = drive_letter(program)) {
    auto folder = drive_folder(dir, *letter);
    if (!folder) return std::nullopt;
    return (*folder / as_unix(program.substr(3))).lexically_normal().string();
  }
  // Rooted on the current drive, a network path or a device: not told.
  if (program.starts_with('\\') || program.find(':') != std::string_view::npos) return std::nullopt;
  // A relative program is the one in the working folder, when it is there.
  std::error_code ec;
  const auto cwd = fs::read_symlink(dir / "cwd", ec);
  if (ec || !cwd.is_absolute()) return std::nullopt;
  auto path = (cwd / as_unix(program)).lexically_normal();
  if (!fs::is_regular_file(seen_by(dir, path), ec)) return std::nullopt;
  return path.string();
}

// Names `entry`, run by Wine's loader, after its Windows program.
void name_wine_program(const fs::path& dir, std::string_view comm, ProcessEntry& entry) {
  auto cmdline = read_file_text(dir / "cmdline");
  if (!cmdline) return;
  // Until the loader has written the program's command line over its own,
  // the loaders' paths come first.
  std::string_view rest = *cmdline;
  std::string_view program;
  while (program.empty() && !rest.empty()) {
    const auto end = rest.find('\0');
    program = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (is_wine_loader(file_name(program))) program = {};
  }
  if (program.empty()) return;
  const auto name = file_name(program);
  // The kernel's name is the program's file name cut at 15 bytes. A command
  // line that does not start with it was rewritten by the program, and tells
  // neither its name nor where it lies.
  if (!comm.empty() && !is_wine_loader(comm) && !ascii_lower(name).starts_with(ascii_lower(comm))) {
    entry.name = std::string(comm);
    entry.executable.reset();
    return;
  }
  entry.name = std::string(name);
  entry.executable = wine_program_path(dir, program);
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields out;
  out.command = std::string(text.substr(open + 1, close - open - 1));
  // After the name: " <state> <parent> ...".
  std::string_view rest = text.substr(close + 1);
  auto field = [&rest]() -> std::string_view {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    auto token = rest.substr(0, end);
    rest.remove_prefix(token.size());
    return token;
  };
  field();  // state
  out.parent = parse_u32(field());
  return out;
}

std::string command_line_name(std::string_view cmdline) {
  std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  const bool one_argument = first.size() + 1 >= cmdline.size();
  if (one_argument) {
    first = first.substr(0, first.find(' '));
    if (first.ends_with(':')) first.remove_suffix(1);  // "sshd: alice [priv]"
  }
  const auto slash = first.find_last_of("/\\");
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return std::string(first);
}

std::vector<ProcessEntry> read_process_table(const std::filesystem::path& root) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto pid = parse_u32(it->path().filename().native());
    if (!pid) continue;
    auto stat_text = read_file_text(it->path() / "stat");
    if (!stat_text) continue;  // ended meanwhile
    auto stat = parse_stat(*stat_text);
    if (!stat) continue;
    ProcessEntry entry{*pid, stat->parent, stat->command, std::nullopt};
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && !target.empty()) {
      std::string path = target.native();
      if (path.ends_with(deleted_suffix)) path.resize(path.size() - deleted_suffix.size());
      if (auto name = std::filesystem::path(path).filename().native(); !name.empty()) entry.name = name;
      entry.executable = std::move(path);
      if (is_wine_loader(entry.name)) name_wine_program(it->path(), stat->command, entry);
    } else if (auto cmdline = read_file_text(it->path() / "cmdline")) {
      // Another user's process: its command line is readable, and names it in
      // full where the kernel's name stops at 15 bytes.
      if (auto name = command_line_name(*cmdline); !name.empty()) entry.name = std::move(name);
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace velmora::gpu
