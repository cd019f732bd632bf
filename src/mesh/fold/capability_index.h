#pragma once

// The capability fold (kind 1) and its index. Every entry's key is the pair (membership id,
// publisher node id); the index maps announced tags, synthetic tags, regions and node states
// to the keys that carry them. Invariants after every hook: a key is in the set of value v of a
// map exactly when its live entry yields v there; no map holds an empty set; every live key is
// in exactly one by_node_state set, so their union is the set of all keys.

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/fold/fold.h"
#include "mesh/fold/hash.h"
#include "mesh/fold/wire.h"

namespace vyx::mesh::fold {

struct CapabilityKey {
  std::uint64_t membership_id = 0;
  std::uint64_t node_id = 0;
  friend bool operator==(const CapabilityKey&, const CapabilityKey&) = default;
};

// Unkeyed: fold keys are formed by the node, not chosen as text by peers.
struct FxU64Hasher {
  std::size_t operator()(const CapabilityKey& k) const noexcept {
    return fx_hash_words(k.membership_id, k.node_id);
  }
};

using CapabilityKeySet = boost::unordered_flat_set<CapabilityKey, FxU64Hasher>;
using CapabilityEntry = FoldEntry<CapabilityMembership>;
using CapabilityEntries = boost::unordered_flat_map<CapabilityKey, CapabilityEntry, FxU64Hasher>;

// "model:<id>" and "tool:<id>" for software.model.<i>.id=<id> and software.tool.<i>.tool_id=<id>
// (either separator), then "gpu:present" and "gpu:vendor:<name>" from the hardware summary.
// Recomputed by both hooks rather than stored.
std::vector<std::string> derive_synthetic_index_tags(const CapabilityMembership& payload);

// Texts numbered while some entry holds them (ids from 1): the regions and numeric axis keys of
// the entry facts below. A text whose last holder went gives its id back for reuse.
class InternedTexts {
 public:
  std::uint32_t acquire(std::string_view text);
  void release(std::uint32_t id);
  std::optional<std::uint32_t> find(std::string_view text) const;
  const std::string& text(std::uint32_t id) const { return slots_[id - 1].text; }
  // Every id handed out so far is at most this.
  std::size_t max_id() const noexcept { return slots_.size(); }

 private:
  struct Slot {
    std::string text;
    std::size_t holders = 0;
  };
  boost::unordered_flat_map<std::string, std::uint32_t, SeededHash, std::equal_to<>> ids_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

// What the capacity walks read of an entry, taken from it as it is folded so that a walk parses
// no tag: its state, its region, and for each numeric axis key its tags carry (axis, key, an
// unsigned value) the saturating sum of those values, in the order the keys first appear.
struct CapabilityEntryFacts {
  NodeState node_state = NodeState::Idle;
  std::uint32_t region = 0;  // InternedTexts id; 0 for none
  std::vector<std::pair<std::uint32_t, std::uint64_t>> numeric;
};

// The interned text of a numeric axis key.
std::string numeric_axis_text(capability::TaxonomyAxis axis, std::string_view key);

struct CapabilityIndexInner {
  using TextMap = boost::unordered_flat_map<std::string, CapabilityKeySet, SeededHash, std::equal_to<>>;
  TextMap by_tag;
  TextMap by_synthetic_tag;
  TextMap by_region;
  boost::unordered_flat_map<NodeState, CapabilityKeySet> by_node_state;
  // One record per live key.
  boost::unordered_flat_map<CapabilityKey, CapabilityEntryFacts, FxU64Hasher> facts;
  InternedTexts regions;
  InternedTexts numeric_keys;

  void on_insert(const CapabilityKey& key, const CapabilityEntry& entry);
  void on_remove(const CapabilityKey& key, const CapabilityEntry& entry);
  // True when replacing `old_entry` by `new_entry` leaves all the maps as they are: same node
  // state, region, tags in the same order and hardware summary.
  bool index_payload_equivalent(const CapabilityEntry& old_entry,
                                const CapabilityEntry& new_entry) const;

 private:
  void forget_facts(const CapabilityKey& key);
};

struct CapabilityFold {
  static constexpr std::uint16_t kKindId = kCapabilityKind;
  static constexpr std::string_view kLabel = "fold:cap:";
  static constexpr std::chrono::seconds kDefaultTtl{60};
  using Payload = CapabilityMembership;
  using Key = CapabilityKey;
  using KeyHash = FxU64Hasher;
  using Index = CapabilityIndexInner;

  static Key key_of(const SignedAnnouncement<Payload>& a) noexcept {
    return {a.payload.membership_id, a.header.node_id};
  }
  // Insert when new, replace by a strictly higher generation, otherwise reject.
  static MergeDecision merge(const CapabilityEntry* current, const SignedAnnouncement<Payload>& in,
                             const ApplyTime& at) noexcept;
};

// ---- queries over the index ----

// A composite condition over the index; absent or empty fields ask for nothing.
struct CapabilityIndexFilter {
  std::optional<std::uint64_t> membership_id;
  std::vector<std::string> require_tags;  // all of them among the entry's tags
  std::vector<std::string> any_tags;      // at least one among the entry's tags
  // For every non-empty group, one of its texts among the entry's synthetic tags.
  std::vector<std::vector<std::string>> tag_groups;
  std::optional<std::string> region;
  std::optional<NodeState> node_state;
  std::size_t limit = 0;  // composite_query keeps at most this many; 0 keeps every one
};

// The keys that meet a filter: a set of the index itself (valid while the caller holds the
// index read lock) or one the resolution built.
class CandidateKeys {
 public:
  static CandidateKeys borrowed(const CapabilityKeySet* set) {
    CandidateKeys c;
    c.borrowed_ = set;
    return c;
  }
  static CandidateKeys owned(CapabilityKeySet set) {
    CandidateKeys c;
    c.owned_ = std::move(set);
    return c;
  }
  const CapabilityKeySet& keys() const noexcept { return borrowed_ ? *borrowed_ : owned_; }

 private:
  const CapabilityKeySet* borrowed_ = nullptr;
  CapabilityKeySet owned_;
};

// The caller holds the fold's state and index read locks for the call and while it uses a
// borrowed result. Starts from the cheapest set and only removes keys after that.
CandidateKeys resolve_candidate_keys(const CapabilityEntries& entries,
                                     const CapabilityIndexInner& index,
                                     const CapabilityIndexFilter& filter);
CapabilityKeySet resolve_keys_all_tags(const CapabilityIndexInner& index,
                                       const std::vector<std::string>& tags);
std::vector<CapabilityKeySet> build_group_unions(const CapabilityIndexInner& index,
                                                 const std::vector<std::vector<std::string>>& groups);

// The candidates of a filter with deep copies of their memberships, so that the caller can
// use them after the fold's locks are released. Advances no counter.
std::vector<std::pair<CapabilityKey, CapabilityMembership>> composite_query(
    const CapabilityFoldHandle& fold, const CapabilityIndexFilter& filter);

// The reflexive address one of the node's entries announces, if any.
std::optional<capability::ReflexAddress> reflex_addr_for(const CapabilityFoldHandle& fold,
                                                         std::uint64_t node);

}  // namespace vyx::mesh::fold
