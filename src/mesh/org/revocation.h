// Revocation floors: for every (organisation, member) pair the lowest certificate generation
// still accepted. They are read from "revocation-state.json" in the node authority directory,
// under the exclusive lock of its "revocation-state.json.lock" sidecar, and within a process
// they only rise: every opening of one file shares one in-memory core, and rereading the file
// republishes the pointwise maximum of the file and the live floors.
//
// File format (JSON, UTF-8; exactly these members, in any order):
//   {"version": 1, "floors": [{"org": <64 hex>, "member": <64 hex>, "floor": <u32>}, ...]}
// Entries with floor 0 are ignored; two nonzero entries for one pair make the file corrupt.
//
// Trust state fails closed: a missing, unreadable, corrupt or unsupported file is an error,
// never an empty set of floors.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh/identity/entity_id.h"
#include "mesh/org/cert.h"
#include "mesh/org/ids.h"

namespace vyx::mesh::org {

using identity::EntityId;

// Ordered by the organisation's bytes, then the member's, both as unsigned bytes.
struct FloorKey {
  OrgId org;
  EntityId member;
  friend auto operator<=>(const FloorKey&, const FloorKey&) = default;
  friend bool operator==(const FloorKey&, const FloorKey&) = default;
};
using FloorMap = std::map<FloorKey, std::uint32_t>;

// One published floor map. Never changed once built; shared by reference counting, so a
// snapshot stays valid and unchanged however the store moves on. Holds nonzero floors only.
class OrgRevocationState {
 public:
  OrgRevocationState() = default;
  // Zero floors are dropped.
  explicit OrgRevocationState(FloorMap floors);

  // The floor of the pair; 0 when it has none.
  std::uint32_t floor_for(const OrgId& org, const EntityId& member) const noexcept;
  const FloorMap& floors() const noexcept { return floors_; }

 private:
  FloorMap floors_;
};

inline constexpr std::uint32_t kRevocationStateVersion = 1;
inline constexpr std::string_view kRevocationStateFileName = "revocation-state.json";
// How long an opening waits for another holder of the sidecar lock (another opening or a
// writer, in this process or another) before it gives up with an I/O error naming the file.
inline constexpr std::chrono::milliseconds kRevocationLockTimeout{5000};

enum class OrgRevocationErrc : std::uint8_t {
  kBundleRejected,          // "revocation bundle rejected: <the OrgError's message>"
  kStateMissing,            // "revocation state file missing at <path>; refusing to start ..."
  kStateCorrupt,            // "revocation state file at <path> is corrupt (<detail>); ..."
  kUnsupportedVersion,      // "revocation state file at <path> has unsupported version <v> ..."
  kIo,                      // "revocation state I/O at <path>: <detail>"
  kParentSyncFailed,        // "revocation state at <path>: rename landed but ... (<detail>) ..."
  kPoisoned,                // "revocation store path <path> is poisoned after ..."
  kWouldLowerInstalled,     // "refusing to replace the installed revocation store with <path>: ..."
  kSidecarIdentityChanged,  // "revocation store path <path> is bound to a different .lock ..."
};

// path: the path as text (display form); detail: the I/O or parser text; version:
// kUnsupportedVersion's version; bundle: kBundleRejected's reason.
struct OrgRevocationError {
  OrgRevocationErrc code;
  std::string path;
  std::string detail;
  std::uint32_t version = 0;
  OrgError bundle = OrgError::InvalidWireFormat;
  bool operator==(const OrgRevocationError&) const = default;
};
std::string message(const OrgRevocationError& e);

// The identity of a store's backing file: the device and inode of its locked ".lock" sidecar,
// or, when those cannot be read, the backing path itself.
struct BackingInode {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const BackingInode&, const BackingInode&) = default;
};
struct BackingId {
  using Inode = BackingInode;
  std::variant<Inode, std::filesystem::path> value;
  friend bool operator==(const BackingId&, const BackingId&) = default;
};
struct BackingIdHash {
  std::size_t operator()(const BackingId& id) const noexcept;
};

// The poison registry: store paths whose disk state can no longer be proven to match what
// was published (a writer's rename landed but the directory flush failed). Openings of a
// poisoned path fail until one of them can flush the directory, reread the file and
// republish it. Lives in memory only.
bool is_poisoned(const BackingId& id, const std::filesystem::path& backing_path);
// A key for a backing path that stays stable after the file or its directory changes: its
// canonical form, remembered from the first time it could be computed.
std::filesystem::path poison_path_key(const std::filesystem::path& path);
// What a writer does after a rename whose directory flush failed: enters the identity and,
// under the path's poison key, the path.
void poison_backing(const BackingId& id, const std::filesystem::path& backing_path);

// One raised floor, as floor-raise subscribers receive it.
struct RaisedFloor {
  OrgId org;
  EntityId member;
  std::uint32_t floor = 0;
  friend bool operator==(const RaisedFloor&, const RaisedFloor&) = default;
};
// Called with the floors that rose, in key order; an empty list means "the authority changed"
// (a poisoned path recovered). Runs on the thread that reopened the store, outside every
// store lock.
using FloorsRaisedCallback = std::function<void(std::span<const RaisedFloor>)>;

