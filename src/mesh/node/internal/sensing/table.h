// The interest table: per provider and interest, which downstream branches want beats and at
// which interval; from them the one interval this node asks of its own upstream, and whether
// that request must change, be withdrawn or stay. It also keeps a provider's refusal floor and
// how many rows one downstream may hold. A plain data structure: it sends nothing and does not
// lock; the node calls it under one mutex and acts on what it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "mesh/node/internal/sensing/identity.h"

namespace vyx::mesh::node::sensing {

using MonoTime = std::chrono::steady_clock::time_point;

// `at` + `d`, the clock's last instant when that cannot be represented.
MonoTime saturating_add(MonoTime at, const WireDuration& d) noexcept;

// A beat stream's continuity as its observation cell last reported it.
enum class Continuity : std::uint8_t { Unconfirmed = 0, Continuous = 1, Broken = 2 };

// The holder of a branch.
struct DownstreamId {
  struct Local {
    friend auto operator<=>(const Local&, const Local&) = default;
  };
  struct LocalAlternate {
    friend auto operator<=>(const LocalAlternate&, const LocalAlternate&) = default;
  };
  struct Leader {
    friend auto operator<=>(const Leader&, const Leader&) = default;
  };
  struct Peer {
    std::uint64_t node = 0;
    friend auto operator<=>(const Peer&, const Peer&) = default;
  };
  std::variant<Local, LocalAlternate, Leader, Peer> v;

  static DownstreamId local() { return {Local{}}; }
  static DownstreamId local_alternate() { return {LocalAlternate{}}; }
  static DownstreamId leader() { return {Leader{}}; }
  static DownstreamId peer(std::uint64_t node) { return {Peer{node}}; }
  bool is_local() const noexcept { return v.index() <= 1; }
  friend auto operator<=>(const DownstreamId&, const DownstreamId&) = default;
};

struct DownstreamEntry {
  std::array<std::uint8_t, 32> scope{};  // recorded for the caller, never read here
  WireDuration interval;
  WireDuration lease;
  MonoTime expires_at;  // live strictly before it
};

struct InterestEntry {
  std::optional<WireDuration> floor;
  std::optional<WireDuration> upstream;  // the aggregate last acted upon
  std::map<DownstreamId, DownstreamEntry> downstreams;
  Continuity continuity = Continuity::Unconfirmed;
};

struct RowAction {
  enum class Kind : std::uint8_t { Update, Unchanged, Release };
  Kind kind = Kind::Unchanged;
  WireDuration interval;  // Update only

  static RowAction update(WireDuration d) { return {Kind::Update, d}; }
  static RowAction unchanged() { return {}; }
  static RowAction release() { return {Kind::Release, {}}; }
  friend bool operator==(const RowAction& a, const RowAction& b) {
    return a.kind == b.kind && (a.kind != Kind::Update || a.interval == b.interval);
  }
};

struct RegisterResult {
  enum class Kind : std::uint8_t { Registered, BelowFloor, TooManyRows };
  Kind kind = Kind::Registered;
  RowAction action;    // Registered
  WireDuration floor;  // BelowFloor
  friend bool operator==(const RegisterResult&, const RegisterResult&) = default;
};

using RowActions = std::vector<std::pair<ProviderInterestKey, RowAction>>;

class InterestTable {
 public:
  static constexpr std::uint64_t kDefaultRowLimit = 512;
  explicit InterestTable(std::uint64_t row_limit = kDefaultRowLimit) : row_limit_(row_limit) {}

  // A branch of `downstream`, new or refreshed. Below the row's floor, and a new row for a
  // downstream at its limit, are refused and change nothing; a refresh is never limited.
  RegisterResult register_branch(const ProviderInterestKey& key, const DownstreamId& downstream, WireDuration interval,
                                 WireDuration lease, const std::array<std::uint8_t, 32>& scope, MonoTime now);

  // The shortest interval of the row's live branches.
  std::optional<WireDuration> aggregate(const ProviderInterestKey& key, MonoTime now) const;
  RowAction peek_action_for(const ProviderInterestKey& key, MonoTime now) const;
  // The same, then the aggregate becomes the row's upstream.
  RowAction action_for(const ProviderInterestKey& key, MonoTime now);
  std::vector<DownstreamId> downstreams(const ProviderInterestKey& key, MonoTime now) const;
  std::optional<DownstreamEntry> downstream_entry(const ProviderInterestKey& key, const DownstreamId& downstream) const;
  // The shortest interval of the row's live local branches (both kinds).
  std::optional<WireDuration> local_consumer_interval(const ProviderInterestKey& key, MonoTime now) const;

  // The branch of `downstream` in every row of the interest (of that provider when given).
  // The lists below hold the rows whose action is not Unchanged, in no particular order.
  RowActions deregister(const Digest256& interest, std::optional<std::uint64_t> provider,
                        const DownstreamId& downstream, MonoTime now);
  // Every Peer(peer) branch.
  RowActions remove_downstream(std::uint64_t peer, MonoTime now);
  // Every branch expired at `now`; every row's action is computed.
  RowActions expire(MonoTime now);
  // The row, whatever its branches; their holders. No action is computed.
  std::vector<DownstreamId> remove_branch(const ProviderInterestKey& key);
  // The provider refused intervals below `floor`: the row keeps the floor and loses the
  // branches that want less; the action is peeked (the upstream stays).
  std::pair<std::vector<DownstreamId>, RowAction> on_refusal(const ProviderInterestKey& key, WireDuration floor,
                                                            MonoTime now);
  void invalidate_provider_floors(std::uint64_t provider);

  const InterestEntry* row(const ProviderInterestKey& key) const;
  InterestEntry* row(const ProviderInterestKey& key);
  std::size_t size() const noexcept { return rows_.size(); }
  std::uint64_t rows_of(const DownstreamId& downstream) const;

 private:
  void lower(const DownstreamId& d);
  // Removes the branches `pick` chooses from the row at `it`, then its action; the row goes
  // when empty. Reported unless Unchanged.
  template <class Pick>
  void remove_from(std::map<ProviderInterestKey, InterestEntry>::iterator it, Pick pick, MonoTime now, RowActions& out);

  std::map<ProviderInterestKey, InterestEntry> rows_;
  std::map<DownstreamId, std::uint64_t> downstream_rows_;
  std::uint64_t row_limit_;
};

}  // namespace vyx::mesh::node::sensing
