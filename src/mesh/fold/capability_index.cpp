/*
 * Maintains lookup tables from tags, derived tags, region and node state to entry keys, and
 * resolves filters against them. on_insert and on_remove both derive their terms from the payload,
 * so a removal must see the payload that was inserted. resolve_candidate_keys starts from a small
 * set where it can and intersects it with the remaining conditions. Its result may point into the
 * index, so callers such as composite_query use it inside the same indexed read.
 */
#include "mesh/fold/capability_index.h"

#include <algorithm>
#include <limits>

#include "mesh/capability/tag.h"
#include "mesh/fold/capacity.h"

namespace vyx::mesh::fold {

namespace {

// key is prefix + a segment without '.' + "." + field.
bool indexed_key(std::string_view key, std::string_view prefix, std::string_view field) {
  if (!key.starts_with(prefix)) return false;
  const std::string_view rest = key.substr(prefix.size());
  // Splitting at the first dot allows just one segment: "model.0.id" matches "model." and "id",
  // but "model.0.x.id" leaves "x.id" and fails.
  const auto dot = rest.find('.');
  return dot != std::string_view::npos && rest.substr(dot + 1) == field;
}

// The map's key is built only for a value not yet present. Repeated tags in one payload are
// harmless, as the keys form a set.
template <class Map, class V>
void add_key(Map& map, const V& value, const CapabilityKey& key) {
  auto it = map.find(value);
  if (it == map.end()) it = map.try_emplace(typename Map::key_type(value)).first;
  it->second.insert(key);
}

// Empty sets are erased so that values no longer in use do not pile up. A missing value is
// accepted, which a tag listed twice relies on: its first drop may already have erased the set.
template <class Map, class V>
void drop_key(Map& map, const V& value, const CapabilityKey& key) {
  auto it = map.find(value);
  if (it == map.end()) return;
  it->second.erase(key);
  if (it->second.empty()) map.erase(it);
}

template <class Map, class V>
const CapabilityKeySet* set_of(const Map& map, const V& value) {
  auto it = map.find(value);
  return it == map.end() ? nullptr : &it->second;
}

// A null set means that no entry has the value, so the intersection is empty rather than
// unrestricted.
void keep_only(CapabilityKeySet& base, const CapabilityKeySet* other) {
  if (!other) {
    base.clear();
    return;
  }
  boost::unordered::erase_if(base, [&](const CapabilityKey& k) { return !other->contains(k); });
}

}  // namespace

// The result depends on tags and hardware alone, which lets on_remove compute the same list again.
// A Software tag with key "model.0.id" and value "m1" gives "model:m1".
std::vector<std::string> derive_synthetic_index_tags(const CapabilityMembership& payload) {
  std::vector<std::string> out;
  for (const std::string& text : payload.tags) {
    auto tag = capability::Tag::parse(text);
    if (!tag || !tag->is_key_value() || tag->axis() != capability::TaxonomyAxis::Software) continue;
    const std::string_view key = tag->key();
    if (indexed_key(key, "model.", "id")) {
      out.push_back("model:" + std::string(tag->value()));
    } else if (indexed_key(key, "tool.", "tool_id")) {
      out.push_back("tool:" + std::string(tag->value()));
    }
  }
  if (payload.hardware) {
    const HardwareSummary& hw = *payload.hardware;
    if (hw.gpu_vendor || hw.gpu_count != 0) out.emplace_back("gpu:present");
    if (hw.gpu_vendor) out.push_back("gpu:vendor:" + *hw.gpu_vendor);
  }
  return out;
}

std::uint32_t InternedTexts::acquire(std::string_view text) {
  auto it = ids_.find(text);
  if (it != ids_.end()) {
    // Ids start at 1 and index slots_ at id - 1, which leaves 0 free to mean no region in the
    // facts.
    ++slots_[it->second - 1].holders;
    return it->second;
  }
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
    slots_[id - 1] = Slot{std::string(text), 1};
  } else {
    slots_.push_back(Slot{std::string(text), 1});
    // Taken after the push, so the first text gets id 1.
    id = static_cast<std::uint32_t>(slots_.size());
  }
  ids_.emplace(std::string(text), id);
  return id;
}

// Each acquire needs exactly one release. When the last holder goes, the id may be given to
// another text, so it must not be kept beyond that. Passing 0 would index before the first slot.
void InternedTexts::release(std::uint32_t id) {
  Slot& slot = slots_[id - 1];
  if (--slot.holders != 0) return;
  ids_.erase(slot.text);
  slot.text.clear();
  free_.push_back(id);
}

// Takes no hold; nullopt means that no holder uses the text now.
std::optional<std::uint32_t> InternedTexts::find(std::string_view text) const {
  auto it = ids_.find(text);
  return it == ids_.end() ? std::nullopt : std::optional(it->second);
}

// The axis character comes first so that the same key under two axes stays two texts.
std::string numeric_axis_text(TaxonomyAxis axis, std::string_view key) {
  std::string out(1, static_cast<char>(axis));
  out += key;
  return out;
}

