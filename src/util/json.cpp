#include "util/json.h"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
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

// Thrown from the parser's callback to end the parse at once; the reader builds
// nothing past that point.
struct Refused {
  std::string message;
};

}  // namespace

Result<Json> parse_json(std::string_view text, JsonKeys keys) {
  // The keys met so far in each open object, innermost last (unique keys only).
  std::vector<std::set<std::string, std::less<>>> open_objects;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // `depth` counts the containers around the one that starts.
        if (depth >= json_max_depth) throw Refused{"nesting deeper than " + std::to_string(json_max_depth) + " levels"};
        if (keys == JsonKeys::unique && event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (keys == JsonKeys::unique) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (keys == JsonKeys::unique && !open_objects.back().insert(parsed.get<std::string>()).second)
          throw Refused{"duplicate field `" + parsed.get<std::string>() + "`"};
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text, check);
  } catch (const Json::exception& e) {
    return fail(e.what());
  } catch (const Refused& r) {
    return fail(r.message);
  }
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
