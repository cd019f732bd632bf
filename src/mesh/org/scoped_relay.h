// The relay gate of sealed org-scoped announcements: every node forwards each announcement
// once, on its shortest path, and no neighbour can fill the node's memory with announcements.
//
// One gate per mesh node, created empty and shared by reference counting. Every operation
// takes the gate's one mutex for its whole duration and calls out to nothing while holding it.
// Entries leave only through the purge at the start of each admission (kEntryLifetimeSecs after
// admission) or through release; there is no background timer.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/org/ids.h"
#include "mesh/org/scoped_ann.h"

namespace vyx::mesh::org {

// One sealed announcement of one provider version for one audience, whatever its nonce or hop
// count. Ordered field by field: provider, grant id, audience id (byte-wise), version.
struct RelayDedupKey {
  identity::EntityId provider;
  Bytes32 grant_id{};
  Bytes32 audience_id{};
  std::uint64_t version = 0;

  static RelayDedupKey of(const ScopedCapabilityAnnouncement& ann) noexcept {
    return {ann.provider, ann.grant_id, ann.audience_id, ann.version};
  }
  friend bool operator==(const RelayDedupKey&, const RelayDedupKey&) noexcept = default;
  friend auto operator<=>(const RelayDedupKey&, const RelayDedupKey&) noexcept = default;
};

struct SeenEntry {
  std::uint64_t expires_at = 0;  // admission time + kEntryLifetimeSecs, Unix seconds
  std::uint64_t sender = 0;      // node id of the neighbour whose copy was admitted
  std::uint8_t hop_count = 0;    // the smallest hop count seen for the key
};

enum class RelayAdmission : std::uint8_t {
  New,       // first copy: relay it and hand it to the ingest
  Improved,  // a copy on a shorter path: relay it again, do not ingest
  Refused,   // drop
};

class ScopedAnnRelayGate {
 public:
  static constexpr std::size_t kMaxEntries = 8192;
  static constexpr std::size_t kMaxEntriesPerSender = 1024;
  static constexpr std::uint64_t kEntryLifetimeSecs = 600;
  // A frame is relayed only while its hop count is below this.
  static constexpr std::uint8_t kMaxRelayHops = 15;

  // Purges entries whose expiry has come, then judges the copy: a known key is Improved when
  // the hop count is smaller than the recorded one (sender and expiry stay), else Refused; a
  // new key is Refused when its sender already caused kMaxEntriesPerSender live entries or the
  // gate is full, else recorded and New. Callers admit only frames whose announcement and
  // certificate have been checked (see receive_scoped_frame).
  RelayAdmission admit(const RelayDedupKey& key, std::uint64_t sender, std::uint8_t hop_count,
                       std::uint64_t now_secs);

  // Forgets the key's admission so that a later copy is judged again (the ingest could not take
  // the announcement for a local reason). An unknown key changes nothing.
  void release(const RelayDedupKey& key);

  std::size_t size() const;
  std::size_t entries_from(std::uint64_t sender) const;

 private:
  void purge_locked(std::uint64_t now_secs);
  void forget_sender_locked(std::uint64_t sender);

  mutable std::mutex mutex_;
  // Invariant: per_sender_[n] is the number of seen_ entries whose sender is n; no zero counts.
  std::map<RelayDedupKey, SeenEntry> seen_;
  std::map<std::uint64_t, std::size_t> per_sender_;
};

// Why the receive path dropped a 0x0C04 frame before or at the gate.
enum class ScopedFrameDrop : std::uint8_t {
  ZeroSender,           // the neighbour's node id is 0
  Malformed,            // the frame layout checks failed
  BadSignature,         // the announcement signature does not verify under provider
  ProviderNotSender,    // hop count 0 from a neighbour that is not the provider
  Expired,              // now >= expires_at + kScopedExpirySkewSecs
  BadCertificate,       // the membership certificate does not admit provider now
  Refused,              // the relay gate refused the copy
};

// What the receive path does with one frame.
struct ScopedFrameIntake {
  std::optional<ScopedFrameDrop> dropped;  // set: nothing else happens
  RelayAdmission admission = RelayAdmission::Refused;
  RelayDedupKey key;
  // The frame to send on to the peers: 0x01, hop count + 1, the same announcement bytes; empty
  // when the hop count has reached kMaxRelayHops.
  Bytes relay;
  // The decoded announcement, for the ingest; set only for New.
  std::optional<ScopedCapabilityAnnouncement> announcement;
};

// The receive path of subprotocol 0x0C04 up to and including the gate, in this order: sender
// node id, frame layout, announcement signature (strict), provider equals sender for hop count
// 0, freshness, the provider's membership certificate (member is the provider, window within
// limits, strict signature by the organisation, current with kScopedExpirySkewSecs of skew),
// then admission. Forged or stale frames never take a gate slot. When the ingest then reports
// that it could not take a New announcement for a local reason, the caller releases `key`.
ScopedFrameIntake receive_scoped_frame(ScopedAnnRelayGate& gate, ByteView frame, std::uint64_t sender,
                                       std::uint64_t now_secs);

}  // namespace vyx::mesh::org
