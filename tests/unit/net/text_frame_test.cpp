#include "net/websocket.h"
#include "support/hub_queue.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::net {
namespace {

// Base64 appended after text of any length starts at any phase of the mask;
// the frame's text must read back as the plain text and encoding, whatever
// the phase and whether the encoder's wide steps or its tail wrote it.
TEST(TextFrame, Base64IsMaskedFromWhereverItStarts) {
  const std::string leads[] = {"", "a", "ab", "abc", "abcd", "abcde"};
  for (const auto& lead : leads) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 28u, 29u, 100u, 70000u}) {
      std::string bytes(n, '\0');
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + lead.size());
      std::string frame;
      TextFrame builder;
      ASSERT_TRUE(builder.start(frame));
      builder.append(frame, lead);
      builder.append_base64(frame, bytes);
      builder.append(frame, "\"}");
      builder.finish(frame);
      ASSERT_TRUE(is_built_frame(frame));
      EXPECT_EQ(testing::built_frame_text(frame), lead + base64_encode(bytes) + "\"}")
          << "after " << lead.size() << " bytes, " << n << " encoded";
    }
  }
}

}  // namespace
}  // namespace velmora::net
