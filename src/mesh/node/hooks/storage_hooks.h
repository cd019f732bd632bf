// Hooks the storage and compute layers install into the node after construction: the
// replication router of the log, the greedy cache's observer, the blob transfer engine and the
// migration handler. Each is empty until its installer runs; the owners define the interfaces.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

namespace vyx::mesh::node::hooks {

class ReplicationInboundRouter {
 public:
  virtual ~ReplicationInboundRouter() = default;
};
class GreedyObserver {
 public:
  virtual ~GreedyObserver() = default;
};
class BlobTransferEngine {
 public:
  virtual ~BlobTransferEngine() = default;
};
class MigrationSubprotocolHandler {
 public:
  virtual ~MigrationSubprotocolHandler() = default;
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

struct StorageHooks {
  std::shared_ptr<HookSlot<ReplicationInboundRouter>> replication_router =
      std::make_shared<HookSlot<ReplicationInboundRouter>>();
  std::shared_ptr<HookSlot<GreedyObserver>> greedy_observer = std::make_shared<HookSlot<GreedyObserver>>();
  std::shared_ptr<HookSlot<BlobTransferEngine>> blob_transfer = std::make_shared<HookSlot<BlobTransferEngine>>();
  std::atomic<std::shared_ptr<MigrationSubprotocolHandler>> migration_handler;
};

}  // namespace vyx::mesh::node::hooks
