#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/sharded_map.h"
#include "crypto/xxh3.h"
#include "mesh/channel/channel_name.h"

namespace vyx::mesh::channel {

// How a peer subscribes: plainly (every event) or as a member of a named queue group (each
// publish reaches one member, round-robin). An absent group name means Plain.
struct SubscribeMode {
  std::optional<std::string> queue_group;
  static SubscribeMode plain() { return {}; }
  static SubscribeMode group(std::string name) { return {std::move(name)}; }
  friend bool operator==(const SubscribeMode&, const SubscribeMode&) = default;
};

// One queue group: members in join order (a removal moves the last member into the gap) as
// a snapshot readers load without a lock, and the round-robin cursor.
class QueueGroup {
 public:
  QueueGroup() : members_(std::make_shared<const std::vector<std::uint64_t>>()) {}

  std::shared_ptr<const std::vector<std::uint64_t>> snapshot() const { return members_.load(std::memory_order_acquire); }
  // Appends the peer unless present.
  void add(std::uint64_t peer);
  // Removes the peer if present; true when it was.
  bool remove(std::uint64_t peer);
  bool contains(std::uint64_t peer) const;
  bool empty() const { return snapshot()->empty(); }
  // The next round-robin pick, or none for an empty group (whose cursor then stays).
  std::optional<std::uint64_t> next();

 private:
  std::atomic<std::shared_ptr<const std::vector<std::uint64_t>>> members_;
  std::atomic<std::uint64_t> cursor_{0};
  std::mutex write_lock_;
};

// The subscribers of one channel.
class ChannelSubscribers {
 public:
  // True when the peer was a plain member or in some queue group of the channel.
  bool remove(std::uint64_t peer);
  bool is_empty() const;

 private:
  friend class SubscriberRoster;
  using GroupMap = boost::unordered_flat_map<std::string, std::shared_ptr<QueueGroup>, crypto::FastHash, std::equal_to<>>;

  mutable std::shared_mutex members_mu_;
  boost::unordered_flat_set<std::uint64_t> members_;
  mutable std::shared_mutex groups_mu_;
  GroupMap queue_groups_;
};

// For each channel a node serves, the peers subscribed to it, indexed by channel and by peer,
// and the recipients of one publish. It stores memberships only: it makes no access decision
// and enforces no limit (the node checks both before add_with_mode). Every operation may run
// concurrently with every other; a publish that races a membership change may or may not
// include the changing peer. A peer holds at most one membership per channel.
class SubscriberRoster {
 public:
  SubscriberRoster() = default;
  SubscriberRoster(const SubscriberRoster&) = delete;
  SubscriberRoster& operator=(const SubscriberRoster&) = delete;

  // Records the membership, replacing the peer's earlier one in that channel if its kind or
  // group differs.
  void add_with_mode(const ChannelId& channel, std::uint64_t peer, const SubscribeMode& mode);
  void remove(const ChannelId& channel, std::uint64_t peer);
  // Drops every membership of the peer; returns the channels it had.
  std::vector<ChannelId> remove_peer(std::uint64_t peer);
  bool is_subscribed(std::uint64_t peer, const ChannelId& channel) const;
  std::size_t channels_for_peer_count(std::uint64_t peer) const;
  // A snapshot of the channels the peer subscribes to (plainly or in a queue group).
  std::vector<ChannelId> channels_of(std::uint64_t peer) const;
  // The same with how the peer subscribes to each, as add_with_mode would take it back.
  std::vector<std::pair<ChannelId, SubscribeMode>> memberships_of(std::uint64_t peer) const;

  // Every plain member, plus one round-robin member per non-empty queue group, each peer once.
  std::vector<std::uint64_t> dispatch_recipients(const ChannelId& channel) const;

  // Whether the channel has an entry (it is removed once its last subscriber is gone).
  bool has_channel(const ChannelId& channel) const { return by_channel_.contains(channel); }

 private:
  struct PeerChannels {
    mutable std::shared_mutex mu;
    boost::unordered_flat_set<ChannelId, ChannelIdHash> channels;
  };

  std::shared_ptr<ChannelSubscribers> find_channel(const ChannelId& channel) const;
  void drop_channel_if_empty(const ChannelId& channel);

  core::ShardedMap<ChannelId, std::shared_ptr<ChannelSubscribers>, ChannelIdHash> by_channel_;
  core::ShardedMap<std::uint64_t, std::shared_ptr<PeerChannels>, std::hash<std::uint64_t>> by_peer_;
};

}  // namespace vyx::mesh::channel
