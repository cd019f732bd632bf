// Hooks the storage and compute layers install into the node after construction: the
// replication router of the log, the greedy cache's observer, the blob transfer engine and the
// migration handler. Each is empty until its installer runs; the owners define the interfaces.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "core/rt/runtime.h"
#include "mesh/capability/capability_set.h"
#include "mesh/node/greedy_observer.h"
#include "mesh/node/migration_hook.h"
#include "mesh/node/replication.h"
#include "transport/pieces.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::hooks {

// Takes the replication messages intake decodes (transfer/replication.h).
using ReplicationInboundRouter = transfer::replication::ReplicationInboundRouter;

// Where the next in-order reply packets of one of this node's pulls go: its block (held while
// the batch that asked is dispatched), how far it is filled, the sequence whose payload goes
// there, and the announced length the block holds.
struct ReplyPlaces {
  transport::SharedBytes::Block block;
  std::uint64_t filled = 0;
  std::uint64_t next_sequence = 0;
  std::uint64_t total = 0;
};
// Answers chunk requests of peers and takes in the data of this node's own transfers.
class BlobTransferEngine {
 public:
  virtual ~BlobTransferEngine() = default;
  // Data of an inbound transfer on a blob data stream.
  virtual void on_data(std::uint64_t stream_id, std::uint64_t sequence,
                       std::span<const transport::SharedBytes> frames) = 0;
  // The same with the node id of the session the data came on (0 while unknown) and, for a
  // piece packet, where it stands in its message; an engine that checks where its data comes
  // from, or that places a message at its head, overrides this one.
  virtual void on_peer_data(std::uint64_t sender, std::uint64_t stream_id, std::uint64_t sequence,
                            std::span<const transport::SharedBytes> frames, const transport::PiecePlace& piece) {
    (void)sender;
    (void)piece;
    on_data(stream_id, sequence, frames);
  }
  // Where the in-order reply packets of the pull on `stream_id` from `sender` go, for the
  // receive thread's batch `batch` (intake::placing_batch), whose opening helpers then open
  // each packet's one event straight into its place: a pull that is not taking its reply in
  // order into a block has none. Until that batch is settled, the engine writes into the block
  // only where it was told, or after settle_placing_batch (an engine that gives no places has
  // nothing to settle).
  virtual std::optional<ReplyPlaces> foretell(std::uint64_t sender, std::uint64_t stream_id, std::uint64_t batch) {
    (void)sender;
    (void)stream_id;
    (void)batch;
    return std::nullopt;
  }
  // Whether the engine's node still exists; requests are not started once it is gone.
  virtual bool node_alive() const = 0;
  // Whether a pull of this node waits for data on the stream; an engine that does not say has
  // the data of every blob data stream taken in.
  virtual bool awaits(std::uint64_t stream_id) const {
    (void)stream_id;
    return true;
  }
  // Answers one chunk request on `stream_id` of the requester's session; runs as its own task.
  virtual rt::awaitable<void> on_request(std::uint64_t requester, std::uint64_t stream_id,
                                         std::array<std::uint8_t, 32> chunk_hash) = 0;
  // Ends the pending transfer on the stream with a failure.
  virtual void finish_failed(std::uint64_t stream_id, std::string reason) = 0;
  // The same for a reset that came from `sender`; an engine that checks where its resets come
  // from overrides this one.
  virtual void finish_failed_from(std::uint64_t sender, std::uint64_t stream_id, std::string reason) {
    (void)sender;
    finish_failed(stream_id, std::move(reason));
  }
};

// An optional hook behind a reader-writer lock, replaced whole.
template <class T>
class HookSlot {
 public:
  void set(std::shared_ptr<T> hook) {
    std::unique_lock lock(mutex_);
    hook_ = std::move(hook);
  }
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    return hook_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> hook_;  // guarded by mutex_
};

// The migration handler slot: atomically swapped whole; copies of the slot share it, so the
// intake and the failure callback hold it without holding the node.
class MigrationSlot {
 public:
  std::shared_ptr<MigrationSubprotocolHandler> load() const { return cell_->load(); }
  void store(std::shared_ptr<MigrationSubprotocolHandler> handler) { cell_->store(std::move(handler)); }

 private:
  std::shared_ptr<std::atomic<std::shared_ptr<MigrationSubprotocolHandler>>> cell_ =
      std::make_shared<std::atomic<std::shared_ptr<MigrationSubprotocolHandler>>>();
};

// The hooks themselves. Each slot takes its own lock (the migration slot is one atomic), so
// the part has no lock of its own; the receive-path contexts keep the slots they read, which
// share the installed hook with the part without holding the node.
class StorageHooks {
 public:
  void set_replication_router(std::shared_ptr<ReplicationInboundRouter> router) {
    replication_router_->set(std::move(router));
  }
  std::shared_ptr<ReplicationInboundRouter> replication_router() const { return replication_router_->get(); }
  const std::shared_ptr<HookSlot<ReplicationInboundRouter>>& replication_router_slot() const noexcept {
    return replication_router_;
  }

  void set_greedy_observer(std::shared_ptr<GreedyObserver> observer) { greedy_observer_->set(std::move(observer)); }
  std::shared_ptr<GreedyObserver> greedy_observer() const { return greedy_observer_->get(); }
  const std::shared_ptr<HookSlot<GreedyObserver>>& greedy_observer_slot() const noexcept { return greedy_observer_; }

  void set_blob_transfer(std::shared_ptr<BlobTransferEngine> engine) { blob_transfer_->set(std::move(engine)); }
  std::shared_ptr<BlobTransferEngine> blob_transfer() const { return blob_transfer_->get(); }
  const std::shared_ptr<HookSlot<BlobTransferEngine>>& blob_transfer_slot() const noexcept { return blob_transfer_; }

  void set_migration_handler(std::shared_ptr<MigrationSubprotocolHandler> handler) {
    migration_handler_.store(std::move(handler));
  }
  std::shared_ptr<MigrationSubprotocolHandler> migration_handler() const { return migration_handler_.load(); }
  // A copy of the slot: it sees every later install.
  const MigrationSlot& migration_slot() const noexcept { return migration_handler_; }

 private:
  std::shared_ptr<HookSlot<ReplicationInboundRouter>> replication_router_ =
      std::make_shared<HookSlot<ReplicationInboundRouter>>();
  std::shared_ptr<HookSlot<GreedyObserver>> greedy_observer_ = std::make_shared<HookSlot<GreedyObserver>>();
  std::shared_ptr<HookSlot<BlobTransferEngine>> blob_transfer_ = std::make_shared<HookSlot<BlobTransferEngine>>();
  MigrationSlot migration_handler_;
};

}  // namespace vyx::mesh::node::hooks
