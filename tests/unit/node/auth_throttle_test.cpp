#include <gtest/gtest.h>

#include "mesh/node/internal/intake/auth_throttle.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using intake::AuthFailures;

TEST(AuthThrottle, TheSixteenthFailureWithinTheWindowThrottlesForTheDuration) {
  AuthFailures t;
  const intake::AuthThrottleSettings s{16, 60s, 30s};
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 15; ++i) intake::record_auth_failure(t, 7, s, t0 + std::chrono::seconds(i));
  EXPECT_FALSE(intake::is_auth_throttled(t, 7, 16, t0 + 15s));
  intake::record_auth_failure(t, 7, s, t0 + 15s);
  EXPECT_TRUE(intake::is_auth_throttled(t, 7, 16, t0 + 15s));
  EXPECT_TRUE(intake::is_auth_throttled(t, 7, 16, t0 + 44s));
  EXPECT_FALSE(intake::is_auth_throttled(t, 8, 16, t0 + 15s));
  // Over at 45 s: the check resets the count, so one more failure does not throttle again.
  EXPECT_FALSE(intake::is_auth_throttled(t, 7, 16, t0 + 45s));
  intake::record_auth_failure(t, 7, s, t0 + 46s);
  EXPECT_FALSE(intake::is_auth_throttled(t, 7, 16, t0 + 46s));
  // Every further failure in a throttled window moves the end forward.
  for (int i = 0; i < 15; ++i) intake::record_auth_failure(t, 7, s, t0 + 47s);
  intake::record_auth_failure(t, 7, s, t0 + 50s);
  EXPECT_TRUE(intake::is_auth_throttled(t, 7, 16, t0 + 79s));
  intake::clear_auth_failures(t, 7);
  EXPECT_FALSE(intake::is_auth_throttled(t, 7, 16, t0 + 50s));
}

TEST(AuthThrottle, FailuresFartherApartThanTheWindowNeverAccumulateAndTheTopValueSwitchesItOff) {
  AuthFailures t;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) intake::record_auth_failure(t, 7, {2, 60s, 30s}, t0 + std::chrono::seconds(61 * i));
  EXPECT_FALSE(intake::is_auth_throttled(t, 7, 2, t0 + std::chrono::seconds(61 * 39)));
  for (int i = 0; i < 100; ++i) intake::record_auth_failure(t, 9, {intake::kAuthThrottleOff, 60s, 30s}, t0);
  EXPECT_FALSE(intake::is_auth_throttled(t, 9, intake::kAuthThrottleOff, t0));
  EXPECT_FALSE(t.contains(9));
  // A duration past the clock's range ends at its last instant.
  intake::record_auth_failure(t, 3, {1, 60s, Duration::max()}, t0);
  EXPECT_TRUE(intake::is_auth_throttled(t, 3, 1, t0 + 1000h));
}

}  // namespace
}  // namespace vyx::mesh::node
