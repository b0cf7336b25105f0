// The strict reader of the settings records from a JSON value, and from the
// file's text: nlohmann's reader (refusing repeated keys and a byte-order mark)
// followed by the value reader. The value reader's texts reach the page through
// `enregistrer_reglages`, so they keep their exact wording.
#include "settings/settings.h"
#include "settings/settings_fields.h"

#include <charconv>
#include <limits>
#include <system_error>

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
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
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
  enum Kind { unsigned_integer, signed_integer, floating } kind = unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  [[nodiscard]] std::string describe() const {
    switch (kind) {
      case unsigned_integer: return "integer `" + std::to_string(u) + "`";
      case signed_integer: return "integer `" + std::to_string(i) + "`";
      case floating: return "floating point `" + float_text(f) + "`";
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
    case Number::unsigned_integer:
      if (n.u > std::numeric_limits<U>::max()) return fail(invalid_value(n.describe(), expected));
      return static_cast<U>(n.u);
    case Number::signed_integer:
      if (n.i < 0 || static_cast<std::uint64_t>(n.i) > std::numeric_limits<U>::max())
        return fail(invalid_value(n.describe(), expected));
      return static_cast<U>(n.i);
    case Number::floating: break;
  }
  return fail(invalid_type(n.describe(), expected));
}

// ---------------------------------------------------------------- from a value

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return Number{Number::unsigned_integer, v.get<std::uint64_t>(), 0, 0}.describe();
    case Json::value_t::number_integer: return Number{Number::signed_integer, 0, v.get<std::int64_t>(), 0}.describe();
    case Json::value_t::number_float: return Number{Number::floating, 0, 0, v.get<double>()}.describe();
    case Json::value_t::string: return "string " + quoted_debug(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    default: return "map";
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
    n = {Number::unsigned_integer, v.get<std::uint64_t>(), 0, 0};
  else if (v.is_number_integer())
    n = {Number::signed_integer, 0, v.get<std::int64_t>(), 0};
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

Status value_into(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail(invalid_type(describe(v), "a sequence"));
  std::vector<std::string> items;
  for (const auto& e : v) {
    std::string item;
    if (auto r = value_into(e, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <JsonRecord R>
Status value_into(const Json& v, R& out) {
  constexpr std::size_t count = json_field_count<R>();
  Status status;
  if (v.is_array()) {
    std::size_t k = 0;
    for_each_json_field<R>([&](const auto& field) {
      if (status && k < v.size()) status = value_into(v[k], out.*field.member);
      ++k;
    });
    if (!status) return status;
    if (v.size() > count)
      return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return {};
  }
  if (v.is_object()) {
    // The keys come in byte order (the value's own order).
    for (auto it = v.begin(); it != v.end(); ++it) {
      for_each_json_field<R>([&](const auto& field) {
        if (status && field.key == it.key()) status = value_into(*it, out.*field.member);
      });
      if (!status) return status;
    }
    return {};
  }
  return fail(invalid_type(describe(v), record_name(std::type_identity<R>{})));
}

}  // namespace

Result<Settings> settings_from_text(std::string_view text) {
  // nlohmann's reader skips a byte-order mark silently; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON text");
  auto value = parse_json(text, JsonKeys::unique);
  if (!value) return fail(value.error());
  return settings_from_value(*value);
}

Result<Settings> settings_from_value(const Json& value) {
  Settings settings;
  if (auto r = value_into(value, settings); !r) return fail(r.error());
  return settings;
}

}  // namespace velmora
