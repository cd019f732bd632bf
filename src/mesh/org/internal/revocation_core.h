// The shared core behind every OrgRevocationStore handle on one backing file, and the lease
// that lets a subscription be released while its callback may be running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "mesh/org/revocation.h"

namespace vyx::mesh::org {

struct SubscriptionLease {
  std::mutex mutex;
  std::condition_variable idle;  // signalled when in_flight returns to 0
  std::size_t in_flight = 0;
  bool closed = false;
};

// Lock order: publish_lock, then published (for writing); publication_lock, then published
// (shared) or the poison registry's mutex. subscribers is never held while a callback runs.
class StoreCore {
 public:
  using Subscriber = std::pair<std::uint64_t, std::shared_ptr<const FloorsRaisedCallback>>;

  StoreCore(std::filesystem::path backing_path, BackingId backing_id, FloorMap floors)
      : backing_path(std::move(backing_path)),
        backing_id(std::move(backing_id)),
        state(std::make_shared<const OrgRevocationState>(std::move(floors))) {}

  // Runs every subscriber with `raised`; nothing for an empty list.
  void notify(std::span<const RaisedFloor> raised) const;
  // Runs every subscriber with an empty list.
  void notify_authority_changed() const;
  // Removes this path's poison (and its core's identity) from the poison registry.
  void clear_poison();

  // Merges `reread` with the live floors (pointwise maximum), publishes the result, moves the
  // generation on and returns the floors that rose.
  std::vector<RaisedFloor> republish(const FloorMap& reread);

  const std::filesystem::path backing_path;
  const BackingId backing_id;

  mutable std::shared_mutex published;
  std::shared_ptr<const OrgRevocationState> state;  // guarded by published
  std::uint64_t generation = 0;                     // guarded by published
  std::atomic<bool> generation_exhausted{false};

  mutable std::shared_mutex subscribers_lock;
  std::vector<Subscriber> subscribers;  // registration order
  std::atomic<std::uint64_t> next_subscription_id{0};

  std::mutex publish_lock;
  std::mutex publication_lock;

 private:
  void run_subscribers(std::span<const RaisedFloor> raised) const;
};

}  // namespace vyx::mesh::org
