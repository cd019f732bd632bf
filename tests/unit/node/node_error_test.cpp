#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/node/node_error.h"

namespace vyx::mesh::node {
namespace {

using channel::AckReason;

TEST(NodeError, EachCodeHasItsFixedTextAndTravelsAsAConnectionError) {
  struct Case {
    NodeError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {NodeError::stream_backpressured(0x1000000002aull), "publish: stream 0x1000000002a backpressured"},
      {NodeError::stream_closed(7), "publish: stream 0x7 closed"},
      {NodeError::membership_rejected(std::nullopt), "membership request rejected: None"},
      {NodeError::membership_rejected(AckReason::Unauthorized), "membership request rejected: Some(Unauthorized)"},
      {NodeError::membership_rejected(AckReason::TooManyChannels),
       "membership request rejected: Some(TooManyChannels)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(c.error), c.text);
    const auto e = to_adapter_error(c.error);
    EXPECT_EQ(e.code, bus::AdapterErrc::kConnection) << c.text;
    EXPECT_EQ(e.detail, c.text);
    EXPECT_FALSE(e.no_session);
  }
  // Told apart by code, not by text.
  EXPECT_NE(NodeError::stream_backpressured(7), NodeError::stream_closed(7));
}

}  // namespace
}  // namespace vyx::mesh::node
