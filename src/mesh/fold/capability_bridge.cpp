/*
 * Carries capability announcements into the fold and answers questions from what the fold holds.
 * On the way in, ingest_announcement checks the owner certificate, builds the entry, applies it,
 * then compares the projected ownership with a fresh revocation snapshot. Per-node queries go from
 * by_publisher to entries and skip a key that has no entry. find_nodes_matching instead starts
 * from the index and tests on each payload what the index cannot answer. CapabilitySetCache keeps
 * synthesized sets, each valid only for the change counter it was built under.
 */
#include "mesh/fold/capability_bridge.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/endian.h"
#include "core/hex.h"
#include "mesh/capability/views.h"

namespace vyx::mesh::fold::capability_bridge {

namespace {

constexpr std::string_view kRegionPrefix = "scope:region:";

// Without memory and without a primary GPU there is no summary, even if additional GPUs are
// listed. Zero memory is left unset; find_nodes_matching reads unset as 0.
std::optional<HardwareSummary> summarize(const capability::HardwareCapabilities& hw) {
  if (hw.memory_gb == 0 && !hw.gpu) return std::nullopt;
  HardwareSummary s;
  const std::size_t gpus = hw.additional_gpus.size() + (hw.gpu ? 1 : 0);
  // Clamped before narrowing: 256 GPUs would otherwise become 0 and skip the VRAM sum below.
  s.gpu_count = static_cast<std::uint8_t>(std::min<std::size_t>(gpus, 255));
  if (hw.gpu) s.gpu_vendor = std::string(capability::to_text(hw.gpu->vendor));
  if (hw.memory_gb != 0) s.memory_gb = hw.memory_gb;
  if (s.gpu_count > 0) {
    // Summed in 64 bits so that the 32-bit clamp sees the true total. The primary GPU may be
    // absent here while additional ones exist.
    std::uint64_t total = hw.gpu ? hw.gpu->vram_gb : 0;
    for (const auto& g : hw.additional_gpus) total += g.vram_gb;
    s.total_vram_gb = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  }
  return s;
}

}  // namespace

std::optional<OwnerProjection> verify_announced_owner_cert(
    const capability::CapabilityAnnouncement& ann, bool signature_verified,
    const RevocationSnapshot* revocation, std::uint64_t now_secs) {
  // A certificate inside an announcement whose own signature failed does not show that the member
  // sent it.
  if (!ann.owner_cert || !signature_verified) return std::nullopt;
  const auto cert = OrgMembershipCert::from_bytes(*ann.owner_cert);
  if (!cert || cert->member != ann.entity_id) return std::nullopt;
  // retract_floored_ownership finds entries through node_id_of(member), so ownership projected
  // under any other node id could not be retracted later.
  if (ann.node_id != identity::node_id_of(ann.entity_id)) return std::nullopt;
  // Window limits, organisation key and strict signature, then the clock (no skew).
  if (!cert->is_valid_at_with_skew(now_secs, 0)) return std::nullopt;
  // The floor itself is still accepted: floor 5 refuses generation 4 and admits 5. Without a
  // snapshot no floor applies.
  if (revocation && cert->generation < revocation->floor_for(cert->org.bytes(), cert->member)) return std::nullopt;
  return OwnerProjection{cert->member, cert->org.bytes(), cert->generation};
}

SignedAnnouncement<CapabilityMembership> translate_announcement(
    const capability::CapabilityAnnouncement& ann, std::optional<OwnerProjection> owner) {
  SignedAnnouncement<CapabilityMembership> out;
  out.header.kind_id = kCapabilityKind;
  out.header.node_id = ann.node_id;
  // Version 0 is filed as generation 1. It therefore ties with version 1, and
  // CapabilityFold::merge rejects a tie.
  out.header.generation = ann.version == 0 ? 1 : ann.version;
  out.header.issued_at_us = ann.timestamp_ns / 1000;
  out.header.ttl_secs = ann.ttl_secs;
  out.signature.assign(kSignatureSize, 0);
  CapabilityMembership& m = out.payload;
  m.tags = ann.capabilities.tag_texts();
  // The first region tag wins: "scope:region:eu" gives "eu". The tag also stays in m.tags, so it
  // can be searched as plain text.
  for (const std::string& t : m.tags) {
    if (t.size() >= kRegionPrefix.size() && t.starts_with(kRegionPrefix)) {
      m.region = t.substr(kRegionPrefix.size());
      break;
    }
  }
  capability::CapabilityViews views(ann.capabilities);
  m.hardware = summarize(views.hardware());
  m.node_state = NodeState::Idle;
  m.reflex_addr = ann.reflex_addr;
  m.allowed_nodes = ann.allowed_nodes;
  m.allowed_subnets = ann.allowed_subnets;
  m.allowed_groups = ann.allowed_groups;
  m.metadata = ann.capabilities.metadata;
  m.owner = std::move(owner);
  return out;
}

std::size_t retract_floored_ownership(CapabilityFoldHandle& fold, const OrgId& org,
                                      const identity::EntityId& member, std::uint32_t floor) {
  const std::uint64_t node = identity::node_id_of(member);
  // A read first, so that an unknown node costs no write. The lookup is repeated under the write
  // because the state may change in between.
  if (!fold.read([&](const auto& s) { return s.by_publisher.contains(node); })) return 0;
  // The unindexed write is enough because ownership feeds no index: only tags, hardware, region
  // and node state do. Changing one of those here would leave the index out of step.
  const std::size_t count = fold.write_unindexed([&](auto& s) {
    std::size_t n = 0;
    auto pit = s.by_publisher.find(node);
    if (pit == s.by_publisher.end()) return n;
    for (const CapabilityKey& key : pit->second) {
      auto it = s.entries.find(key);
      if (it == s.entries.end()) continue;
      auto& owner = it->second.payload.owner;
      // Ownership under another organisation, or at exactly the floor, stays. Only the owner is
      // cleared; the entry keeps its tags and audience.
      if (owner && owner->org == org && owner->cert_generation < floor) {
        owner.reset();
        ++n;
      }
    }
    return n;
  });
  if (count > 0) {
    fold.emit_audit({5, "ownership-retracted", fmt::format("node:0x{:x}", node),
                     fmt::format("ownership retracted under org {} at floor {} ({} entries)",
                                 core::to_hex(org), floor, count)});
    fold.signal_changed();
  }
  return count;
}

void recheck_projected_owner_floor(CapabilityFoldHandle& fold, const RevocationSnapshot* revocation,
                                   const identity::EntityId& member,
                                   const OwnerProjection& projection) {
  if (!revocation) return;
  const std::uint32_t floor = revocation->floor_for(projection.org, projection.member);
  // The usual case ends here without touching the fold. Otherwise the current floor is passed on,
  // so all of the member's entries below it are cleared, not just the one just applied.
  if (projection.cert_generation >= floor) return;
  retract_floored_ownership(fold, projection.org, member, floor);
}

std::expected<ApplyOutcome, FoldError> ingest_announcement(
    CapabilityFoldHandle& fold, const capability::CapabilityAnnouncement& ann,
    bool signature_verified, const SnapshotSource& snapshot, std::uint64_t now_secs) {
  // An empty source is tested first because calling an empty std::function throws. The shared
  // pointer keeps the snapshot alive while its raw pointer is in use.
  const auto first = snapshot ? snapshot() : nullptr;
  auto projection = verify_announced_owner_cert(ann, signature_verified, first.get(), now_secs);
  auto outcome = fold.apply(translate_announcement(ann, projection));
  if (projection) {
    // The source must be asked again, since the first snapshot is immutable. If it had floor 3 and
    // generation 4 passed, a raise to 5 before apply would find no entry to clear; this second
    // look sees 5 and retracts.
    const auto again = snapshot ? snapshot() : nullptr;
    recheck_projected_owner_floor(fold, again.get(), ann.entity_id, *projection);
  }
  return outcome;
}

// Ids within one group are alternatives, while separate groups must all match. Models a and b with
// a GPU give {model:a, model:b} and {gpu:present}. The spellings must equal those of
// derive_synthetic_index_tags. Memory, VRAM, context and modalities are not carried over;
// find_nodes_matching tests them itself.
CapabilityIndexFilter translate_filter(const capability::CapabilityFilter& f) {
  CapabilityIndexFilter out;
  out.require_tags = f.require_tags;
  auto group = [&](std::string_view prefix, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    std::vector<std::string> g;
    for (const auto& id : ids) g.push_back(std::string(prefix) + id);
    out.tag_groups.push_back(std::move(g));
  };
  group("model:", f.require_models);
  group("tool:", f.require_tools);
  if (f.require_gpu) out.tag_groups.push_back({"gpu:present"});
  if (f.gpu_vendor) {
    out.tag_groups.push_back({"gpu:vendor:" + std::string(capability::to_text(*f.gpu_vendor))});
  }
  return out;
}

std::vector<std::uint64_t> find_nodes_matching(const CapabilityFoldHandle& fold,
                                               const capability::CapabilityFilter& f) {
  const CapabilityIndexFilter index_filter = translate_filter(f);
  std::vector<std::uint64_t> out;
  // Each filter field must appear in this test: one left out would make a filter that sets only
  // that field return every publisher.
  const bool empty = f.require_tags.empty() && f.require_models.empty() &&
                     f.require_tools.empty() && !f.require_gpu && !f.gpu_vendor &&
                     !f.min_memory_gb && !f.min_vram_gb && f.require_modalities.empty() &&
                     !f.min_context_length;
  if (empty) {
    fold.read([&](const auto& s) {
      for (const auto& [node, keys] : s.by_publisher) out.push_back(node);
    });
  } else {
    fold.note_query();
    // What the index cannot answer about models is tested on the entry's own tags.
    capability::CapabilityFilter model_part;
    model_part.min_context_length = f.min_context_length;
    model_part.require_modalities = f.require_modalities;
    const bool check_models = model_part.min_context_length || !model_part.require_modalities.empty();
    fold.read_indexed([&](const auto& s, const auto& index) {
      const CandidateKeys c = resolve_candidate_keys(s.entries, index, index_filter);
      for (const CapabilityKey& key : c.keys()) {
        auto it = s.entries.find(key);
        if (it == s.entries.end()) continue;
        const CapabilityMembership& m = it->second.payload;
        const auto& hw = m.hardware;
        // Unknown memory counts as 0, so any minimum above 0 excludes it. All requirements are
        // tested on the same entry; memory from one entry does not complete another of the same
        // node.
        if (f.min_memory_gb && (hw && hw->memory_gb ? *hw->memory_gb : 0) < *f.min_memory_gb) continue;
        if (f.min_vram_gb && (hw && hw->total_vram_gb ? *hw->total_vram_gb : 0) < *f.min_vram_gb) {
          continue;
        }
        // Parsing every tag is the costly step, so it runs last and only if context or modalities
        // are asked for. Tags that do not parse are ignored.
        if (check_models) {
          capability::CapabilitySet set;
          for (const auto& t : m.tags) {
            if (auto tag = capability::Tag::parse(t)) set.tags.insert(std::move(*tag));
          }
          if (!model_part.matches(set)) continue;
        }
        out.push_back(key.node_id);
      }
    });
  }
  // A node with several matching entries was added once per entry; std::unique removes only
  // adjacent repeats, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_local_capability(const CapabilityFoldHandle& fold, std::uint64_t node, std::string_view tag) {
  return fold.read([&](const auto& s) {
    auto pit = s.by_publisher.find(node);
    if (pit == s.by_publisher.end()) return false;
    for (const CapabilityKey& key : pit->second) {
      auto it = s.entries.find(key);
      if (it == s.entries.end()) continue;
      const auto& tags = it->second.payload.tags;
      if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
    }
    return false;
  });
}

// Merges all the node's entries into one set. An unknown node gives nullopt, while a known node
// without usable tags or metadata gives an empty set.
std::optional<capability::CapabilitySet> synthesize_capability_set_in_state(
    const CapabilityFoldHandle::State& state, std::uint64_t node) {
  auto pit = state.by_publisher.find(node);
  if (pit == state.by_publisher.end()) return std::nullopt;
  capability::CapabilitySet set;
  for (const CapabilityKey& key : pit->second) {
    auto it = state.entries.find(key);
    if (it == state.entries.end()) continue;
    for (const auto& t : it->second.payload.tags) {
      if (auto tag = capability::Tag::parse(t)) set.tags.insert(std::move(*tag));
    }
    // When two entries share a metadata key, the one visited later wins.
    for (const auto& [k, v] : it->second.payload.metadata) set.metadata.insert_or_assign(k, v);
  }
  return set;
}

std::optional<capability::CapabilitySet> synthesize_capability_set_if_known(
    const CapabilityFoldHandle& fold, std::uint64_t node) {
  return fold.read([&](const auto& s) { return synthesize_capability_set_in_state(s, node); });
}

std::vector<bool> may_execute_batch(const CapabilityFoldHandle& fold,
                                    std::span<const std::uint64_t> candidates, std::string_view tag,
                                    std::uint64_t caller, const CallerCredentials& credentials) {
  // The caller's audience comes from what it proved, never from what it announced.
  const VerifiedCallerAxes axes = credentials.verified_axes(caller);
  std::optional<capability::SubnetId> caller_subnet;
  {
    std::vector<capability::SubnetId> distinct;
    for (const auto& s : axes.subnets) {
      if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
    }
    // A subnet counts only if the credentials agree on one: {A, A} gives A, but {A, B} gives none
    // and leaves only node id and groups to admit the caller.
    if (distinct.size() == 1) caller_subnet = distinct.front();
  }
  return fold.read([&](const auto& s) {
    std::vector<bool> out;
    out.reserve(candidates.size());
    for (const std::uint64_t candidate : candidates) {
      auto pit = s.by_publisher.find(candidate);
      if (pit == s.by_publisher.end()) {
        // An unknown candidate still takes a slot, because results are matched to candidates by
        // position.
        out.push_back(false);
        continue;
      }
      // The flags gather over all the candidate's entries. If one entry carries the tag without
      // limits and another allows only node 7, caller 7 passes and caller 9 does not.
      bool carries = false, restricted = false, admitted = false;
      for (const CapabilityKey& key : pit->second) {
        auto it = s.entries.find(key);
        if (it == s.entries.end()) continue;
        const CapabilityMembership& m = it->second.payload;
        if (std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end()) carries = true;
        restricted = restricted || !m.allowed_nodes.empty() || !m.allowed_subnets.empty() ||
                     !m.allowed_groups.empty();
        if (std::find(m.allowed_nodes.begin(), m.allowed_nodes.end(), caller) != m.allowed_nodes.end()) {
          admitted = true;
        }
        if (caller_subnet && std::find(m.allowed_subnets.begin(), m.allowed_subnets.end(),
                                       *caller_subnet) != m.allowed_subnets.end()) {
          admitted = true;
        }
        for (const auto& g : axes.groups) {
          if (std::find(m.allowed_groups.begin(), m.allowed_groups.end(), g) != m.allowed_groups.end()) {
            admitted = true;
          }
        }
      }
      out.push_back(carries && (!restricted || admitted));
    }
    return out;
  });
}

}  // namespace vyx::mesh::fold::capability_bridge

