/*
 * Tracks which peers subscribe to which channels, in two maps that mirror each other: channel to
 * subscribers, and peer to channels. Within a channel a peer is either a plain member or in one
 * queue group, and add_with_mode moves it when the mode changes. Adding updates the channel side
 * before the peer side, and removal drops entries that have become empty. Dispatch reads the
 * channel side and takes all plain members plus one pick per queue group.
 */
#include "mesh/channel/roster.h"

#include <algorithm>

namespace vyx::mesh::channel {

void QueueGroup::add(std::uint64_t peer) {
  // The member list is copied, changed and published whole, so readers holding an older snapshot
  // are undisturbed. The lock keeps two writers from starting at the same list and losing one
  // change.
  std::lock_guard lock(write_lock_);
  auto current = members_.load(std::memory_order_acquire);
  if (std::find(current->begin(), current->end(), peer) != current->end()) return;
  auto next = std::make_shared<std::vector<std::uint64_t>>(*current);
  next->push_back(peer);
  members_.store(std::move(next), std::memory_order_release);
}

bool QueueGroup::remove(std::uint64_t peer) {
  std::lock_guard lock(write_lock_);
  auto current = members_.load(std::memory_order_acquire);
  auto it = std::find(current->begin(), current->end(), peer);
  if (it == current->end()) return false;
  auto next = std::make_shared<std::vector<std::uint64_t>>(*current);
  // The iterator belongs to the old list, so its position is turned into an index for the copy.
  // The last element then fills the gap: removing 5 from [5, 7, 9] gives [9, 7], so order is not
  // kept.
  const auto i = static_cast<std::size_t>(it - current->begin());
  (*next)[i] = next->back();
  next->pop_back();
  members_.store(std::move(next), std::memory_order_release);
  return true;
}

bool QueueGroup::contains(std::uint64_t peer) const {
  auto current = snapshot();
  return std::find(current->begin(), current->end(), peer) != current->end();
}

std::optional<std::uint64_t> QueueGroup::next() {
  auto current = snapshot();
  if (current->empty()) return std::nullopt;
  // The counter grows without bound and the modulo picks the member: with 3 members, cursor 4
  // selects index 1. Size and element come from the same snapshot, so a concurrent removal cannot
  // push the index out of range.
  const std::uint64_t c = cursor_.fetch_add(1, std::memory_order_relaxed);
  return (*current)[c % current->size()];
}

bool ChannelSubscribers::remove(std::uint64_t peer) {
  {
    std::unique_lock lock(members_mu_);
    // A peer has one membership at most per channel, so a hit here makes the group search
    // unnecessary.
    if (members_.erase(peer) != 0) return true;
  }
  std::optional<std::string> emptied;
  bool found = false;
  {
    std::shared_lock lock(groups_mu_);
    for (const auto& [name, group] : queue_groups_) {
      if (group->remove(peer)) {
        found = true;
        // The name is copied because erasing the group needs the exclusive lock, which can be
        // taken only after the shared one is released.
        if (group->empty()) emptied = name;
        break;
      }
    }
  }
  if (!found) return false;
  if (emptied) {
    std::unique_lock lock(groups_mu_);
    auto it = queue_groups_.find(*emptied);
    // A member that joined meanwhile keeps the group.
    if (it != queue_groups_.end() && it->second->empty()) queue_groups_.erase(it);
  }
  return true;
}

bool ChannelSubscribers::is_empty() const {
  {
    std::shared_lock lock(members_mu_);
    if (!members_.empty()) return false;
  }
  std::shared_lock lock(groups_mu_);
  for (const auto& [name, group] : queue_groups_) {
    if (!group->empty()) return false;
  }
  return true;
}

std::shared_ptr<ChannelSubscribers> SubscriberRoster::find_channel(const ChannelId& channel) const {
  // The copied pointer keeps the subscribers alive even if the channel's entry is erased while the
  // caller uses them.
  return by_channel_.read(channel, [](const std::shared_ptr<ChannelSubscribers>* s) {
    return s ? *s : std::shared_ptr<ChannelSubscribers>();
  });
}

void SubscriberRoster::drop_channel_if_empty(const ChannelId& channel) {
  by_channel_.write(channel, [&](auto& map) {
    auto it = map.find(channel);
    // Emptiness is tested inside the write, so a subscriber being added through add_with_mode
    // cannot arrive between the test and the erase.
    if (it != map.end() && it->second->is_empty()) map.erase(it);
  });
}

void SubscriberRoster::add_with_mode(const ChannelId& channel, std::uint64_t peer, const SubscribeMode& mode) {
  // The channel's shard stays write-locked for the whole subscriber update, which serialises
  // membership changes of the channels of one shard.
  by_channel_.write(channel, [&](auto& map) {
    auto& slot = map[channel];
    if (!slot) slot = std::make_shared<ChannelSubscribers>();
    ChannelSubscribers& subs = *slot;

    bool has_membership = false;
    std::optional<std::string> current_group;
    {
      // This lock and the one on the groups end with their scopes, because subs.remove below takes
      // the same mutexes exclusively.
      std::shared_lock lock(subs.members_mu_);
      has_membership = subs.members_.contains(peer);
    }
    if (!has_membership) {
      std::shared_lock lock(subs.groups_mu_);
      for (const auto& [name, group] : subs.queue_groups_) {
        if (group->contains(peer)) {
          has_membership = true;
          current_group = name;
          break;
        }
      }
    }
    if (has_membership) {
      // Two absent groups compare equal, so this covers a repeated plain subscription as well as
      // the same group. The return leaves only the lambda; the peer side is still updated.
      if (current_group == mode.queue_group) return;
      // Leaving the old place first keeps the peer from being both a plain member and a group
      // member, or in two groups.
      subs.remove(peer);
    }
    if (!mode.queue_group) {
      std::unique_lock lock(subs.members_mu_);
      subs.members_.insert(peer);
    } else {
      std::unique_lock lock(subs.groups_mu_);
      auto& group = subs.queue_groups_[*mode.queue_group];
      if (!group) group = std::make_shared<QueueGroup>();
      group->add(peer);
    }
  });
  // This runs after the channel write has finished, so the two maps are not written in a nested
  // fashion.
  by_peer_.write(peer, [&](auto& map) {
    auto& slot = map[peer];
    if (!slot) slot = std::make_shared<PeerChannels>();
    std::unique_lock lock(slot->mu);
    slot->channels.insert(channel);
  });
}

void SubscriberRoster::remove(const ChannelId& channel, std::uint64_t peer) {
  if (auto subs = find_channel(channel)) subs->remove(peer);
  auto peer_channels = by_peer_.read(peer, [](const std::shared_ptr<PeerChannels>* p) {
    return p ? *p : std::shared_ptr<PeerChannels>();
  });
  if (peer_channels) {
    std::unique_lock lock(peer_channels->mu);
    peer_channels->channels.erase(channel);
  }
  drop_channel_if_empty(channel);
  by_peer_.write(peer, [&](auto& map) {
    auto it = map.find(peer);
    if (it == map.end()) return;
    std::shared_lock lock(it->second->mu);
    const bool empty = it->second->channels.empty();
    // The mutex lives in the object that the erase may destroy, so it has to be unlocked first.
    lock.unlock();
    if (empty) map.erase(it);
  });
}

std::vector<ChannelId> SubscriberRoster::remove_peer(std::uint64_t peer) {
  // The peer's entry is detached first and its channel list then drives the cleanup. An unknown
  // peer yields an empty result.
  auto removed = by_peer_.write(peer, [&](auto& map) {
    std::shared_ptr<PeerChannels> out;
    auto it = map.find(peer);
    if (it != map.end()) {
      out = std::move(it->second);
      map.erase(it);
    }
    return out;
  });
  if (!removed) return {};
  std::vector<ChannelId> channels;
  {
    std::shared_lock lock(removed->mu);
    channels.assign(removed->channels.begin(), removed->channels.end());
  }
  for (const ChannelId& channel : channels) {
    if (auto subs = find_channel(channel)) subs->remove(peer);
    drop_channel_if_empty(channel);
  }
  return channels;
}

bool SubscriberRoster::is_subscribed(std::uint64_t peer, const ChannelId& channel) const {
  // The peer side answers directly, without searching the channel's members and groups.
  return by_peer_.read(peer, [&](const std::shared_ptr<PeerChannels>* p) {
    if (!p) return false;
    std::shared_lock lock((*p)->mu);
    return (*p)->channels.contains(channel);
  });
}

std::size_t SubscriberRoster::channels_for_peer_count(std::uint64_t peer) const {
  return by_peer_.read(peer, [&](const std::shared_ptr<PeerChannels>* p) -> std::size_t {
    if (!p) return 0;
    std::shared_lock lock((*p)->mu);
    return (*p)->channels.size();
  });
}

std::vector<ChannelId> SubscriberRoster::channels_of(std::uint64_t peer) const {
  return by_peer_.read(peer, [&](const std::shared_ptr<PeerChannels>* p) {
    std::vector<ChannelId> out;
    if (!p) return out;
    std::shared_lock lock((*p)->mu);
    out.assign((*p)->channels.begin(), (*p)->channels.end());
    return out;
  });
}

std::vector<std::pair<ChannelId, SubscribeMode>> SubscriberRoster::memberships_of(std::uint64_t peer) const {
  std::vector<std::pair<ChannelId, SubscribeMode>> out;
  // Works on a copy of the channel list, so a channel dropped meanwhile, or one the peer has just
  // left, is left out of the result.
  for (const ChannelId& channel : channels_of(peer)) {
    const auto subs = find_channel(channel);
    if (!subs) continue;
    {
      std::shared_lock lock(subs->members_mu_);
      if (subs->members_.contains(peer)) {
        out.emplace_back(channel, SubscribeMode::plain());
        continue;
      }
    }
    std::shared_lock lock(subs->groups_mu_);
    for (const auto& [name, group] : subs->queue_groups_) {
      if (group->contains(peer)) {
        out.emplace_back(channel, SubscribeMode::group(name));
        break;
      }
    }
  }
  return out;
}

std::vector<std::uint64_t> SubscriberRoster::dispatch_recipients(const ChannelId& channel) const {
  std::vector<std::uint64_t> out;
  const auto subs = find_channel(channel);
  if (!subs) return out;
  out.reserve(4);
  {
    std::shared_lock lock(subs->members_mu_);
    // Members and groups are read under separate locks, so a peer changing mode in between can
    // turn up in both; the duplicate check below covers that.
    out.assign(subs->members_.begin(), subs->members_.end());
  }
  // Small results are scanned linearly; from 32 peers on a hash set answers "already in?".
  constexpr std::size_t kLinearLimit = 32;
  boost::unordered_flat_set<std::uint64_t> seen;
  bool use_set = false;
  auto contains = [&](std::uint64_t p) {
    return use_set ? seen.contains(p) : std::find(out.begin(), out.end(), p) != out.end();
  };
  auto append = [&](std::uint64_t p) {
    out.push_back(p);
    if (use_set) {
      seen.insert(p);
    } else if (out.size() >= kLinearLimit) {
      // On reaching the limit the set takes in everything gathered so far, and later peers are
      // added to both containers.
      seen.insert(out.begin(), out.end());
      use_set = true;
    }
  };
  if (out.size() >= kLinearLimit) {
    seen.insert(out.begin(), out.end());
    use_set = true;
  }
  std::shared_lock lock(subs->groups_mu_);
  for (const auto& [name, group] : subs->queue_groups_) {
    // The cursor advances even when the pick is dropped as a duplicate.
    if (auto pick = group->next(); pick && !contains(*pick)) append(*pick);
  }
  return out;
}

}  // namespace vyx::mesh::channel
