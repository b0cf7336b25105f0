#include "platform/linux/tray_sni.h"

#include <gtest/gtest.h>

using namespace velmora::platform;
using namespace std::chrono_literals;

// A watcher that exports its object a few seconds after taking its name still
// gets the icon: the pauses grow, start short, and end after a bounded while
// instead of asking forever.
TEST(TrayRegistrationRetry, PausesGrowThenStop) {
  EXPECT_FALSE(sni::registration_retry_delay(0)) << "no pause before the first attempt";
  std::chrono::milliseconds total{0}, last{0};
  int failures = 1;
  for (; auto delay = sni::registration_retry_delay(failures); ++failures) {
    EXPECT_GT(*delay, last) << failures;
    last = *delay;
    total += *delay;
  }
  EXPECT_LE(*sni::registration_retry_delay(1), 500ms);
  EXPECT_GE(total, 3s);
  EXPECT_LE(total, 10s);
  EXPECT_GE(failures, 4) << "several attempts";
  EXPECT_LT(sni::host_query_timeout, 1s) << "a close request waits briefly";
}
