#include "util/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace velmora {

namespace {

constexpr char32_t eof = 0xFFFFFFFF;

constexpr std::string_view err_relative_without_base = "relative URL without a base";
constexpr std::string_view err_relative_opaque_base = "relative URL with a cannot-be-a-base base";
constexpr std::string_view err_empty_host = "empty host";
constexpr std::string_view err_port = "invalid port number";
constexpr std::string_view err_domain_char = "invalid domain character";
constexpr std::string_view err_ipv4 = "invalid IPv4 address";
constexpr std::string_view err_ipv6 = "invalid IPv6 address";
constexpr std::string_view err_idna = "invalid international domain name";

// ---- code points -------------------------------------------------------

// UTF-8 to code points; each ill-formed sequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, c = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (b < lo || b > hi) break;
      lo = 0x80, hi = 0xBF;
      c = (c << 6) | (b & 0x3F);
    }
    if (k == len) {
      out.push_back(c);
    } else {
      out.push_back(0xFFFD);
    }
    i += k;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t to_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(to_lower(c) - 'a' + 10);
}

// ---- percent-encoding --------------------------------------------------

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query: return in_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_set(b, EncodeSet::query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      return in_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return false;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    if (in_set(b, set)) {
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- hosts -------------------------------------------------------------

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

struct Host {
  std::string text;
  HostKind kind;
};

Result<std::string> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : eof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(std::string(err_ipv6));
    p += 2;
    compress = ++piece;
  }
  while (at(p) != eof) {
    if (piece == 8) return fail(std::string(err_ipv6));
    if (at(p) == ':') {
      if (compress) return fail(std::string(err_ipv6));
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(std::string(err_ipv6));
      p -= length;
      if (piece > 6) return fail(std::string(err_ipv6));
      int numbers_seen = 0;
      while (at(p) != eof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(std::string(err_ipv6));
          }
        }
        if (!is_digit(at(p))) return fail(std::string(err_ipv6));
        while (is_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail(std::string(err_ipv6));
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail(std::string(err_ipv6));
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(std::string(err_ipv6));
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == eof) return fail(std::string(err_ipv6));
    } else if (at(p) != eof) {
      return fail(std::string(err_ipv6));
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return fail(std::string(err_ipv6));
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> zeros_at;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) best = j - i, zeros_at = i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (zeros_at && *zeros_at == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto end = std::to_chars(buf, buf + sizeof buf, address[i], 16).ptr;
    out.append(buf, end);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// An IPv4 number in decimal, octal (leading 0) or hexadecimal (0x); values
// beyond 32 bits saturate so that the range checks still refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = static_cast<unsigned>(hex_value(c));
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(err_ipv4));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(std::string(err_ipv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(std::string(err_ipv4));
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string(err_ipv4));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + '.' + std::to_string((ipv4 >> 16) & 0xFF) + '.' +
         std::to_string((ipv4 >> 8) & 0xFF) + '.' + std::to_string(ipv4 & 0xFF);
}

// UTS #46 ToASCII as the URL Standard asks: non-transitional, bidi and joiner
// checks on, hyphen, STD3 and DNS-length checks off.
Result<std::string> domain_to_ascii(std::string_view domain) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
  }();
  if (idna == nullptr) return fail(std::string(err_idna));
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length == 0) return fail(std::string(err_idna));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail(std::string(err_idna));
}

Result<Host> parse_host(std::u32string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return fail(std::string(err_ipv6));
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return fail(v6.error());
    return Host{std::move(*v6), HostKind::ipv6};
  }
  if (!special) {
    std::string out;
    for (char32_t c : in) {
      if (is_forbidden_host(c)) return fail(std::string(err_domain_char));
      percent_encode(out, c, EncodeSet::c0);
    }
    return Host{std::move(out), HostKind::opaque};
  }
  // Percent-decoded bytes read back as UTF-8 (ill-formed sequences become
  // U+FFFD, which the IDNA step refuses).
  std::string domain = encode_utf8(decode_utf8(percent_decode(encode_utf8(in))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(ascii.error());
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain(c)) return fail(std::string(err_domain_char));
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail(v4.error());
    return Host{std::move(*v4), HostKind::ipv4};
  }
  return Host{std::move(*ascii), HostKind::domain};
}

