// The strict reader of the settings records, from JSON text and from a JSON
// value. The text reader is a small reader of its own: nlohmann's DOM keeps one
// of two repeated keys silently, and its error positions are not ours. Error
// texts and positions follow the rules of the file format exactly (line from 1,
// column = bytes consumed on that line), so that the page shows one wording
// whichever way the settings arrived.
#include "settings/settings.h"

#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <variant>

namespace velmora {

namespace {

// ---------------------------------------------------------------- describing

// A value as the error texts describe it: "string \"...\"" escapes the text
// the way a debug print does.
std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(text[++i]);  // C1 controls
    } else {
      out += static_cast<char>(c);
      continue;
    }
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, code, 16);
    out += "\\u{";
    out.append(buf, res.ptr);
    out += '}';
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double: plain decimals for
// magnitudes from 1e-5 up to 1e16, otherwise d.ddde±x, always with a "." or an
// exponent so that it reads as a float.
std::string float_text(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos))
    if (ch != '.') digits += ch;
  int exp10 = 0;
  auto exp_text = sci.substr(epos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

struct Number {
  enum Kind { unsigned_, signed_, floating } kind = unsigned_;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  [[nodiscard]] std::string describe() const {
    switch (kind) {
      case unsigned_:
        return "integer `" + std::to_string(u) + "`";
      case signed_:
        return "integer `" + std::to_string(i) + "`";
      case floating:
        return "floating point `" + float_text(f) + "`";
    }
    return {};
  }
};

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// The unsigned rules shared by both readers: whole numbers only; negatives
// and numbers beyond the width are invalid values, fractions invalid types.
template <class U>
Result<U> to_unsigned(const Number& n, std::string_view expected) {
  switch (n.kind) {
    case Number::unsigned_:
      if (n.u > std::numeric_limits<U>::max()) return fail(invalid_value(n.describe(), expected));
      return static_cast<U>(n.u);
    case Number::signed_:
      if (n.i < 0 || static_cast<std::uint64_t>(n.i) > std::numeric_limits<U>::max())
        return fail(invalid_value(n.describe(), expected));
      return static_cast<U>(n.i);
    case Number::floating:
      break;
  }
  return fail(invalid_type(n.describe(), expected));
}

// ---------------------------------------------------------------- records

using Strings = std::vector<std::string>;

template <class R>
using Member = std::variant<bool R::*, std::string R::*, std::uint32_t R::*, std::uint64_t R::*, Strings R::*,
                            GpuSettings R::*, StorageSettings R::*, VoixSettings R::*>;

template <class R>
struct FieldDef {
  std::string_view key;
  Member<R> member;
};

template <class R>
struct Record;

template <>
struct Record<Settings> {
  static constexpr std::string_view expected = "struct Settings";
  static constexpr std::array<FieldDef<Settings>, 6> fields{{
      {"hub_url", &Settings::hub_url},
      {"gpu", &Settings::gpu},
      {"stockage", &Settings::stockage},
      {"voix", &Settings::voix},
      {"fermer_dans_la_barre", &Settings::fermer_dans_la_barre},
      {"notifications_windows", &Settings::notifications_windows},
  }};
};

template <>
struct Record<GpuSettings> {
  static constexpr std::string_view expected = "struct GpuSettings";
  static constexpr std::array<FieldDef<GpuSettings>, 7> fields{{
      {"actif", &GpuSettings::actif},
      {"seulement_inactif", &GpuSettings::seulement_inactif},
      {"inactif_minutes", &GpuSettings::inactif_minutes},
      {"pause_batterie", &GpuSettings::pause_batterie},
      {"temperature_max", &GpuSettings::temperature_max},
      {"programmes", &GpuSettings::programmes},
      {"reserve_vram_mo", &GpuSettings::reserve_vram_mo},
  }};
};

template <>
struct Record<StorageSettings> {
  static constexpr std::string_view expected = "struct StorageSettings";
  static constexpr std::array<FieldDef<StorageSettings>, 3> fields{{
      {"actif", &StorageSettings::actif},
      {"dossier", &StorageSettings::dossier},
      {"quota_go", &StorageSettings::quota_go},
  }};
};

template <>
struct Record<VoixSettings> {
  static constexpr std::string_view expected = "struct VoixSettings";
  static constexpr std::array<FieldDef<VoixSettings>, 3> fields{{
      {"filtre", &VoixSettings::filtre},
      {"niveau", &VoixSettings::niveau},
      {"micro", &VoixSettings::micro},
  }};
};

template <class R>
int field_index(std::string_view key) {
  const auto& fields = Record<R>::fields;
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (fields[k].key == key) return static_cast<int>(k);
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t c;
    if ((b0 & 0xE0) == 0xC0)
      len = 2, c = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0)
      len = 3, c = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0)
      len = 4, c = b0 & 0x07;
    else
      return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

