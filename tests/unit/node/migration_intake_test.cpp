#include <gtest/gtest.h>

#include "core/endian.h"
#include "mesh/node/internal/intake/migration_intake.h"

namespace vyx::mesh::node::intake {
namespace {

// A node without a compute runtime answers the two messages that start a migration with
// MigrationFailed (ComputeNotSupported) and nothing else.
TEST(MigrationIntake, WithoutAHandlerOnlyMigrationStartsAreRefused) {
  auto message = [](std::uint8_t tag, std::size_t size) {
    Bytes b(size, 0);
    b[0] = tag;
    core::store_le<std::uint64_t>(b.data() + 1, 0x1122334455667788ULL);
    return b;
  };
  const Bytes refusal = {6, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 2, 0};
  struct Case {
    std::string name;
    Bytes payload;
    bool answered;
  } cases[] = {
      {"TakeSnapshot", message(0, 17), true},
      {"SnapshotReady", message(1, 29 + 10), true},
      {"truncated TakeSnapshot", message(0, 16), false},
      {"truncated SnapshotReady", message(1, 28), false},
      {"RestoreComplete", message(2, 17), false},
      {"MigrationFailed", message(6, 11), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    const auto reply = compute_not_supported_reply(c.payload);
    EXPECT_EQ(reply.has_value(), c.answered) << c.name;
    if (reply) { EXPECT_EQ(*reply, refusal) << c.name; }
  }
}

}  // namespace
}  // namespace vyx::mesh::node::intake