class StoreCore;
struct SubscriptionLease;

// A floor-raise subscription; releasing it (or destroying it) unsubscribes. After a release
// from any thread other than one running its own callback, the callback is not running and
// never runs again; a release from inside its own callback does not wait for itself.
class RaiseSubscription {
 public:
  RaiseSubscription() = default;
  RaiseSubscription(RaiseSubscription&&) noexcept = default;
  RaiseSubscription& operator=(RaiseSubscription&& other) noexcept;
  RaiseSubscription(const RaiseSubscription&) = delete;
  RaiseSubscription& operator=(const RaiseSubscription&) = delete;
  ~RaiseSubscription() { release(); }

  void release() noexcept;
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend class OrgRevocationStore;
  RaiseSubscription(std::weak_ptr<StoreCore> core, std::shared_ptr<SubscriptionLease> lease,
                    std::uint64_t id) noexcept
      : core_(std::move(core)), lease_(std::move(lease)), id_(id) {}
  std::weak_ptr<StoreCore> core_;
  std::shared_ptr<SubscriptionLease> lease_;
  std::uint64_t id_ = 0;
};

// A core's generation as readers of its publication see it. An exhausted core (its
// generation reached the maximum) offers no usable generation and counts as poisoned.
struct Publication {
  std::uint64_t generation = 0;
  bool exhausted = false;
};

// While held, neither the core's generation nor its poisoned state can change: the caller
// compares what it planned with against generation() and poisoned().
class PublicationPin {
 public:
  std::uint64_t generation() const noexcept { return generation_; }
  bool exhausted() const noexcept { return exhausted_; }
  bool poisoned() const noexcept { return poisoned_; }
  // Whether a commit planned at `planned` (unpoisoned) still holds; never for an exhausted core.
  bool matches(std::uint64_t planned) const noexcept {
    return !exhausted_ && !poisoned_ && generation_ == planned;
  }

 private:
  friend class OrgRevocationStore;
  PublicationPin() = default;
  // Released in reverse order: the publication mutex first, then the shared lock.
  std::shared_lock<std::shared_mutex> published_;
  std::unique_lock<std::mutex> publication_;
  std::uint64_t generation_ = 0;
  bool exhausted_ = false;
  bool poisoned_ = false;
};

// While held, no opening can republish the cores it covers.
class PublishGuard {
 private:
  friend class OrgRevocationStore;
  std::vector<std::unique_lock<std::mutex>> locks_;
};

// A handle on the process-wide core of one revocation state file. Cheap to copy; copies and
// every other opening of the same file share the core. Every member function may be called
// from any thread.
class OrgRevocationStore {
 public:
  // Locates, locks, reads and validates the file, then republishes it into the file's shared
  // core (creating the core on the first opening) and notifies the subscribers of the floors
  // that rose. Blocks on file-system calls and on the sidecar lock, for at most lock_timeout.
  static std::expected<OrgRevocationStore, OrgRevocationError> open_existing(
      const std::filesystem::path& path,
      std::chrono::milliseconds lock_timeout = kRevocationLockTimeout);

  std::shared_ptr<const OrgRevocationState> snapshot() const;
  [[nodiscard]] RaiseSubscription subscribe_floors_raised(FloorsRaisedCallback callback) const;

  Publication publication() const;
  bool is_poisoned() const;
  [[nodiscard]] PublicationPin pin_publication() const;
  // Holds this core's publish lock, and `other`'s too when it has another core, taken in
  // ascending order of their backing paths.
  [[nodiscard]] PublishGuard lock_publish(const OrgRevocationStore* other = nullptr) const;

  const std::filesystem::path& backing_path() const noexcept;
  const BackingId& backing_id() const noexcept;
  bool shares_core_with(const OrgRevocationStore& other) const noexcept { return core_ == other.core_; }
  const std::shared_ptr<StoreCore>& core() const noexcept { return core_; }

 private:
  explicit OrgRevocationStore(std::shared_ptr<StoreCore> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<StoreCore> core_;
};

// Writes a state file for the tools and tests that provision one. Under the sidecar lock it
// reads the file if there is one (a corrupt or unsupported one is refused), raises its floors
// to at least `floors`, so no floor the file held falls, and replaces the file atomically
// (temporary file, flush, rename, directory flush). When the rename landed but the directory
// flush failed it reports kParentSyncFailed and poisons the path. The file written is the
// merged map.
std::expected<void, OrgRevocationError> write_revocation_state(
    const std::filesystem::path& path, const FloorMap& floors,
    std::chrono::milliseconds lock_timeout = kRevocationLockTimeout);

// The canonical text of a floor map as written to the state file.
std::string encode_revocation_state(const FloorMap& floors);

}  // namespace vyx::mesh::org
