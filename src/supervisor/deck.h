// The operator console of a supervisor: admin commands, emergency (ICE) proposals with their
// simulation and signed commit, and the reading side (status summary and streams, in
// deck_stream.h).
//
// A DeckClient writes only into the supervisor's inbox and reads only the published snapshot
// and its change counter. A successful command means the inbox took it, not that the loop
// accepted it: verification, freshness, cooldowns and the freeze gate are the loop's.
// Commands wait only while the inbox is full; once the loop has ended they fail with
// "loop_closed" and take no commit id.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/rt/channel.h"
#include "core/rt/join_handle.h"
#include "core/rt/watch.h"
#include "mesh/identity/entity_keypair.h"
#include "supervisor/event.h"
#include "supervisor/ice.h"
#include "supervisor/snapshot.h"

namespace vyx::supervisor {

struct DeckClientConfig {
  // The period of the streams' poll timers; anything up to 1 ms runs at 1 ms.
  Duration snapshot_poll_interval = Duration::from_millis(100);
  // How many signatures (and, with a registry, distinct operators) an ICE commit needs.
  std::uint64_t ice_signature_threshold = 1;
};

// A refused console operation. `kind` is a fixed lower-snake-case word callers match.
struct DeckError {
  std::string kind;
  std::string message;
  friend bool operator==(const DeckError&, const DeckError&) = default;
};

// The receipt of a command the inbox took.
struct ChainCommit {
  const char* event_kind = "";
  std::uint64_t commit_id = 0;
  std::uint64_t operator_id = 0;
  std::uint64_t committed_at_ms = 0;  // wall clock at queueing, 0 before the epoch
};

using DeckResult = std::expected<ChainCommit, DeckError>;

// The event kind an ICE commit reports: "freeze_cluster", ..., "kill_migration".
const char* ice_event_kind(const IceActionProposal& action);

// What an emergency action would touch on the node that published `snapshot`. A chain,
// daemon or migration the snapshot does not know yields a warning or an empty list.
BlastRadius simulate_blast_radius(const ZiveVoSnapshot& snapshot, const IceActionProposal& action);

class DeckClient {
 public:
  struct Parts {
    std::shared_ptr<const mesh::identity::EntityKeypair> identity;
    std::uint64_t operator_id = 0;
    // Present: admin commands are signed and ICE signatures verified before queueing.
    std::shared_ptr<const OperatorRegistry> operator_registry;
    rt::Sender<ZiveVoEvent> inbox;
    std::shared_ptr<const SnapshotSlot> snapshots;
    rt::WatchReceiver<std::uint64_t> changes;
    DeckClientConfig config;
  };

  explicit DeckClient(Parts parts);

  // Signs (with a registry) and queues one command; `event_kind` comes back in the receipt.
  // The awaitable owns copies of what it needs, so the client may go away meanwhile.
  rt::awaitable<DeckResult> publish_admin(AdminEvent event, const char* event_kind) const;

  // The snapshot published now, as an owned copy.
  ZiveVoSnapshot read() const { return ZiveVoSnapshotReader(parts_.snapshots).read(); }
  std::shared_ptr<const ZiveVoSnapshot> published() const { return parts_.snapshots->load(); }

  std::uint64_t operator_id() const { return parts_.operator_id; }
  const std::shared_ptr<const mesh::identity::EntityKeypair>& identity() const { return parts_.identity; }
  const DeckClientConfig& config() const { return parts_.config; }
  const std::shared_ptr<const SnapshotSlot>& snapshot_slot() const { return parts_.snapshots; }
  const rt::WatchReceiver<std::uint64_t>& changes() const { return parts_.changes; }
  // Commit ids handed out so far.
  std::uint64_t commits() const { return commit_seq_->load(std::memory_order_relaxed); }

 private:
  friend class SimulatedIceProposal;
  rt::awaitable<DeckResult> queue(ZiveVoEvent event, const char* event_kind) const;

  Parts parts_;
  std::shared_ptr<std::atomic<std::uint64_t>> commit_seq_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

class SimulatedIceProposal;

// An emergency action issued at `issued_at_ms` (wall clock; it goes into the signing payload),
// not yet simulated. Single use: simulate consumes it.
class IceProposal {
 public:
  IceProposal(std::shared_ptr<const DeckClient> client, IceActionProposal action, std::uint64_t issued_at_ms)
      : client_(std::move(client)), action_(std::move(action)), issued_at_ms_(issued_at_ms) {}
  // Stamped with the wall clock now.
  static IceProposal issue(std::shared_ptr<const DeckClient> client, IceActionProposal action);

  // Against the snapshot published now.
  SimulatedIceProposal simulate() &&;

  const IceActionProposal& action() const { return action_; }
  std::uint64_t issued_at_ms() const { return issued_at_ms_; }

 private:
  std::shared_ptr<const DeckClient> client_;
  IceActionProposal action_;
  std::uint64_t issued_at_ms_;
};

// A simulated action: the blast radius binds the operators' signatures (through its hash in
// the signing payload), so the commit cannot be re-targeted without new ones. Single use.
class SimulatedIceProposal {
 public:
  SimulatedIceProposal(BlastRadius blast, std::shared_ptr<const DeckClient> client, IceActionProposal action,
                       std::uint64_t issued_at_ms)
      : blast_(std::move(blast)), client_(std::move(client)), action_(std::move(action)), issued_at_ms_(issued_at_ms) {}

  // Checks the threshold (and, with a registry, every signature and the distinct operators),
  // then queues the commit: signed as IceCommit with a registry, else as the admin command of
  // the same variant through publish_admin.
  rt::awaitable<DeckResult> commit(std::vector<OperatorSignature> signatures) &&;

  const BlastRadius& blast_radius() const { return blast_; }
  BlastHash blast_hash() const { return blast_radius_hash(blast_); }
  Bytes signing_payload() const { return ice_proposal_signing_payload(action_, issued_at_ms_, blast_hash()); }
  const IceActionProposal& action() const { return action_; }
  std::uint64_t issued_at_ms() const { return issued_at_ms_; }

 private:
  static rt::awaitable<DeckResult> commit_owned(SimulatedIceProposal p, std::vector<OperatorSignature> signatures);

  BlastRadius blast_;
  std::shared_ptr<const DeckClient> client_;
  IceActionProposal action_;
  std::uint64_t issued_at_ms_;
};

}  // namespace vyx::supervisor
