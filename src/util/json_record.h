// Records described once by a table of {JSON key, member} pairs in declaration
// order. The writer below and a module's reader walk the same table, so each key
// is spelt in one place and the written key order is the declaration order.
//
// A record opts in with a function found by argument-dependent lookup:
//   constexpr auto json_fields(std::type_identity<Progress>) {
//     return std::tuple{json_field("libelle", &Progress::libelle), ...};
//   }
// An enum is written as its word: a `word(E)` function found the same way.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace velmora {

template <class R, class T>
struct JsonField {
  std::string_view key;
  T R::*member;
};

template <class R, class T>
constexpr JsonField<R, T> json_field(std::string_view key, T R::*member) {
  return {key, member};
}

template <class R>
concept JsonRecord = requires {
  json_fields(std::type_identity<R>{});
};

// Calls `fn(field)` for each field of R, in declaration order.
template <JsonRecord R, class F>
constexpr void for_each_json_field(F&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, json_fields(std::type_identity<R>{}));
}

template <JsonRecord R>
constexpr std::size_t json_field_count() {
  return std::tuple_size_v<decltype(json_fields(std::type_identity<R>{}))>;
}

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

}  // namespace detail

template <class T>
OrderedJson to_json_value(const T& value);

// The record as one object, keys in declaration order.
template <JsonRecord R>
OrderedJson record_to_json(const R& record) {
  OrderedJson out = OrderedJson::object();
  for_each_json_field<R>([&](const auto& field) { out[std::string(field.key)] = to_json_value(record.*field.member); });
  return out;
}

// Records as objects, enums as their words, absent optionals as null, vectors
// as arrays; anything else as nlohmann writes it.
template <class T>
OrderedJson to_json_value(const T& value) {
  if constexpr (JsonRecord<T>) {
    return record_to_json(value);
  } else if constexpr (std::is_enum_v<T>) {
    return OrderedJson(std::string(word(value)));
  } else if constexpr (detail::is_optional<T>) {
    return value ? to_json_value(*value) : OrderedJson(nullptr);
  } else if constexpr (detail::is_vector<T>) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(to_json_value(item));
    return out;
  } else {
    return OrderedJson(value);
  }
}

}  // namespace velmora
