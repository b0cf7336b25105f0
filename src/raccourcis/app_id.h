// Application identifiers and the https-only address check shared by every
// way of opening or installing an application. Pure functions, any thread.
#pragma once

#include "util/json.h"
#include "util/result.h"
#include "util/url.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Keeps the ASCII letters, digits and hyphens of `text`, in order, at most `limit` of them.
[[nodiscard]] std::string slug_chars(std::string_view text, std::size_t limit);

// The entry's "id" when it is a text, else "appli", reduced to 40 characters.
[[nodiscard]] std::string app_slug(const Json& entry);

// Parses an absolute address; the error is the parser's own text, or
// "adresse refusée (https uniquement)" for any scheme but https.
[[nodiscard]] Result<Url> require_https(std::string_view text);

}  // namespace velmora
