#include "update/update.h"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using namespace std::chrono_literals;

const std::string stalled = "téléchargement de la mise à jour bloqué : rien reçu depuis 60 s";
const std::string too_slow = "téléchargement de la mise à jour trop lent : moins de 256 Kio reçus en 60 s";

// A byte every 20 s never leaves the body silent for a minute, yet it cannot
// hold the download open: only each full `pace_floor` moves the deadline.
TEST(DownloadPace, EachFloorOfBytesMustComeWithinAMinute) {
  const SteadyTime head{};
  struct Step {
    Duration at;
    std::uint64_t bytes;
    Duration deadline;  // from the head
    const std::string& failure;
  };
  const Step steps[] = {
      {20s, 1, 60s, too_slow},
      {40s, 1, 60s, too_slow},
      {50s, pace_floor - 3, 60s, too_slow},
      {55s, 1, 115s, stalled},                // the floor reached: a new minute from here
      {100s, 3 * pace_floor, 160s, stalled},  // a large piece moves it once, nothing carried over
      {159s, pace_floor - 1, 160s, too_slow},
  };
  DownloadPace pace(head);
  EXPECT_EQ(pace.deadline(), head + stall_limit);
  EXPECT_EQ(pace.failure(), stalled);
  for (const auto& s : steps) {
    pace.received(s.bytes, head + s.at);
    EXPECT_EQ(pace.deadline(), head + s.deadline) << "at " << s.at.count();
    EXPECT_EQ(pace.failure(), s.failure) << "at " << s.at.count();
  }
}

}  // namespace
}  // namespace velmora::update
