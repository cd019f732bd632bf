// What a node knows about org-scoped providers, and what org routing must recompute because of
// it: the dirty capability marks that the scoped discovery state collects and the routing
// supervisor drains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

#include "mesh/org/ids.h"

namespace vyx::mesh::org {

// The capabilities whose visible providers changed since the last drain: nothing, a bounded
// set, or everything. A set that would grow past kMaxIds degrades to All instead.
class DirtyCapabilities {
 public:
  enum class Kind : std::uint8_t { Clean, Some, All };
  static constexpr std::size_t kMaxIds = 256;
  using IdSet = std::set<CapabilityAuthorityId>;

  DirtyCapabilities() = default;
  static DirtyCapabilities clean() { return {}; }
  static DirtyCapabilities all() { return DirtyCapabilities(Kind::All, {}); }
  // A set of ids as one mark would leave a clean value: All above kMaxIds, Clean when empty.
  static DirtyCapabilities some(const IdSet& ids) {
    DirtyCapabilities d;
    d.mark(ids);
    return d;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_clean() const noexcept { return kind_ == Kind::Clean; }
  bool is_all() const noexcept { return kind_ == Kind::All; }
  // The marked ids; empty unless kind() is Some.
  const IdSet& ids() const noexcept { return ids_; }

  // Adds `ids` to the mark. An empty set changes nothing; All stays All.
  void mark(const IdSet& ids);
  // Everything must be recomputed; any pending set is dropped.
  void mark_all() noexcept {
    kind_ = Kind::All;
    ids_.clear();
  }
  // Hands the mark over and leaves Clean behind.
  DirtyCapabilities take() noexcept { return std::exchange(*this, DirtyCapabilities{}); }

  friend bool operator==(const DirtyCapabilities&, const DirtyCapabilities&) = default;

 private:
  DirtyCapabilities(Kind kind, IdSet ids) : kind_(kind), ids_(std::move(ids)) {}

  Kind kind_ = Kind::Clean;
  IdSet ids_;  // non-empty exactly when kind_ is Some
};

}  // namespace vyx::mesh::org
