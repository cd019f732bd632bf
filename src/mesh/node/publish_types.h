// What a publish takes and reports, apart from the publish path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "mesh/channel/channel_name.h"
#include "mesh/node/node_error.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::channels {

enum class OnFailure : std::uint8_t { kBestEffort = 0, kFailFast = 1, kCollect = 2 };

// Per-peer sends of one publish in progress at once, when the host names no bound.
inline constexpr std::size_t kDefaultMaxInflight = 32;

struct PublishConfig {
  bool reliable = false;  // "reliable" or "fire_and_forget"
  OnFailure on_failure = OnFailure::kBestEffort;
  std::size_t max_inflight = kDefaultMaxInflight;  // 0 counts as 1; above 2^61 - 1 is lowered to it
};

struct ChannelPublisher {
  channel::ChannelId channel;
  PublishConfig config;
};

struct PublishReport {
  std::size_t attempted = 0;
  std::size_t delivered = 0;
  // Each failed recipient's own failure (what publish_to_peer reports), in recipient order.
  std::vector<std::pair<std::uint64_t, NodeError>> errors;
};

// The publication's own failures: events too large for one packet (kInvalidArgument), a
// publisher the channel's ACL refuses (kDenied), best effort that reached nobody (kConnection).
using PublishResult = std::expected<PublishReport, NodeError>;
using Events = std::vector<transport::SharedBytes>;

struct TryPublishSent {};
struct TryPublishNoSession {};
// Every failure but a missing session comes as the node's error: the stream refusals
// (kStreamBackpressured, kStreamClosed), events too large for one packet, a failed send.
using TryPublishOutcome = std::variant<TryPublishSent, TryPublishNoSession, NodeError>;

}  // namespace vyx::mesh::node::channels
