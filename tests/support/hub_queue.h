// Reading the hub session's queue the way its writer does: most messages are
// JSON texts, but a tunnel's "data" message is queued as the whole masked
// frame its producer built. Tests that take messages off the queue read both
// as the text that goes out.
#pragma once

#include "net/websocket.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::testing {

// The text of a built frame: its header read, its payload unmasked.
inline std::string built_frame_text(std::string_view frame) {
  const std::size_t from = frame.find_first_not_of('\0');
  const auto* head = reinterpret_cast<const unsigned char*>(frame.data() + from);
  EXPECT_EQ(head[0], 0x81);
  EXPECT_TRUE(head[1] & 0x80) << "masked";
  std::size_t size = head[1] & 0x7f, at = 2;
  if (size == 126) {
    size = (std::size_t(head[2]) << 8) | head[3];
    at = 4;
  } else if (size == 127) {
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | head[2 + i];
    at = 10;
  }
  const unsigned char* key = head + at;
  std::string text(frame.substr(from + at + 4));
  EXPECT_EQ(text.size(), size);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ key[i & 3]);
  return text;
}

// The text a queued message goes out as.
inline std::string queued_text(std::string_view message) {
  return net::is_built_frame(message) ? built_frame_text(message) : std::string(message);
}

}  // namespace velmora::testing
