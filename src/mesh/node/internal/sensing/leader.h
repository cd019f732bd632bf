// The rendezvous leader's state: the interests consumers registered, the providers each was
// resolved to, and the relay whose table joins every consumer to the rows of its providers.
// Which providers serve an interest is decided from a candidate snapshot (the nodes that
// declare the capability, how far they are, what they assert) by selector and result mode.
// Used only under the leader slot's mutex; takes no lock itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/node/internal/sensing/delivery.h"
#include "mesh/node/internal/sensing/frames.h"

namespace vyx::mesh::fold {
class ProximityGraph;
}

namespace vyx::mesh::node::sensing {

struct LeaderLimits {
  std::size_t default_fanout = 1;
  std::size_t backups = 1;
  std::size_t max_fanout = 8;
  std::size_t max_all = 64;
  WireDuration max_lease{30, 0};
};

// The audience an interest's providers are matched under.
struct LeaderScope {
  enum class Kind : std::uint8_t { Fleet, Org };
  Kind kind = Kind::Fleet;
  std::array<std::uint8_t, 32> bytes{};  // the audience, or the organisation id
  friend bool operator==(const LeaderScope&, const LeaderScope&) = default;
  // The audience itself, or the organisation's canonical sensing commitment.
  std::array<std::uint8_t, 32> audience() const;
};

struct LeaderOrigin {
  std::uint8_t kind = 0;
  std::uint64_t consumer = 0;
  WireDuration interval;
  WireDuration lease;
};

struct LeaderInterest {
  LeaderOrigin origin;
  InterestSpec spec;
  LeaderScope scope;
  std::vector<std::uint64_t> providers;  // in resolution order
  std::vector<std::uint64_t> backups;
};

struct LeaderSeed {
  LeaderOrigin origin;
  InterestSpec spec;
  LeaderScope scope;
};

struct LeaderRegistration {
  CapabilityInterestKey key;
  std::vector<std::uint64_t> providers;
  std::vector<std::uint64_t> registered;
  std::vector<Delivery> deliveries;
  bool created = false;
};

struct LeaderRefusal {
  enum class Kind : std::uint8_t {
    AllExceedsLimit = 0,  // a: candidates found, b: max_all
    NoProviderRegistered = 1,
    FanOutExceedsLimit = 2,  // a: count asked, b: max_fanout
    ScopeConflict = 3,
    NotConsumerRegistration = 5,
    ConsumerMismatch = 6,  // a: claimed consumer, b: sender
    BadConstraints = 7,    // frame_error
    InterestDigestMismatch = 8,
    AudienceMismatch = 9,  // a: which check (0, 1, 2)
  };
  Kind kind;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::optional<SensingFrameError> frame_error;
  friend bool operator==(const LeaderRefusal&, const LeaderRefusal&) = default;
};

struct TagAssertion {
  std::string key;
  std::string value;
  std::array<std::uint8_t, 32> asserted_by{};
  friend bool operator==(const TagAssertion&, const TagAssertion&) = default;
};

struct CandidateProvider {
  std::vector<TagAssertion> tags;
  std::vector<std::array<std::uint8_t, 32>> entities;
  std::chrono::nanoseconds route_estimate{};
  std::uint64_t node = 0;
  std::uint64_t generation = 0;
  bool qualified = false;
  bool reachable = false;
};

// Whether one tag of the list is the capability itself, or a software tag
// "tool.<segment>.tool_id" whose value is the capability.
bool declares_capability(const std::vector<std::string>& tags, const std::string& capability);
TagAssertion tag_assertion(const std::string& tag, const std::array<std::uint8_t, 32>& identity);
// 0 for the graph's own node; the direct edges' latency; else 50 ms per hop of the shortest
// path; 1 s without a path.
std::chrono::nanoseconds proximity_route_estimate(const fold::ProximityGraph& graph, std::uint64_t node);

struct Resolution {
  std::vector<std::uint64_t> chosen;
  std::vector<std::uint64_t> backups;
};
// The qualified, reachable candidates the selector matches, nearest first (ties in snapshot
// order), as many as the mode wants; `Node` names its one provider without any check.
std::expected<Resolution, LeaderRefusal> resolve_candidates(const ProviderSelector& selector, const ResultMode& mode,
                                                            const std::vector<CandidateProvider>& candidates,
                                                            const std::array<std::uint8_t, 32>& audience,
                                                            const LeaderLimits& limits);

class SensingLeader {
 public:
  SensingLeader(LeaderLimits limits, std::uint32_t relay_miss_factor,
                std::uint64_t row_limit = InterestTable::kDefaultRowLimit)
      : limits_(limits), relay_(relay_miss_factor, row_limit) {}

  // A consumer's registration frame from `sender`, in the order of its checks: the frame's
  // kind, its consumer, its spec, then its audience against the effective audience and the
  // node's root. Raises the counters the checks name.
  std::expected<LeaderRegistration, LeaderRefusal> register_from_frame(
      const SensingInterestFrame& frame, std::uint64_t sender, const std::array<std::uint8_t, 32>& effective_audience,
      const std::array<std::uint8_t, 32>& owner_root, SensingCounters& counters,
      const std::vector<CandidateProvider>& candidates, MonoTime now);
  // Joins the consumer to the interest's providers, resolving them when the interest is new.
  std::expected<LeaderRegistration, LeaderRefusal> register_capability_interest(
      const InterestSpec& spec, std::uint64_t consumer, WireDuration interval, WireDuration lease,
      const std::vector<CandidateProvider>& candidates, const std::array<std::uint8_t, 32>& audience, MonoTime now);
  std::optional<LeaderSeed> interest_seed(const CapabilityInterestKey& key) const;
  // Removes the interest when none of its providers' rows has a live branch.
  void drop_if_unserved(const CapabilityInterestKey& key, MonoTime now);
  // What the relay's rows reported: an Update moves the key's cell, a Release drops the key's
  // relay state and, once none of its providers is served, the interest.
  void apply_row_actions(const RowActions& actions, MonoTime now);

  const LeaderLimits& limits() const noexcept { return limits_; }
  SensingRelay& relay() noexcept { return relay_; }
  std::map<CapabilityInterestKey, LeaderInterest>& interests() noexcept { return interests_; }
  const std::map<CapabilityInterestKey, LeaderInterest>& interests() const noexcept { return interests_; }

 private:
  LeaderLimits limits_;
  std::map<CapabilityInterestKey, LeaderInterest> interests_;
  SensingRelay relay_;
};

}  // namespace vyx::mesh::node::sensing
