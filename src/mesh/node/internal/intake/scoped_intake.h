// Org-scoped announcements (subprotocol 0x0C04): each frame's form, signature, origin,
// freshness and certificate are checked and the copy is judged by the relay gate (the org
// receive path); a new or shorter-path copy is relayed to the other peers by a task of its own
// (the receive path goes on at once), and a new one is
// handed to the scoped ingest. Only a refusal for a local cause gives the gate entry back, so
// that a later copy is taken again; an announcement refused for what it is stays known, and
// its copies are not relayed again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"

#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/piece_copies.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/org/scoped_ann.h"
#include "mesh/org/scoped_relay.h"

namespace vyx::mesh::node::intake {
struct IntakeUses;
}

namespace vyx::mesh::node::intake {

// Stores a new announcement; true when it was refused for a local cause (no authority or
// revocation state yet, a poisoned store, ...) and its gate entry is to be given back.
using ScopedIngest = std::function<bool(const org::ScopedCapabilityAnnouncement& announcement, std::uint64_t sender)>;

struct ScopedIntakeCtx {
  transport::VyxSocket socket;
  PeerTables peers;
  std::shared_ptr<org::ScopedAnnRelayGate> relay_gate;
  // The node's scoped ingest; without one (a node not yet shared) new announcements are
  // relayed and kept in the gate, but stored nowhere.
  ScopedIngest ingest;
  // The clock in Unix seconds (tests set it).
  std::function<std::uint64_t()> now_secs;
  // The discovery part's task group, where relay passes run.
  std::optional<rt::TaskGroupRef> tasks;
  // Whether a peer takes events in pieces (set when the node sends them): a relayed
  // announcement past one packet goes only to those, and again after each of kPieceCopyDelays
  // under the numbers kept in `piece_copies`, as the capability announcements it travels with.
  std::function<bool(std::uint64_t peer)> takes_pieces;
  std::shared_ptr<PieceCopies> piece_copies;
};

ScopedIntakeCtx scoped_intake_ctx(const IntakeUses& uses);

void handle_scoped_announcement(const ScopedIntakeCtx& ctx, const IntakePacket& packet);

}  // namespace vyx::mesh::node::intake
