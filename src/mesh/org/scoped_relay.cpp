/*
 * Takes a neighbour's frame through a chain of checks to one gate decision, then turns that
 * decision into a frame to forward and, for a first copy, an announcement to ingest. The gate
 * keeps its entries by key and a count per sender, and changes both under the same lock, so the
 * limits are judged on matching numbers.
 */
#include "mesh/org/scoped_relay.h"

namespace vyx::mesh::org {

void ScopedAnnRelayGate::forget_sender_locked(std::uint64_t sender) {
  auto it = per_sender_.find(sender);
  if (it == per_sender_.end()) return;
  // The last entry of a sender removes its count altogether, so senders without entries take no
  // memory.
  if (it->second <= 1) {
    per_sender_.erase(it);
  } else {
    --it->second;
  }
}

// Walks all entries, since the map is ordered by key and not by expiry. An entry admitted at 1000
// expires at 1600 and goes at the first admission with now_secs of 1600 or more.
void ScopedAnnRelayGate::purge_locked(std::uint64_t now_secs) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second.expires_at <= now_secs) {
      // The sender is read from the entry, so its count is given back before the erase.
      forget_sender_locked(it->second.sender);
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

RelayAdmission ScopedAnnRelayGate::admit(const RelayDedupKey& key, std::uint64_t sender, std::uint8_t hop_count,
                                         std::uint64_t now_secs) {
  std::lock_guard lock(mutex_);
  purge_locked(now_secs);
  if (auto it = seen_.find(key); it != seen_.end()) {
    // Only a strictly shorter path counts: after a recorded 4, a copy with 3 is Improved and a
    // second one with 3 is Refused. No entry is added, so the limits below do not apply.
    if (hop_count < it->second.hop_count) {
      it->second.hop_count = hop_count;
      return RelayAdmission::Improved;
    }
    return RelayAdmission::Refused;
  }
  if (auto it = per_sender_.find(sender); it != per_sender_.end() && it->second >= kMaxEntriesPerSender) {
    return RelayAdmission::Refused;
  }
  if (seen_.size() >= kMaxEntries) return RelayAdmission::Refused;
  seen_.emplace(key, SeenEntry{saturating_add(now_secs, kEntryLifetimeSecs), sender, hop_count});
  ++per_sender_[sender];
  return RelayAdmission::New;
}

void ScopedAnnRelayGate::release(const RelayDedupKey& key) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return;
  forget_sender_locked(it->second.sender);
  seen_.erase(it);
}

std::size_t ScopedAnnRelayGate::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

std::size_t ScopedAnnRelayGate::entries_from(std::uint64_t sender) const {
  std::lock_guard lock(mutex_);
  auto it = per_sender_.find(sender);
  return it == per_sender_.end() ? 0 : it->second;
}

ScopedFrameIntake receive_scoped_frame(ScopedAnnRelayGate& gate, ByteView frame, std::uint64_t sender,
                                       std::uint64_t now_secs) {
  ScopedFrameIntake out;
  auto drop = [&](ScopedFrameDrop why) {
    out.dropped = why;
    // Inside the lambda out is a captured reference, so a plain return would copy it. It is left
    // moved from, which is why callers return at once.
    return std::move(out);
  };
  if (sender == 0) return drop(ScopedFrameDrop::ZeroSender);
  const auto checked = check_scoped_frame(frame);
  if (!checked) return drop(ScopedFrameDrop::Malformed);
  if (!verify_scoped_signature(checked->announcement)) return drop(ScopedFrameDrop::BadSignature);
  auto ann = ScopedCapabilityAnnouncement::decode(checked->announcement);
  if (!ann) return drop(ScopedFrameDrop::Malformed);
  if (checked->hop_count == 0 && identity::node_id_of(ann->provider) != sender) {
    return drop(ScopedFrameDrop::ProviderNotSender);
  }
  // Saturating keeps an expires_at near the maximum from wrapping round to a small number and
  // looking expired.
  if (now_secs >= saturating_add(ann->expires_at, kScopedExpirySkewSecs)) return drop(ScopedFrameDrop::Expired);
  // The certificate is checked before the gate, so that providers without a valid membership
  // cannot take the gate's slots (and every node's, through relaying).
  if (ann->provider_cert.member != ann->provider ||
      !ann->provider_cert.is_valid_at_with_skew(now_secs, kScopedExpirySkewSecs)) {
    return drop(ScopedFrameDrop::BadCertificate);
  }

  // Copied out before ann is moved from below; the caller needs it to release the entry.
  out.key = RelayDedupKey::of(*ann);
  out.admission = gate.admit(out.key, sender, checked->hop_count, now_secs);
  if (out.admission == RelayAdmission::Refused) return drop(ScopedFrameDrop::Refused);
  // A copy arriving with hop count 14 goes out with 15; one arriving with 15 can still be ingested
  // here but is not forwarded.
  if (checked->hop_count < ScopedAnnRelayGate::kMaxRelayHops) {
    out.relay = wrap_scoped_frame(static_cast<std::uint8_t>(checked->hop_count + 1), checked->announcement);
  }
  if (out.admission == RelayAdmission::New) out.announcement = std::move(*ann);
  return out;
}

}  // namespace vyx::mesh::org
