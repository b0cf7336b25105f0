// The idle time's source that answered is asked first at the next reading, so
// that a session whose source comes last (KWin's Wayland notifications after
// two D-Bus services that fail) makes no failing call while it answers.
#include "gpu/idle_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::gpu {
namespace {

TEST(IdleSources, TheSourceThatAnsweredIsAskedFirst) {
  // Each reading: which sources answer; the sources asked, in order.
  struct Reading {
    std::string answering;
    std::string asked;
  };
  const struct {
    const char* what;
    std::string sources;
    std::vector<Reading> readings;
    std::optional<char> last = std::nullopt;  // before the first reading
  } cases[] = {
      {"the last source answers: asked alone from then on", "msw", {{"w", "msw"}, {"w", "w"}, {"w", "w"}}},
      {"the first source answers", "msw", {{"msw", "m"}, {"msw", "m"}}},
      {"it fails: the others in order, and the new one sticks",
       "msw",
       {{"w", "msw"}, {"s", "wms"}, {"s", "s"}, {"ms", "s"}}},
      {"none answers: all again at each reading", "msw", {{"", "msw"}, {"", "msw"}, {"s", "ms"}, {"s", "s"}}},
      {"a source the session no longer offers is not asked", "ms", {{"s", "ms"}}, 'w'},
      {"no source", "", {{"msw", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<char> last = c.last;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& reading = c.readings[i];
      std::string asked;
      const std::vector<char> sources(c.sources.begin(), c.sources.end());
      auto seconds = ask_idle_sources(std::span<const char>(sources), last, [&](char source) {
        asked += source;
        return reading.answering.find(source) != std::string::npos ? std::optional<std::uint64_t>(60 + source)
                                                                   : std::nullopt;
      });
      EXPECT_EQ(asked, reading.asked);
      if (asked.empty() || reading.answering.find(asked.back()) == std::string::npos) {
        EXPECT_EQ(seconds, std::nullopt);
        EXPECT_EQ(last, std::nullopt);
      } else {
        EXPECT_EQ(seconds, 60u + asked.back());
        EXPECT_EQ(last, asked.back());
      }
    }
  }
}

}  // namespace
}  // namespace velmora::gpu
