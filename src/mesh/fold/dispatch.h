#pragma once

// The receive path of fold broadcasts: the router reads a frame's leading kind id, hands the
// frame to that kind's dispatcher, which decodes it, checks it against the delivering peer and
// applies it. Checks run cheapest first and nothing is changed by a refused frame:
//   1 decode   2 signature length 64   3 not the all-zero placeholder   4 re-encode the signed
//   bytes   5 Ed25519 under the peer's id   6 envelope node id = the peer's node id
//   7 envelope kind = the dispatcher's kind   8 Fold::apply

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/bytes.h"
#include "mesh/fold/error.h"
#include "mesh/fold/fold.h"
#include "mesh/fold/hash.h"
#include "mesh/fold/wire.h"
#include "mesh/identity/entity_id.h"

namespace vyx::mesh::fold {

// One dispatcher per fold kind. Shared and called concurrently; never blocks on I/O.
class FoldDispatch {
 public:
  virtual ~FoldDispatch() = default;
  virtual std::uint16_t kind_id() const = 0;
  virtual std::expected<ApplyOutcome, WireError> dispatch(ByteView frame,
                                                          const identity::EntityId& peer) = 0;
  virtual FoldStats stats() const = 0;
};

// The checks of the header comment, shared by every kind: steps 2 to 7 on a decoded frame.
std::expected<void, WireError> check_announcement(const AnnouncementHeader& header,
                                                  ByteView signature, ByteView signed_bytes,
                                                  std::uint16_t expected_kind,
                                                  const identity::EntityId& peer);

template <class K>
class FoldDispatchAdapter final : public FoldDispatch {
 public:
  explicit FoldDispatchAdapter(std::shared_ptr<Fold<K>> fold) : fold_(std::move(fold)) {}

  std::uint16_t kind_id() const override { return K::kKindId; }

  std::expected<ApplyOutcome, WireError> dispatch(ByteView frame,
                                                  const identity::EntityId& peer) override {
    auto ann = SignedAnnouncement<typename K::Payload>::decode(frame);
    if (!ann) return std::unexpected(ann.error());
    // Length and placeholder first: both are decided before any encoding or curve work.
    if (ann->signature.size() != kSignatureSize) {
      return std::unexpected(WireError::signature_length(ann->signature.size()));
    }
    if (is_placeholder_signature(ann->signature)) return std::unexpected(WireError::placeholder());
    if (auto ok = check_announcement(ann->header, ann->signature, ann->to_sign(), K::kKindId, peer);
        !ok) {
      return std::unexpected(ok.error());
    }
    auto outcome = fold_->apply(std::move(*ann));
    if (!outcome) return std::unexpected(WireError::apply(outcome.error()));
    return *outcome;
  }

  FoldStats stats() const override { return fold_->stats(); }

  const std::shared_ptr<Fold<K>>& fold() const noexcept { return fold_; }

 private:
  std::shared_ptr<Fold<K>> fold_;
};

class FoldChannelRouter {
 public:
  virtual ~FoldChannelRouter() = default;
  virtual std::expected<ApplyOutcome, RouteError> try_route(const identity::EntityId& peer,
                                                            ByteView frame) = 0;
  virtual std::vector<FoldStats> stats() const = 0;
};

// The kind id at the front of a frame, read without consuming it: nothing for an empty frame
// or an incomplete or oversized u16 varint.
std::optional<std::uint16_t> peek_kind_id(ByteView frame) noexcept;

// At most one dispatcher per kind; registering another for a kind replaces it.
class FoldRegistry final : public FoldChannelRouter {
 public:
  void insert(std::shared_ptr<FoldDispatch> dispatcher);

  std::expected<ApplyOutcome, RouteError> try_route(const identity::EntityId& peer,
                                                    ByteView frame) override;
  std::vector<FoldStats> stats() const override;

 private:
  mutable std::shared_mutex mu_;
  boost::unordered_flat_map<std::uint16_t, std::shared_ptr<FoldDispatch>, SeededHash> by_kind_;
};

}  // namespace vyx::mesh::fold
