#include "net/header_check.h"
#include "net/http_status.h"

#include <gtest/gtest.h>

namespace velmora::net {
namespace {

TEST(HeaderCheck, MethodsAndNamesAreTokens) {
  struct Case {
    std::string text;
    bool token;
  };
  const Case cases[] = {
      {"GET", true},
      {"get", true},
      {"M-SEARCH", true},
      {"X_Custom!#$%&'*+.^`|~", true},
      {"", false},
      {"G ET", false},
      {"GET\r\nX: y", false},
      {"GET\n", false},
      {"Na:me", false},
      {"N\"ame", false},
      {"(x)", false},
      {std::string("X\0Y", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_token(c.text), c.token) << c.text;
}

TEST(HeaderCheck, ValuesRefuseLineBreaksAndControls) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"Bearer vlm_abc", true},
      {"a\tb c", true},
      {"caf\xc3\xa9", true},  // bytes from 128 up pass as obs-text
      {"x\r\nInjected: 1", false},
      {"x\ny", false},
      {"x\ry", false},
      {std::string("x\0y", 3), false},
      {"x\x7fy", false},
      {"x\x01y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_header_value(c.text), c.ok) << c.text;
  EXPECT_FALSE(check_headers({{"Good", "ok"}, {"Bad Name", "v"}}));
  EXPECT_EQ(check_headers({{"Good", "x\r\nEvil: 1"}}).error(), "valeur d'en-tête HTTP invalide");
  EXPECT_TRUE(check_headers({{"Authorization", "Bearer t"}, {"X-Empty", ""}}));
}

TEST(HttpStatus, ReasonPhrasesAndErrorTexts) {
  EXPECT_EQ(status_line_text(400), "400 Bad Request");
  EXPECT_EQ(status_line_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_line_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_error_text(404), "HTTP status client error (404 Not Found)");
  EXPECT_EQ(status_error_text(503), "HTTP status server error (503 Service Unavailable)");
  EXPECT_EQ(status_error_text(302), "");
}

}  // namespace
}  // namespace velmora::net
