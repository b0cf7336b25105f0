// Checks made before anything is sent: libcurl and Beast both pass CR/LF
// through, so a method, header name or value from outside input could
// otherwise add lines to the request.
#pragma once

#include "util/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// RFC 9110 token: a method or a header name.
bool is_token(std::string_view text);
// Field value: visible ASCII, blanks, tabs and bytes from 128 up; no CR, LF, NUL or DEL.
bool is_header_value(std::string_view text);

// The first fault of a method and headers, as the client's error text.
Status check_method(std::string_view method);
Status check_headers(const Headers& headers);

// Case-insensitive ASCII comparison of header names.
bool same_name(std::string_view a, std::string_view b);

}  // namespace velmora::net