// ---- path helpers ------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool starts_with_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(to_lower(static_cast<unsigned char>(c))));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// The state machine of the URL Standard's basic URL parser, without state
// override (no setters are needed).
class UrlParser {
 public:
  UrlParser(std::u32string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run() {
    enum class State {
      scheme_start,
      scheme,
      no_scheme,
      special_relative_or_authority,
      path_or_authority,
      relative,
      relative_slash,
      special_authority_slashes,
      special_authority_ignore_slashes,
      authority,
      host,
      port,
      file,
      file_slash,
      file_host,
      path_start,
      path,
      opaque_path,
      query,
      fragment
    };
    State state = State::scheme_start;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    for (std::ptrdiff_t p = 0;; ++p) {
      const char32_t c = p >= 0 && p < static_cast<std::ptrdiff_t>(in_.size()) ? in_[static_cast<std::size_t>(p)] : eof;
      auto remaining_starts = [&](char32_t ch) {
        auto next = static_cast<std::size_t>(p + 1);
        return next < in_.size() && in_[next] == ch;
      };
      const bool special = url_.is_special();

      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer.push_back(to_lower(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p;
          }
          break;

        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(to_lower(c));
          } else if (c == ':') {
            url_.scheme_ = encode_utf8(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::file;
            } else if (url_.is_special() && base_ && base_->scheme_ == url_.scheme_) {
              state = State::special_relative_or_authority;
            } else if (url_.is_special()) {
              state = State::special_authority_slashes;
            } else if (remaining_starts('/')) {
              state = State::path_or_authority;
              ++p;
            } else {
              url_.opaque_path_ = true;
              url_.path_.assign(1, std::string());
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            p = -1;
          }
          break;

        case State::no_scheme:
          if (!base_) return fail(std::string(err_relative_without_base));
          if (base_->opaque_path_ && c != '#') return fail(std::string(err_relative_opaque_base));
          if (base_->opaque_path_) {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = true;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (base_->scheme_ != "file") {
            state = State::relative;
            --p;
          } else {
            state = State::file;
            --p;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && remaining_starts('/')) {
            state = State::special_authority_ignore_slashes;
            ++p;
          } else {
            state = State::relative;
            --p;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p;
          }
          break;

        case State::relative:
          url_.scheme_ = base_->scheme_;
          if (c == '/' || (url_.is_special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            copy_authority_from_base();
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            } else if (c != eof) {
              url_.query_.reset();
              shorten_path();
              state = State::path;
              --p;
            }
          }
          break;

        case State::relative_slash:
          if (special && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            copy_authority_from_base();
            state = State::path;
            --p;
          }
          break;

        case State::special_authority_slashes:
          if (c == '/' && remaining_starts('/')) {
            ++p;
          } else {
            --p;
          }
          state = State::special_authority_ignore_slashes;
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
          }
          break;

        case State::authority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, U"%40");
            at_sign_seen = true;
            for (char32_t cp : buffer) {
              if (cp == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode(password_token_seen ? url_.password_ : url_.username_, cp, EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail(std::string(err_empty_host));
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer.push_back(c);
          }
          break;

        case State::host:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(std::string(err_empty_host));
            auto host = parse_host(buffer, special);
            if (!host) return fail(host.error());
            set_host(std::move(*host));
            buffer.clear();
            state = State::port;
          } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) return fail(std::string(err_empty_host));
            auto host = parse_host(buffer, special);
            if (!host) return fail(host.error());
            set_host(std::move(*host));
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(c);
          }
          break;

        case State::port:
          if (is_digit(c)) {
            buffer.push_back(c);
          } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer) {
                port = port * 10 + (d - '0');
                if (port > 65535) return fail(std::string(err_port));
              }
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::path_start;
            --p;
          } else {
            return fail(std::string(err_port));
          }
          break;

        case State::file:
          url_.scheme_ = "file";
          url_.host_.clear();
          url_.host_kind_ = HostKind::empty;
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            } else if (c != eof) {
              url_.query_.reset();
              if (!starts_with_drive_letter(rest(p))) {
                shorten_path();
              } else {
                url_.path_.clear();
              }
              state = State::path;
              --p;
            }
          } else {
            state = State::path;
            --p;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              url_.host_kind_ = base_->host_kind_;
              if (!starts_with_drive_letter(rest(p)) && !base_->path_.empty() &&
                  is_normalized_drive_letter(base_->path_[0])) {
                url_.path_.push_back(base_->path_[0]);
              }
            }
            state = State::path;
            --p;
          }
          break;

        case State::file_host:
          if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(encode_utf8(buffer))) {
              // The buffer is kept: the path state takes it as the drive letter.
              state = State::path;
            } else if (buffer.empty()) {
              url_.host_.clear();
              url_.host_kind_ = HostKind::empty;
              state = State::path_start;
            } else {
              auto host = parse_host(buffer, true);
              if (!host) return fail(host.error());
              if (host->text == "localhost") host = Host{std::string(), HostKind::empty};
              set_host(std::move(*host));
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::path_start:
          if (special) {
            state = State::path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != eof) {
            state = State::path;
            if (c != '/') --p;
          }
          break;

        case State::path:
          if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            std::string segment = encode_utf8(buffer);
            const bool slash = c == '/' || (special && c == '\\');
            if (is_double_dot(segment)) {
              shorten_path();
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(segment) && !slash) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(segment)) {
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
              url_.path_.push_back(std::move(segment));
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            }
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            std::string encoded;
            percent_encode(encoded, c, EncodeSet::path);
            buffer.append(decode_utf8(encoded));
          }
          break;

        case State::opaque_path:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c == ' ') {
            // Encoded right before a query or fragment, so that the path never
            // ends in a bare space and the URL serializes back to itself.
            const auto next = rest(p + 1);
            const bool before_query_or_fragment = !next.empty() && (next[0] == '?' || next[0] == '#');
            url_.path_[0] += before_query_or_fragment ? "%20" : " ";
          } else if (c != eof) {
            percent_encode(url_.path_[0], c, EncodeSet::c0);
          }
          break;

        case State::query:
          if (c == '#' || c == eof) {
            const EncodeSet set = special ? EncodeSet::special_query : EncodeSet::query;
            for (char32_t cp : buffer) percent_encode(*url_.query_, cp, set);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::fragment:
          if (c != eof) percent_encode(*url_.fragment_, c, EncodeSet::fragment);
          break;
      }
      if (p >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    url_.serialize();
    return std::move(url_);
  }

 private:
  std::u32string_view rest(std::ptrdiff_t p) const {
    return std::u32string_view(in_).substr(std::min(static_cast<std::size_t>(p), in_.size()));
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  void set_host(Host host) {
    url_.host_ = std::move(host.text);
    url_.host_kind_ = host.kind == HostKind::opaque && url_.host_.empty() ? HostKind::empty : host.kind;
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  std::u32string in_;
  const Url* base_;
  Url url_;
};

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return UrlParser(decode_utf8(cleaned), base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string_view> Url::host() const {
  if (host_kind_ == HostKind::none) return std::nullopt;
  return std::string_view(host_);
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_kind_ != HostKind::none) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    href_ += "/.";
  }
  href_ += path();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace velmora
