// Result type of every fallible operation: a value, or the error's text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmora {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

// `return fail("texte")` inside any function returning a Result.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace velmora
