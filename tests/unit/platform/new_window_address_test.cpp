// Which addresses a page may open in a new window: web addresses and blank
// windows only, judged on the parsed scheme rather than on the text.
#include "platform/desktop.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(NewWindowAddress, WebAddressesAndBlankWindowsOnly) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://login.example/authorize?state=1", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Login.Example/", true},
      {"", true},
      {"about:blank", true},
      {"about:blank#frag", true},
      {"about:srcdoc", false},
      {"about:blankx", false},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"FILE:///home/user/doc.pdf", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>x</p>", false},
      {"blob:https://app.example/0b9e", false},
      {"velmora://localhost/index.html", false},
      {"steam://run/1", false},
      {"https:", false},
      {"https://", false},
      {"//app.example/relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_open_in_new_window(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace velmora::platform