void push_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---------------------------------------------------------------- from text

constexpr int eof = -1;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  template <class R>
  bool read_record(R& out) {
    int c = skip_white_space();
    if (c == eof) return peek_error("EOF while parsing a value");
    if (c == '[') {
      ++i_;
      bool first = true;
      for (const auto& field : Record<R>::fields) {
        bool present = false;
        if (!next_element(first, present)) return false;
        if (!present) break;
        if (!read_field(out, field.member)) return false;
      }
      return end_seq();
    }
    if (c == '{') {
      ++i_;
      std::array<bool, Record<R>::fields.size()> seen{};
      bool first = true;
      for (;;) {
        std::string key;
        bool present = false;
        if (!next_key(first, key, present)) return false;
        if (!present) break;
        int k = field_index<R>(key);
        if (k >= 0 && seen[static_cast<std::size_t>(k)]) {
          // Reported where the record's reading stops: past any white space
          // and a closing brace.
          if (skip_white_space() == '}') ++i_;
          return error_here("duplicate field `" + key + "`");
        }
        if (!object_colon()) return false;
        if (k < 0) {
          if (!ignore_value()) return false;
          continue;
        }
        seen[static_cast<std::size_t>(k)] = true;
        if (!read_field(out, Record<R>::fields[static_cast<std::size_t>(k)].member)) return false;
      }
      ++i_;  // the closing brace, seen by next_key
      return true;
    }
    return peek_invalid_type(Record<R>::expected);
  }

  // Only white space may follow the top-level value.
  bool end() {
    if (skip_white_space() != eof) return peek_error("trailing characters");
    return true;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;

  // -- positions and errors
  bool error_at(std::string message, std::size_t index) {
    auto before = s_.substr(0, index);
    auto nl = before.rfind('\n');
    std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < start_of_line; ++k)
      if (s_[k] == '\n') ++line;
    error_ =
        std::move(message) + " at line " + std::to_string(line) + " column " + std::to_string(index - start_of_line);
    return false;
  }
  bool error_here(std::string message) { return error_at(std::move(message), i_); }
  bool peek_error(std::string message) { return error_at(std::move(message), std::min(s_.size(), i_ + 1)); }

  // -- bytes
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : eof; }
  int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }
  int skip_white_space() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
    return peek();
  }

  // -- structure
  bool next_element(bool& first, bool& present) {
    int c = skip_white_space();
    if (c == ']') {
      present = false;
      return true;
    }
    if (c == eof) return peek_error("EOF while parsing a list");
    if (c == ',' && !first) {
      ++i_;
      c = skip_white_space();
    } else if (first) {
      first = false;
    } else {
      return peek_error("expected `,` or `]`");
    }
    if (c == ']') return peek_error("trailing comma");
    if (c == eof) return peek_error("EOF while parsing a value");
    present = true;
    return true;
  }

  bool end_seq() {
    int c = skip_white_space();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c == ',') {
      ++i_;
      if (skip_white_space() == ']') return peek_error("trailing comma");
      return peek_error("trailing characters");
    }
    if (c == eof) return peek_error("EOF while parsing a list");
    return peek_error("trailing characters");
  }

  bool next_key(bool& first, std::string& key, bool& present) {
    int c = skip_white_space();
    if (c == '}') {
      present = false;
      return true;
    }
    if (c == eof) return peek_error("EOF while parsing an object");
    if (c == ',' && !first) {
      ++i_;
      c = skip_white_space();
    } else if (first) {
      first = false;
    } else {
      return peek_error("expected `,` or `}`");
    }
    if (c == '"') {
      ++i_;
      present = true;
      return parse_str(key, true);
    }
    if (c == '}') return peek_error("trailing comma");
    if (c == eof) return peek_error("EOF while parsing a value");
    return peek_error("key must be a string");
  }

  bool object_colon() {
    int c = skip_white_space();
    if (c == ':') {
      ++i_;
      return true;
    }
    if (c == eof) return peek_error("EOF while parsing an object");
    return peek_error("expected `:`");
  }

  // -- fields
  template <class R>
  bool read_field(R& out, const Member<R>& member) {
    return std::visit([&](auto ptr) { return read_value(out.*ptr); }, member);
  }

  bool read_value(bool& out) {
    int c = skip_white_space();
    if (c == eof) return peek_error("EOF while parsing a value");
    if (c == 't' || c == 'f') {
      ++i_;
      if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
      out = c == 't';
      return true;
    }
    return peek_invalid_type("a boolean");
  }

  bool read_value(std::string& out) {
    int c = skip_white_space();
    if (c == eof) return peek_error("EOF while parsing a value");
    if (c != '"') return peek_invalid_type("a string");
    ++i_;
    std::string text;
    if (!parse_str(text, true)) return false;
    out = std::move(text);
    return true;
  }

  template <class U>
  bool read_unsigned(U& out, std::string_view expected) {
    int c = skip_white_space();
    if (c == eof) return peek_error("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) return peek_invalid_type(expected);
    Number n;
    if (!parse_number(n)) return false;
    auto v = to_unsigned<U>(n, expected);
    if (!v) return error_here(v.error());
    out = *v;
    return true;
  }
  bool read_value(std::uint32_t& out) { return read_unsigned(out, "u32"); }
  bool read_value(std::uint64_t& out) { return read_unsigned(out, "u64"); }

  bool read_value(Strings& out) {
    int c = skip_white_space();
    if (c == eof) return peek_error("EOF while parsing a value");
    if (c != '[') return peek_invalid_type("a sequence");
    ++i_;
    Strings items;
    bool first = true;
    for (;;) {
      bool present = false;
      if (!next_element(first, present)) return false;
      if (!present) break;
      std::string item;
      if (!read_value(item)) return false;
      items.push_back(std::move(item));
    }
    if (!end_seq()) return false;
    out = std::move(items);
    return true;
  }

  bool read_value(GpuSettings& out) { return read_record(out); }
  bool read_value(StorageSettings& out) { return read_record(out); }
  bool read_value(VoixSettings& out) { return read_record(out); }

  // -- scalars
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return error_here("EOF while parsing a value");
      if (s_[i_++] != expected) return error_here("expected ident");
    }
    return true;
  }

  // Describes the value found where another kind was expected. Scalars are
  // read first (a malformed one reports its own error); the error then points
  // past them, and at the opening bracket of a sequence or map.
  bool peek_invalid_type(std::string_view expected) {
    int c = peek_or_null();
    std::string found;
    switch (c) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
      case 't':
      case 'f':
        ++i_;
        if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
        found = c == 't' ? "boolean `true`" : "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string text;
        if (!parse_str(text, true)) return false;
        found = "string " + quoted_debug(text);
        break;
      }
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!parse_number(n)) return false;
          found = n.describe();
          break;
        }
        return peek_error("expected value");
    }
    return error_here(invalid_type(found, expected));
  }

  // Scans one number that starts at `start` (`keep`: its value is wanted,
  // which changes a few error texts at the end of input).
  bool scan_number(bool keep, std::size_t& start) {
    start = i_;
    if (peek() == '-') ++i_;
    int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : eof;
    if (c == eof) return keep ? error_here("EOF while parsing a value") : error_here("invalid number");
    ++i_;
    if (c == '0') {
      if (is_digit(peek_or_null())) return peek_error("invalid number");
    } else if (is_digit(c)) {
      while (is_digit(peek_or_null())) ++i_;
    } else {
      return error_here("invalid number");
    }
    if (peek_or_null() == '.') {
      ++i_;
      bool digit = false;
      while (is_digit(peek_or_null())) ++i_, digit = true;
      if (!digit) return peek_error(keep && peek() == eof ? "EOF while parsing a value" : "invalid number");
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      ++i_;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
      int d = peek();
      if (d == eof) return error_here(keep ? "EOF while parsing a value" : "invalid number");
      ++i_;
      if (!is_digit(d)) return error_here("invalid number");
      while (is_digit(peek_or_null())) ++i_;
    }
    return true;
  }

  bool parse_number(Number& n) {
    std::size_t start;
    if (!scan_number(true, start)) return false;
    std::string_view lexeme = s_.substr(start, i_ - start);
    bool negative = lexeme.front() == '-';
    std::string_view magnitude = negative ? lexeme.substr(1) : lexeme;
    bool integral = magnitude.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
      if (ec == std::errc{} && p == magnitude.data() + magnitude.size()) {
        if (!negative) {
          n = {Number::unsigned_, u, 0, 0};
          return true;
        }
        // -0 and magnitudes beyond the signed range become floats.
        if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n = {Number::signed_, 0, static_cast<std::int64_t>(0 - u), 0};
          return true;
        }
      }
    }
    double f = 0;
    auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), f);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(magnitude)) return error_here("number out of range");
      f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || p != lexeme.data() + lexeme.size()) {
      return error_here("invalid number");
    }
    n = {Number::floating, 0, 0, f};
    return true;
  }

  // For a lexeme out of the double range: too large (true) or too small.
  static bool overflows(std::string_view magnitude) {
    auto epos = magnitude.find_first_of("eE");
    auto mantissa = magnitude.substr(0, epos);
    long long exp10 = 0;
    if (epos != std::string_view::npos) {
      auto e = magnitude.substr(epos + 1);
      bool neg = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
      long long v = 0;
      for (char ch : e) v = v > 100000 ? v : v * 10 + (ch - '0');
      exp10 = neg ? -v : v;
    }
    // Order of magnitude of the first significant digit.
    auto dot = mantissa.find('.');
    auto int_part = mantissa.substr(0, dot);
    long long order = 0;
    if (auto first = int_part.find_first_not_of('0'); first != std::string_view::npos) {
      order = static_cast<long long>(int_part.size() - first);
    } else if (dot != std::string_view::npos) {
      auto frac = mantissa.substr(dot + 1);
      auto first_frac = frac.find_first_not_of('0');
      if (first_frac == std::string_view::npos) return false;
      order = -static_cast<long long>(first_frac);
    } else {
      return false;
    }
    return order + exp10 > 0;
  }

  // Reads a string whose opening quote was consumed. With `keep` the text is
  // unescaped into `out` and must be valid UTF-8 with paired surrogates;
  // without it the string is only checked for well-formedness.
  bool parse_str(std::string& out, bool keep) {
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return error_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (keep) out.append(s_.substr(start, i_ - start));
      if (c == '"') {
        ++i_;
        if (keep && !valid_utf8(out)) return error_here("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!parse_escape(out, keep)) return false;
        start = i_;
        continue;
      }
      if (keep) ++i_;
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int c = static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]);
      int d = is_digit(c)              ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    i_ += 4;
    if (!ok) return error_here("invalid escape");
    out = v;
    return true;
  }

  bool parse_escape(std::string& out, bool keep) {
    if (i_ >= s_.size()) return error_here("EOF while parsing a string");
    char ch = s_[i_++];
    switch (ch) {
      case '"':
        out += keep ? "\"" : "";
        return true;
      case '\\':
        out += keep ? "\\" : "";
        return true;
      case '/':
        out += keep ? "/" : "";
        return true;
      case 'b':
        out += keep ? "\b" : "";
        return true;
      case 'f':
        out += keep ? "\f" : "";
        return true;
      case 'n':
        out += keep ? "\n" : "";
        return true;
      case 'r':
        out += keep ? "\r" : "";
        return true;
      case 't':
        out += keep ? "\t" : "";
        return true;
      case 'u':
        break;
      default:
        return error_here("invalid escape");
    }
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (!keep) return true;
    if (n >= 0xDC00 && n <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return error_here("EOF while parsing a string");
      if (s_[i_++] != expected) return error_here("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Checks and skips one value of any kind (the value of an unknown key).
  // Iterative, so that deep nesting cannot exhaust the stack.
  bool ignore_value() {
    std::string frames;  // open '[' and '{'
    std::string unused;
    for (;;) {
      int c = skip_white_space();
      if (c == eof) return peek_error("EOF while parsing a value");
      bool opened = false;
      switch (c) {
        case 'n':
          ++i_;
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          ++i_;
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          ++i_;
          if (!parse_ident("alse")) return false;
          break;
        case '"':
          ++i_;
          if (!parse_str(unused, false)) return false;
          break;
        case '[':
        case '{':
          ++i_;
          frames += static_cast<char>(c);
          opened = true;
          break;
        default: {
          if (c != '-' && !is_digit(c)) return peek_error("expected value");
          std::size_t start;
          if (!scan_number(false, start)) return false;
        }
      }
      if (frames.empty()) return true;
      // After a value (or an opening bracket): close, or go on to the next.
      bool accept_comma = !opened;
      for (;;) {
        char frame = frames.back();
        int d = skip_white_space();
        if (d == eof) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (d == ',' && accept_comma) {
          ++i_;
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          ++i_;
          frames.pop_back();
          if (frames.empty()) return true;
          accept_comma = true;
          continue;
        }
        if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      if (frames.back() == '{') {
        int d = skip_white_space();
        if (d == eof) return peek_error("EOF while parsing an object");
        if (d != '"') return peek_error("key must be a string");
        ++i_;
        if (!parse_str(unused, false)) return false;
        if (!object_colon()) return false;
      }
    }
  }
};

// ---------------------------------------------------------------- from a value

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return Number{Number::unsigned_, v.get<std::uint64_t>(), 0, 0}.describe();
    case Json::value_t::number_integer:
      return Number{Number::signed_, 0, v.get<std::int64_t>(), 0}.describe();
    case Json::value_t::number_float:
      return Number{Number::floating, 0, 0, v.get<double>()}.describe();
    case Json::value_t::string:
      return "string " + quoted_debug(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

Status value_into(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
  out = v.get<bool>();
  return {};
}

Status value_into(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  out = v.get<std::string>();
  return {};
}

template <class U>
Status value_unsigned(const Json& v, U& out, std::string_view expected) {
  Number n;
  if (v.is_number_unsigned())
    n = {Number::unsigned_, v.get<std::uint64_t>(), 0, 0};
  else if (v.is_number_integer())
    n = {Number::signed_, 0, v.get<std::int64_t>(), 0};
  else if (v.is_number_float())
    n = {Number::floating, 0, 0, v.get<double>()};
  else
    return fail(invalid_type(describe(v), expected));
  auto r = to_unsigned<U>(n, expected);
  if (!r) return fail(r.error());
  out = *r;
  return {};
}
Status value_into(const Json& v, std::uint32_t& out) { return value_unsigned(v, out, "u32"); }
Status value_into(const Json& v, std::uint64_t& out) { return value_unsigned(v, out, "u64"); }

Status value_into(const Json& v, Strings& out) {
  if (!v.is_array()) return fail(invalid_type(describe(v), "a sequence"));
  Strings items;
  for (const auto& e : v) {
    std::string item;
    if (auto r = value_into(e, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class R>
Status value_record(const Json& v, R& out);

Status value_into(const Json& v, GpuSettings& out) { return value_record(v, out); }
Status value_into(const Json& v, StorageSettings& out) { return value_record(v, out); }
Status value_into(const Json& v, VoixSettings& out) { return value_record(v, out); }

template <class R>
Status value_field(const Json& v, R& out, const Member<R>& member) {
  return std::visit([&](auto ptr) { return value_into(v, out.*ptr); }, member);
}

template <class R>
Status value_record(const Json& v, R& out) {
  const auto& fields = Record<R>::fields;
  if (v.is_array()) {
    std::size_t k = 0;
    for (; k < fields.size() && k < v.size(); ++k)
      if (auto r = value_field(v[k], out, fields[k].member); !r) return r;
    if (v.size() > fields.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return {};
  }
  if (v.is_object()) {
    // The keys come in byte order (the value's own order).
    for (const auto& [key, item] : v.items()) {
      int k = field_index<R>(key);
      if (k < 0) continue;
      if (auto r = value_field(item, out, fields[static_cast<std::size_t>(k)].member); !r) return r;
    }
    return {};
  }
  return fail(invalid_type(describe(v), Record<R>::expected));
}

}  // namespace

Result<Settings> settings_from_text(std::string_view text) {
  TextReader reader(text);
  Settings settings;
  if (!reader.read_record(settings) || !reader.end()) return fail(reader.error());
  return settings;
}

Result<Settings> settings_from_value(const Json& value) {
  Settings settings;
  if (auto r = value_record(value, settings); !r) return fail(r.error());
  return settings;
}

}  // namespace velmora