void CapabilityIndexInner::on_insert(const CapabilityKey& key, const CapabilityEntry& entry) {
  const CapabilityMembership& p = entry.payload;
  for (const std::string& t : p.tags) add_key(by_tag, t, key);
  for (const std::string& s : derive_synthetic_index_tags(p)) add_key(by_synthetic_tag, s, key);
  if (p.region) add_key(by_region, *p.region, key);
  add_key(by_node_state, p.node_state, key);

  // Old facts must go first: emplace keeps an existing record, so the ids acquired below would
  // never be released.
  forget_facts(key);
  CapabilityEntryFacts f;
  f.node_state = p.node_state;
  if (p.region) f.region = regions.acquire(*p.region);
  for (const std::string& t : p.tags) {
    const auto v = axis_view(t);
    const auto n = v && v->value ? parse_unsigned_tag_value(*v->value) : std::nullopt;
    if (!n) continue;
    const std::string text = numeric_axis_text(v->axis, v->key);
    // Values under one axis and key are summed: 8 and 16 give 24. The text is acquired only for
    // the first of them, matching the single release in forget_facts.
    auto held = std::find_if(f.numeric.begin(), f.numeric.end(), [&](const auto& e) {
      return numeric_keys.text(e.first) == text;
    });
    if (held == f.numeric.end()) {
      f.numeric.emplace_back(numeric_keys.acquire(text), *n);
    } else {
      // The room left is checked before adding, so a sum too large stops at the maximum instead of
      // wrapping to a small number.
      held->second = held->second > std::numeric_limits<std::uint64_t>::max() - *n
                         ? std::numeric_limits<std::uint64_t>::max()
                         : held->second + *n;
    }
  }
  facts.emplace(key, std::move(f));
}

void CapabilityIndexInner::on_remove(const CapabilityKey& key, const CapabilityEntry& entry) {
  const CapabilityMembership& p = entry.payload;
  for (const std::string& t : p.tags) drop_key(by_tag, t, key);
  for (const std::string& s : derive_synthetic_index_tags(p)) drop_key(by_synthetic_tag, s, key);
  if (p.region) drop_key(by_region, *p.region, key);
  drop_key(by_node_state, p.node_state, key);

  forget_facts(key);
}

// Does nothing for an unknown key, so on_insert can call it for new and replaced entries alike.
// The ids are released before the record holding them is erased.
void CapabilityIndexInner::forget_facts(const CapabilityKey& key) {
  auto it = facts.find(key);
  if (it == facts.end()) return;
  if (it->second.region != 0) regions.release(it->second.region);
  for (const auto& [id, sum] : it->second.numeric) numeric_keys.release(id);
  facts.erase(it);
}

// These are the payload fields that on_insert reads. A newly indexed field must be compared here
// too, or a change to it would count as equivalent.
bool CapabilityIndexInner::index_payload_equivalent(const CapabilityEntry& old_entry,
                                                    const CapabilityEntry& new_entry) const {
  const CapabilityMembership& a = old_entry.payload;
  const CapabilityMembership& b = new_entry.payload;
  return a.node_state == b.node_state && a.region == b.region && a.tags == b.tags &&
         a.hardware == b.hardware;
}

MergeDecision CapabilityFold::merge(const CapabilityEntry* current,
                                    const SignedAnnouncement<Payload>& in, const ApplyTime&) noexcept {
  if (!current) return MergeDecision::Insert;
  // Only a strictly newer generation replaces: with 5 stored, a repeated 5 is rejected and 6 is
  // taken.
  return current->generation < in.header.generation ? MergeDecision::Replace
                                                    : MergeDecision::Reject;
}

CapabilityKeySet resolve_keys_all_tags(const CapabilityIndexInner& index,
                                       const std::vector<std::string>& tags) {
  CapabilityKeySet out;
  if (tags.empty()) {
    // on_insert files every entry under its node state, so the union over the states is the full
    // key set.
    for (const auto& [state, keys] : index.by_node_state) out.insert(keys.begin(), keys.end());
    return out;
  }
  if (index.by_tag.empty()) return out;
  std::vector<std::pair<std::size_t, const CapabilityKeySet*>> order;
  order.reserve(tags.size());
  for (const std::string& t : tags) {
    const CapabilityKeySet* s = set_of(index.by_tag, t);
    order.emplace_back(s ? s->size() : 0, s);
  }
  // Starting from the smallest set keeps the copy and the later scans short: sizes 500, 3 and 40
  // begin with 3 keys. A tag without a set sorts to the front as size 0 and ends the search at
  // once.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!order.front().second) return out;
  out = *order.front().second;
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (!order[i].second) return {};
    if (out.empty()) break;
    keep_only(out, order[i].second);
  }
  return out;
}

std::vector<CapabilityKeySet> build_group_unions(
    const CapabilityIndexInner& index, const std::vector<std::vector<std::string>>& groups) {
  std::vector<CapabilityKeySet> out;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    CapabilityKeySet u;
    for (const std::string& t : group) {
      if (const CapabilityKeySet* s = set_of(index.by_synthetic_tag, t)) u.insert(s->begin(), s->end());
    }
    // A group whose tags are all unknown still adds an empty union, which later empties the
    // result. Only a group without tags is skipped as no condition.
    out.push_back(std::move(u));
  }
  return out;
}

