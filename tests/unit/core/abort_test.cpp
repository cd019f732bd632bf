/*
 * Checks that each helper ends the process after writing one line to stderr, where a message that
 * already ends in a newline gets no second one.
 */
#include <gtest/gtest.h>

#include "core/abort.h"

namespace vyx::core {
namespace {

TEST(AbortDeathTest, EachLineNamesItsKindAndEndsTheProcess) {
  EXPECT_DEATH(fatal("libsodium initialisation failed; aborting"),
               "^FATAL: libsodium initialisation failed; aborting\n$");
  EXPECT_DEATH(bug("FairScheduler queue capacity must be non-zero"),
               "^BUG: FairScheduler queue capacity must be non-zero\n$");
  EXPECT_DEATH(abort_with_line("already ends\n"), "^already ends\n$");
}

}  // namespace
}  // namespace vyx::core
