/*
 * Turns a suggested file name into one safe path component and claims a new, empty file under that
 * name in a download folder. safe_download_name cleans the text; reserve_download_file creates the
 * folder if it is missing, then creates the file exclusively, trying numbered variants when the
 * name is taken. It returns the created path with the file already closed.
 */
#include "platform/download_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {

namespace {

constexpr std::size_t max_name_bytes = 200;  // room for " (n)" within the usual 255

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back while the byte at `end` is a UTF-8 continuation byte, so the cut falls on a lead
  // byte. With limit 200 and a two-byte "é" at 199–200, `end` moves to 199 and the whole "é" is
  // dropped.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  std::string name;
  for (char c : suggested) {
    auto u = static_cast<unsigned char>(c);
    // Separators become "_" so the name stays inside the folder. Control bytes and DEL are
    // dropped. Bytes from 0x80 up are kept, so UTF-8 survives.
    if (c == '/' || c == '\\')
      name.push_back('_');
    else if (u >= 0x20 && u != 0x7F)
      name.push_back(c);
  }
  auto first = name.find_first_not_of(' ');
  auto last = name.find_last_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  // A leading dot would hide the file or spell "." or "..".
  if (!name.empty() && name.front() == '.') name.front() = '_';
  name = cut_utf8(std::move(name), max_name_bytes);
  // A name left empty, such as one made only of spaces or control bytes, gets the fallback name.
  return name.empty() ? std::string("telechargement") : name;
}

Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("{} : {} (os error {})", dir.string(), ec.message(), ec.value()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // "archive.tar.gz" keeps ".gz" after its number; a name whose only dot is
  // its first character has no extension.
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  // O_EXCL turns the check and the creation into one step, failing with EEXIST when the name is
  // taken. The names tried are "a.txt", then "a (1).txt" up to "a (999).txt".
  for (int n = 0; n < 1000; ++n) {
    auto candidate = dir / (n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST)
      return fail(fmt::format("{} : {} (os error {})", candidate.string(), std::strerror(errno), errno));
  }
  return fail(fmt::format("{} : trop de fichiers nommés {}", dir.string(), name));
}

}  // namespace velmora::platform
