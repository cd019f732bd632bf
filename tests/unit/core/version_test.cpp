/*
 * Checks that the version text contains exactly two dots.
 */
#include <gtest/gtest.h>

#include "core/version.h"

TEST(Version, HasThreeNumericParts) {
  auto v = vyx::core::version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}