CandidateKeys resolve_candidate_keys(const CapabilityEntries& entries,
                                     const CapabilityIndexInner& index,
                                     const CapabilityIndexFilter& f) {
  // Static because a borrowed result refers to it after the call returns.
  static const CapabilityKeySet kEmpty;
  auto borrow = [](const CapabilityKeySet* s) { return CandidateKeys::borrowed(s ? s : &kEmpty); };

  const bool no_groups = std::all_of(f.tag_groups.begin(), f.tag_groups.end(),
                                     [](const auto& g) { return g.empty(); });
  // A single region, state or tag is answered by the index's own set without a copy.
  if (f.tag_groups.empty() && !f.membership_id && f.any_tags.empty()) {
    if (f.require_tags.empty() && f.region && !f.node_state) return borrow(set_of(index.by_region, *f.region));
    if (f.require_tags.empty() && f.node_state && !f.region) {
      return borrow(set_of(index.by_node_state, *f.node_state));
    }
    if (f.require_tags.size() == 1 && !f.region && !f.node_state) {
      return borrow(set_of(index.by_tag, f.require_tags.front()));
    }
  }

  CapabilityKeySet base;
  std::vector<CapabilityKeySet> unions;
  bool have_base = false;
  if (!f.require_tags.empty()) {
    base = resolve_keys_all_tags(index, f.require_tags);
    // With no key left from the required tags, the unions cannot change the result and are not
    // built.
    if (!base.empty() && !no_groups) unions = build_group_unions(index, f.tag_groups);
    have_base = true;
  } else if (!no_groups) {
    // The smallest union becomes the base and leaves the list, as intersecting with itself is
    // pointless. For sizes 40, 5 and 90, the 5 is taken, 90 moves into its place and 40 and 90
    // remain.
    unions = build_group_unions(index, f.tag_groups);
    std::size_t best = 0;
    for (std::size_t i = 1; i < unions.size(); ++i) {
      if (unions[i].size() < unions[best].size()) best = i;
    }
    base = std::move(unions[best]);
    // The check avoids moving the last union onto itself.
    if (best != unions.size() - 1) unions[best] = std::move(unions.back());
    unions.pop_back();
    have_base = true;
  }
  if (!have_base) {
    if (f.node_state) {
      if (const auto* s = set_of(index.by_node_state, *f.node_state)) base = *s;
    } else if (f.region) {
      if (const auto* s = set_of(index.by_region, *f.region)) base = *s;
    } else {
      // The full scan is the last resort, for example when only any_tags or a membership id is
      // given.
      for (const auto& [key, entry] : entries) {
        if (!f.membership_id || key.membership_id == *f.membership_id) base.insert(key);
      }
    }
  }
  if (f.membership_id) {
    boost::unordered::erase_if(base, [&](const CapabilityKey& k) { return k.membership_id != *f.membership_id; });
  }
  if (f.node_state) keep_only(base, set_of(index.by_node_state, *f.node_state));
  if (f.region) keep_only(base, set_of(index.by_region, *f.region));
  if (!f.any_tags.empty()) {
    // One match suffices here. These are looked up among announced tags, unlike tag_groups, which
    // use derived ones.
    CapabilityKeySet any;
    for (const std::string& t : f.any_tags) {
      if (const auto* s = set_of(index.by_tag, t)) any.insert(s->begin(), s->end());
    }
    keep_only(base, &any);
  }
  for (const CapabilityKeySet& u : unions) {
    if (base.empty()) break;
    keep_only(base, &u);
  }
  return CandidateKeys::owned(std::move(base));
}

std::vector<std::pair<CapabilityKey, CapabilityMembership>> composite_query(
    const CapabilityFoldHandle& fold, const CapabilityIndexFilter& filter) {
  return fold.read_indexed([&](const auto& state, const auto& index) {
    std::vector<std::pair<CapabilityKey, CapabilityMembership>> out;
    const CandidateKeys c = resolve_candidate_keys(state.entries, index, filter);
    for (const CapabilityKey& key : c.keys()) {
      // A limit of 0 means no limit. Keys come in set order, so which entries a limit keeps is not
      // defined.
      if (filter.limit != 0 && out.size() >= filter.limit) break;
      auto it = state.entries.find(key);
      if (it != state.entries.end()) out.emplace_back(key, it->second.payload);
    }
    return out;
  });
}

std::optional<capability::ReflexAddress> reflex_addr_for(const CapabilityFoldHandle& fold,
                                                         std::uint64_t node) {
  return fold.read([&](const auto& state) -> std::optional<capability::ReflexAddress> {
    auto pit = state.by_publisher.find(node);
    if (pit == state.by_publisher.end()) return std::nullopt;
    // The first entry with an address wins. An unknown node and one without an address both give
    // nullopt.
    for (const CapabilityKey& key : pit->second) {
      auto it = state.entries.find(key);
      if (it != state.entries.end() && it->second.payload.reflex_addr) return it->second.payload.reflex_addr;
    }
    return std::nullopt;
  });
}

}  // namespace vyx::mesh::fold
