#include "util/json.h"

#include <cmath>
#include <limits>
#include <vector>

namespace velmora {

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Values (containers, scalars and members' values alike) one parse may build.
// Memory follows the count, not the text: `[{},{},…]` builds about 125 bytes
// per 3 bytes read, so a 64 MiB message of it took 2.1 GB; at this count the
// costliest shapes stay within a few hundred MB. Real hub messages and answers
// hold a few hundred thousand at most.
constexpr std::size_t max_values = 2'000'000;

// "2 000 000": digits in groups of three, as French writes them.
std::string grouped(std::size_t n) {
  // Built forward rather than by inserting into the digits: GCC 12 warns
  // (-Wrestrict) on a string's insert into itself that overlaps nothing.
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

// Builds the value as the reader goes, like nlohmann's own DOM builder, and
// refuses too deep nesting and (when asked) repeated keys on the spot. Each
// event costs the same whatever came before it, so a parse is linear in its
// input; nlohmann's callback parser is not (it looks through the parent
// container again after every child it closes).
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(JsonKeys keys) : keys_(keys) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  // The reader empties its buffer before it reuses it, so its text may be taken.
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [slot, added] = members.try_emplace(std::move(name));
    if (!added && keys_ == JsonKeys::unique) return refuse("duplicate field `" + slot->first + "`");
    member_ = &slot->second;  // a repeated key keeps its place and takes the last value
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return refuse(e.what()); }

  Json root;
  std::string error;

 private:
  template <class V>
  bool value(V&& v) {
    if (!count()) return false;
    place(std::forward<V>(v));
    return true;
  }

  bool count() {
    if (++values_ <= max_values) return true;
    return refuse("JSON refusé : plus de " + grouped(max_values) + " valeurs");
  }

  template <class V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root = Json(std::forward<V>(v));
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  // `open_` holds the containers around the one that starts.
  bool open(Json::value_t kind) {
    if (open_.size() >= std::size_t(json_max_depth))
      return refuse("nesting deeper than " + std::to_string(json_max_depth) + " levels");
    if (!count()) return false;
    open_.push_back(place(kind));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool refuse(std::string message) {
    error = std::move(message);
    return false;
  }

  JsonKeys keys_;
  // Pointers stay valid: an open container is the last item of its parent
  // array (which grows only after it closes) or a node of its parent's map.
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::size_t values_ = 0;
};


}  // namespace

// Beyond the depth and (when asked) repeated keys, the text is refused when it
// holds a NUL byte or more than max_values values.
Result<Json> parse_json(std::string_view text, JsonKeys keys) {
  // The reader takes a NUL byte between tokens for the end of the input and
  // would accept a document followed by one and anything at all.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("JSON invalide : octet nul à la position " + std::to_string(nul + 1));
  Builder builder(keys);
  try {
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true, false))
      return fail(std::move(builder.error));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return std::move(builder.root);
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;  // floats, even whole-valued ones, are not counts
}

std::optional<std::uint32_t> json_u32(const Json& value) {
  auto v = json_u64(value);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace velmora
