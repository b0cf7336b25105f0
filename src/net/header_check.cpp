/*
 * Checks a request's method and header name/value pairs before sending, giving the first fault as
 * a failed Status, and compares header names without regard to ASCII case.
 */
#include "net/header_check.h"

namespace velmora::net {

bool is_token(std::string_view text) {
  // Empty text is never a token; otherwise each byte must be an ASCII letter, digit or listed
  // symbol, so space, colon, CR, LF and bytes from 128 up all fail.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) continue;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~': continue;
      default: return false;
    }
  }
  return true;
}

bool is_header_value(std::string_view text) {
  // An empty value passes, and tab is the only control byte accepted.
  for (unsigned char c : text) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status check_method(std::string_view method) {
  if (!is_token(method)) return fail("méthode HTTP invalide");
  return {};
}

Status check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return fail("nom d'en-tête HTTP invalide");
    if (!is_header_value(value)) return fail("valeur d'en-tête HTTP invalide");
  }
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Adding 32 lowers only A–Z, so "Content-Type" matches "content-type", while bytes from 128 up
    // must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace velmora::net
