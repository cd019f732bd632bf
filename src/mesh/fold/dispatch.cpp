/*
 * Checks announcements against the delivering peer and routes frames to the dispatcher registered
 * for their kind. try_route peeks at the kind, finds the dispatcher in by_kind_ under mu_ and runs
 * it after releasing the lock; the dispatch adapter calls check_announcement before it applies
 * anything.
 */
#include "mesh/fold/dispatch.h"

#include <mutex>

namespace vyx::mesh::fold {

std::expected<void, WireError> check_announcement(const AnnouncementHeader& header,
                                                  ByteView signature, ByteView signed_bytes,
                                                  std::uint16_t expected_kind,
                                                  const identity::EntityId& peer) {
  switch (peer.verify_bytes(signed_bytes, signature)) {
    case identity::VerifyOutcome::Valid:
      break;
    case identity::VerifyOutcome::InvalidKey:
      return std::unexpected(WireError::invalid_public_key());
    case identity::VerifyOutcome::InvalidSignature:
      return std::unexpected(WireError::signature_invalid());
  }
  // node_id is a field the sender fills in, so it must equal the id derived from the key that just
  // verified the signature.
  const std::uint64_t derived = identity::node_id_of(peer);
  if (header.node_id != derived) {
    return std::unexpected(WireError::node_id_mismatch(header.node_id, derived));
  }
  if (header.kind_id != expected_kind) {
    return std::unexpected(WireError::kind_mismatch(header.kind_id, expected_kind));
  }
  return {};
}

std::optional<std::uint16_t> peek_kind_id(ByteView frame) noexcept {
  if (frame.empty()) return std::nullopt;
  if (frame[0] < 0x80) return frame[0];
  if (frame.size() < 2) return std::nullopt;
  // Low seven bits come first: bytes 0x83 0x02 give 3 + 2 * 128 = 259.
  if (frame[1] < 0x80) return static_cast<std::uint16_t>((frame[0] & 0x7F) | (frame[1] << 7));
  // A third byte supplies bits 14 and 15 only, so it may be at most 3: 0xFF 0xFF 0x03 gives 65535.
  if (frame.size() < 3 || frame[2] > 3) return std::nullopt;
  return static_cast<std::uint16_t>((frame[0] & 0x7F) | ((frame[1] & 0x7F) << 7) | (frame[2] << 14));
}

void FoldRegistry::insert(std::shared_ptr<FoldDispatch> dispatcher) {
  const std::uint16_t kind = dispatcher->kind_id();
  // Declared before the lock and so destroyed after it: if this was the last owner, the old
  // dispatcher's destructor runs with the mutex released.
  std::shared_ptr<FoldDispatch> replaced;
  std::unique_lock lock(mu_);
  auto& slot = by_kind_[kind];
  replaced = std::move(slot);
  slot = std::move(dispatcher);
}

std::expected<ApplyOutcome, RouteError> FoldRegistry::try_route(const identity::EntityId& peer,
                                                                ByteView frame) {
  const auto kind = peek_kind_id(frame);
  if (!kind) return std::unexpected(RouteError::malformed_kind());
  // This copy keeps the dispatcher alive during dispatch even if insert replaces it meanwhile.
  std::shared_ptr<FoldDispatch> dispatcher;
  {
    std::shared_lock lock(mu_);
    auto it = by_kind_.find(*kind);
    if (it != by_kind_.end()) dispatcher = it->second;
  }
  if (!dispatcher) return std::unexpected(RouteError::unregistered_kind(*kind));
  auto r = dispatcher->dispatch(frame, peer);
  if (!r) return std::unexpected(RouteError::from_wire(r.error()));
  return *r;
}

std::vector<FoldStats> FoldRegistry::stats() const {
  std::shared_lock lock(mu_);
  std::vector<FoldStats> out;
  out.reserve(by_kind_.size());
  for (const auto& [kind, d] : by_kind_) out.push_back(d->stats());
  return out;
}

}  // namespace vyx::mesh::fold
