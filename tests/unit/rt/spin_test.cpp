#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/rt/spin.h"

namespace vyx::rt {
namespace {

// The process's spinning places: never more held than the limit, and every place comes back
// when its holder ends, an empty one included (a lost place would leave the process with
// fewer spinners, for good).
TEST(SpinPlace, NoMoreThanTheLimitSpinAndPlacesComeBack) {
  const int limit = SpinPlace::limit();
  ASSERT_GE(limit, 1);
  ASSERT_LE(limit, 3);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<SpinPlace>> held;
    for (int i = 0; i < limit; ++i) {
      held.push_back(std::make_unique<SpinPlace>());
      EXPECT_TRUE(*held.back()) << "place " << i;
    }
    {
      SpinPlace over;
      EXPECT_FALSE(over);
    }
    held.pop_back();
    SpinPlace again;
    EXPECT_TRUE(again) << "a released place is taken again";
  }
  SpinPlace after;
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace vyx::rt
