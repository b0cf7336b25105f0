#include "gpu/detect/process_table.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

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

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The kernel marks the link of a replaced or removed executable this way.
constexpr std::string_view deleted_suffix = " (deleted)";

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
    auto stat_text = read_small_file(it->path() / "stat");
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
    } else if (auto cmdline = read_small_file(it->path() / "cmdline")) {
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
