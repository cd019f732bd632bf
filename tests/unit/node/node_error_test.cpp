/*
 * Checks the node's error value in both directions of its exchange with the bus. One table pairs
 * each factory call with the code, text and bus error it must give, and a single loop runs every
 * row through message() and to_adapter_error(). The second test goes the other way, from a failed
 * send's bus error through from_send() to a node error, and for the fatal kind back again. No
 * node, socket or runtime is involved, so the cases share no state and their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/node/node_error.h"

namespace vyx::mesh::node {
namespace {

using bus::AdapterErrc;
using channel::AckReason;

// Every code, its text, and the bus error the paths that report bus errors make of it: the
// same text as the detail, the kind those paths have always shown.
TEST(NodeError, EachCodeHasItsTextAndItsBusErrorKind) {
  // One row of the table. `text` is checked twice, as message() and as the bus error's detail, so
  // the two cannot drift apart unnoticed.
  struct Case {
    NodeError error;
    NodeErrc code;
    std::string text;
    AdapterErrc kind;
    // True only in the kNoSession rows. Their bus kind is kConnection like many others, so this
    // flag is what sets them apart once the code is gone.
    bool no_session;
  };
  // The texts are compared in full, so rewording a message means changing its row too. Ids print
  // as hex without padding: 0x1000000002a needs more than 32 bits, and cutting it to 32 would
  // print 0x2a. Most factories pass their text through unchanged, but island_refused puts "gang: "
  // in front. The kind is kFatal for kRefused, kAcceptAfterStart and kIslandRefused, and
  // kConnection for the other codes here.
  const std::vector<Case> cases = {
      {NodeError::stream_backpressured(0x1000000002aull), NodeErrc::kStreamBackpressured,
       "publish: stream 0x1000000002a backpressured", AdapterErrc::kConnection, false},
      {NodeError::stream_closed(7), NodeErrc::kStreamClosed, "publish: stream 0x7 closed", AdapterErrc::kConnection,
       false},
      {NodeError::membership_rejected(std::nullopt), NodeErrc::kMembershipRejected,
       "membership request rejected: None", AdapterErrc::kConnection, false},
      {NodeError::membership_rejected(AckReason::Unauthorized), NodeErrc::kMembershipRejected,
       "membership request rejected: Some(Unauthorized)", AdapterErrc::kConnection, false},
      {NodeError::membership_rejected(AckReason::TooManyChannels), NodeErrc::kMembershipRejected,
       "membership request rejected: Some(TooManyChannels)", AdapterErrc::kConnection, false},
      {NodeError::no_session("publish: no session for subscriber 0x2a"), NodeErrc::kNoSession,
       "publish: no session for subscriber 0x2a", AdapterErrc::kConnection, true},
      {NodeError::unknown_peer(), NodeErrc::kUnknownPeer, "unknown peer", AdapterErrc::kConnection, false},
      {NodeError::invalid_argument("island: load must be finite"), NodeErrc::kInvalidArgument,
       "island: load must be finite", AdapterErrc::kConnection, false},
      {NodeError::timeout("handshake timeout"), NodeErrc::kTimeout, "handshake timeout", AdapterErrc::kConnection,
       false},
      {NodeError::timeout("announce: the announce lock was not obtainable within 30s; refusing rather than blocking "
                          "an exported call indefinitely"),
       NodeErrc::kTimeout,
       "announce: the announce lock was not obtainable within 30s; refusing rather than blocking an exported call "
       "indefinitely",
       AdapterErrc::kConnection, false},
      {NodeError::timeout("send to 127.0.0.1:9 exceeded the 5s datagram deadline"), NodeErrc::kTimeout,
       "send to 127.0.0.1:9 exceeded the 5s datagram deadline", AdapterErrc::kConnection, false},
      {NodeError::invalid_argument("announce: the announcement is 9100 bytes; at most 8104 fit one packet"),
       NodeErrc::kInvalidArgument, "announce: the announcement is 9100 bytes; at most 8104 fit one packet",
       AdapterErrc::kConnection, false},
      {NodeError::invalid_argument("payload of 8105 bytes exceeds the 8104-byte limit of one packet"),
       NodeErrc::kInvalidArgument, "payload of 8105 bytes exceeds the 8104-byte limit of one packet",
       AdapterErrc::kConnection, false},
      {NodeError::no_session("transfer control: no session for 0xabc"), NodeErrc::kNoSession,
       "transfer control: no session for 0xabc", AdapterErrc::kConnection, true},
      {NodeError::refused("heat rate must be finite"), NodeErrc::kRefused, "heat rate must be finite",
       AdapterErrc::kFatal, false},
      {NodeError::connection("send failed: Connection refused"), NodeErrc::kConnection,
       "send failed: Connection refused", AdapterErrc::kConnection, false},
      {NodeError::accept_after_start(), NodeErrc::kAcceptAfterStart,
       "Veva::accept called after start() \u2014 the dispatch loop is already consuming inbound packets and would "
       "race the responder handshake. Call accept() for every peer BEFORE invoking start().",
       AdapterErrc::kFatal, false},
      {NodeError::refused("bind failed: x"), NodeErrc::kRefused, "bind failed: x", AdapterErrc::kFatal, false},
      {NodeError::island_refused("island 7 is held by another host"), NodeErrc::kIslandRefused,
       "gang: island 7 is held by another host", AdapterErrc::kFatal, false},
      {NodeError::denied("channel: publish denied by channel ACL"), NodeErrc::kDenied,
       "channel: publish denied by channel ACL", AdapterErrc::kConnection, false},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The checks on
  // codes and flags append the row's text because their values alone would not say which row
  // failed; the string checks print it anyway.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.text;
    EXPECT_EQ(message(c.error), c.text);
    const auto e = to_adapter_error(c.error);
    EXPECT_EQ(e.code, c.kind) << c.text;
    EXPECT_EQ(e.detail, c.text);
    EXPECT_EQ(e.no_session, c.no_session) << c.text;
    // No factory in the table may produce an unconfirmed bus error.
    EXPECT_FALSE(e.unconfirmed) << c.text;
  }
  // Told apart by code, not by text.
  EXPECT_NE(NodeError::stream_backpressured(7), NodeError::stream_closed(7));
  // Both carry the text "x" and both become kConnection on the bus, so equality has to look at the
  // code to keep them apart.
  EXPECT_NE(NodeError::timeout("x"), NodeError::connection("x"));
}

// The sends' bus errors become the node's by their kind; the text stays.
TEST(NodeError, ASendFailureKeepsItsTextAndKind) {
  // A send failure arrives already worded, so no prefix may be added on the way in.
  const auto connection = NodeError::from_send(bus::AdapterError::connection("send failed: x"));
  EXPECT_EQ(connection, NodeError::connection("send failed: x"));
  // A fatal bus error becomes kRefused, one of the codes that map to kFatal.
  const auto fatal = NodeError::from_send(bus::AdapterError::fatal("handshake init failed: x"));
  EXPECT_EQ(fatal, NodeError::refused("handshake init failed: x"));
  // The way back gives an equal bus error, so a fatal send failure is still fatal after passing
  // through the node's own error type.
  EXPECT_EQ(to_adapter_error(fatal), bus::AdapterError::fatal("handshake init failed: x"));
}

}  // namespace
}  // namespace vyx::mesh::node
