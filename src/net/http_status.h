// Standard reason phrases and the texts built on them, for callers that report
// a status ("HTTP 404 Not Found", "HTTP status client error (404 Not Found)").
#pragma once

#include <string>
#include <string_view>

namespace velmora::net {

// The reason phrase of the HTTP standard; "<unknown status code>" otherwise.
std::string_view reason_phrase(unsigned status);

// "404 Not Found": the code, a blank and its reason phrase.
std::string status_line_text(unsigned status);

// The client's text for a status from 400 to 599 treated as a failure, e.g.
// "HTTP status server error (502 Bad Gateway)"; empty for any other status.
std::string status_error_text(unsigned status);

}  // namespace velmora::net