namespace vyx::mesh::fold {

std::shared_ptr<const capability::CapabilitySet> CapabilitySetCache::get_or_synthesize(
    const CapabilityFoldHandle& fold, std::uint64_t node) {
  // Read before the set is built. If the fold changes meanwhile, the set is stored under the old
  // counter and rebuilt next time; a counter read afterwards could mark an old set as current.
  const std::uint64_t counter = fold.change_counter();
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(node);
    if (it != slots_.end()) {
      // Splicing keeps list iterators valid, so the one stored in the slot needs no update.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      if (it->second.counter == counter) return it->second.set;
    }
  }
  // An unknown node is cached as an empty set, so callers get a non-null pointer but cannot tell
  // the two apart.
  auto set = std::make_shared<const capability::CapabilitySet>(
      capability_bridge::synthesize_capability_set_if_known(fold, node)
          .value_or(capability::CapabilitySet{}));
  std::lock_guard lock(mu_);
  // Looked up again because another thread may have filled or evicted the slot while the mutex was
  // free.
  auto it = slots_.find(node);
  if (it != slots_.end()) {
    it->second.set = set;
    it->second.counter = counter;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return set;
  }
  if (slots_.size() >= kCapacity) {
    // The map entry goes first, while the list still holds the key that names it. Both containers
    // must keep the same nodes.
    slots_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(node);
  slots_.emplace(node, Slot{set, counter, lru_.begin()});
  return set;
}

std::size_t CapabilitySetCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace vyx::mesh::fold
