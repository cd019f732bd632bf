/*
 * Applies one edit at a time to a default supervisor configuration and checks that validate_config
 * accepts it or refuses it with the exact message; the control capacity has its own validator with
 * the same limits.
 */
#include <gtest/gtest.h>

#include "supervisor/config.h"

namespace config_cases {

using namespace vyx::supervisor;

TEST(SupervisorConfig, UnrunnableValuesAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*edit)(ZiveVoConfig&);
    const char* message;  // nullptr: accepted
  };
  // Only a tick of exactly zero is too small: 999,999 ns passes although the message speaks of
  // milliseconds. The largest queue capacity is 2^61 - 1, and one more is refused.
  const Case cases[] = {
      {"defaults", [](ZiveVoConfig&) {}, nullptr},
      {"zero tick", [](ZiveVoConfig& c) { c.tick_interval = {}; }, "tick_interval_ms must be at least 1"},
      {"sub-millisecond tick", [](ZiveVoConfig& c) { c.tick_interval = {0, 999'999}; }, nullptr},
      {"tick past the clock", [](ZiveVoConfig& c) { c.tick_interval = Duration::from_millis(UINT64_MAX); },
       "tick_interval_ms is too large: the first tick cannot be scheduled"},
      {"zero inbox", [](ZiveVoConfig& c) { c.event_queue_capacity = 0; }, "event_queue_capacity must be at least 1"},
      {"zero action queue", [](ZiveVoConfig& c) { c.action_queue_capacity = 0; }, "action_queue_capacity must be at least 1"},
      {"largest queue", [](ZiveVoConfig& c) { c.action_queue_capacity = kMaxQueueCapacity; }, nullptr},
      {"queue too large", [](ZiveVoConfig& c) { c.event_queue_capacity = kMaxQueueCapacity + 1; },
       "event_queue_capacity must be at most 2305843009213693951"},
  };
  for (const auto& c : cases) {
    ZiveVoConfig cfg;
    c.edit(cfg);
    const auto r = validate_config(cfg, 1'000'000'000);
    // Accepted rows have no error to read, so they must leave the loop body here.
    if (!c.message) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, "invalid_config");
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  EXPECT_EQ(validate_control_capacity(0).error().message, "control_capacity must be at least 1");
  EXPECT_EQ(validate_control_capacity(kMaxQueueCapacity + 1).error().message,
            "control_capacity must be at most 2305843009213693951");
  EXPECT_TRUE(validate_control_capacity(8));
}

}  // namespace config_cases
