#include "util/descriptor_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace velmora {
namespace {

rlimit descriptor_limit() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  const rlimit found = descriptor_limit();
  if (found.rlim_max < 64) GTEST_SKIP() << "hard limit " << found.rlim_max;
  // Lowered as a session's default would leave it, then raised.
  rlimit low = found;
  low.rlim_cur = found.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raise_descriptor_limit();
  const rlimit after = descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &found), 0);
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->before, low.rlim_cur);
  EXPECT_EQ(raised->now, found.rlim_max);
  EXPECT_EQ(after.rlim_cur, found.rlim_max);

  // Already there: nothing changes.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &after), 0);
  auto again = raise_descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &found), 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->before, again->now);
}

}  // namespace
}  // namespace velmora
