/*
 * Keeps one process-wide core per revocation state file and makes sure its floors only rise. An
 * opening locks the sidecar, reads and validates the JSON, merges the result into the live core or
 * creates one, then releases the lock and runs the subscribers. Writers take the same sidecar
 * lock, merge with what the file holds and replace it. Two process-wide registries sit beside the
 * cores: one finds the live core for a backing identity, the other remembers paths whose last
 * write may not survive a crash. Readers take snapshots, or pin a generation together with its
 * poison state.
 */
#include "mesh/org/revocation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/json_record.h"
#include "mesh/identity/entity_id_json.h"
#include "mesh/org/file_checks.h"
#include "mesh/org/internal/revocation_core.h"

namespace vyx::mesh::org {

namespace fs = std::filesystem;
namespace json = core::json;

// ---- state ----

OrgRevocationState::OrgRevocationState(FloorMap floors) : floors_(std::move(floors)) {
  // An absent pair and a zero floor both read as 0, so keeping zeros would only make equal states
  // compare differently: {A: 0, B: 3} is held as {B: 3}.
  std::erase_if(floors_, [](const auto& entry) { return entry.second == 0; });
}

std::uint32_t OrgRevocationState::floor_for(const OrgId& org, const EntityId& member) const noexcept {
  const auto it = floors_.find(FloorKey{org, member});
  return it == floors_.end() ? 0 : it->second;
}

// ---- errors ----

std::string message(const OrgRevocationError& e) {
  switch (e.code) {
    case OrgRevocationErrc::kBundleRejected:
      return "revocation bundle rejected: " + std::string(message(e.bundle));
    case OrgRevocationErrc::kStateMissing:
      return fmt::format(
          "revocation state file missing at {}; refusing to start with implicitly empty floors "
          "— run `vyx node adopt` to provision",
          e.path);
    case OrgRevocationErrc::kStateCorrupt:
      return fmt::format(
          "revocation state file at {} is corrupt ({}); refusing to start against silently "
          "weaker floors",
          e.path, e.detail);
    case OrgRevocationErrc::kUnsupportedVersion:
      return fmt::format(
          "revocation state file at {} has unsupported version {} (this build supports {})",
          e.path, e.version, kRevocationStateVersion);
    case OrgRevocationErrc::kIo:
      return fmt::format("revocation state I/O at {}: {}", e.path, e.detail);
    case OrgRevocationErrc::kParentSyncFailed:
      return fmt::format(
          "revocation state at {}: rename landed but the parent-directory fsync failed ({}); "
          "disk and memory can no longer be proven synchronized — path poisoned until a locked "
          "reread and a successful parent-directory fsync recover it",
          e.path, e.detail);
    case OrgRevocationErrc::kPoisoned:
      return fmt::format(
          "revocation store path {} is poisoned after a durability-uncertain write; recovery "
          "requires a locked reread republished through the shared store plus a successful "
          "parent-directory fsync (restarting the process is one route, not the requirement)",
          e.path);
    case OrgRevocationErrc::kWouldLowerInstalled:
      return fmt::format(
          "refusing to replace the installed revocation store with {}: its live view is lower "
          "on at least one (org, member) floor — an installed floor never lowers; apply a "
          "bundle instead",
          e.path);
    case OrgRevocationErrc::kSidecarIdentityChanged:
      return fmt::format(
          "revocation store path {} is bound to a different .lock sidecar identity than the one "
          "just opened — the sidecar was recreated or replaced while a same-path core is still "
          "live; refusing to fork the path into two independent security views",
          e.path);
  }
  // Reached only when code holds a value outside the enumerators, since every case above returns.
  return "revocation store error";
}

namespace {

OrgRevocationError io_error(const fs::path& path, std::string detail) {
  return {OrgRevocationErrc::kIo, path_text(path), std::move(detail)};
}

}  // namespace

// The two kinds of identity are hashed separately. An inode identity never equals a path identity,
// so a collision between them costs a comparison and nothing more.
std::size_t BackingIdHash::operator()(const BackingId& id) const noexcept {
  if (const auto* inode = std::get_if<BackingId::Inode>(&id.value)) {
    return std::hash<std::uint64_t>{}(inode->dev * 0x9e3779b97f4a7c15ULL ^ inode->ino);
  }
  return fs::hash_value(std::get<fs::path>(id.value)) ^ 0x5bd1e995;
}

// ---- poison registry ----

namespace {

// Poison is recorded twice: by sidecar identity, and by path key with the identities seen under
// it. The path entry keeps a path poisoned after its sidecar is recreated with a new inode, and
// tells clear_poison which older identities to remove.
struct PoisonRegistry {
  std::mutex mutex;
  std::unordered_set<BackingId, BackingIdHash> poisoned_ids;
  std::map<fs::path, std::vector<BackingId>> poisoned_paths;
};

// Process-wide and never destroyed, so that no opening late in the process's exit finds it
// gone.
PoisonRegistry& poison_registry() {
  static auto* registry = new PoisonRegistry;
  return *registry;
}

struct PoisonKeyMemo {
  std::mutex mutex;
  std::map<fs::path, fs::path> canonical;
};

PoisonKeyMemo& poison_key_memo() {
  static auto* memo = new PoisonKeyMemo;
  return *memo;
}

}  // namespace

fs::path poison_path_key(const fs::path& path) {
  auto& memo = poison_key_memo();
  {
    // The mutex is not held across the file-system call below, so two threads may resolve the same
    // path at once; the later one overwrites the entry.
    std::lock_guard guard(memo.mutex);
    if (auto it = memo.canonical.find(path); it != memo.canonical.end()) return it->second;
  }
  auto canonical = canonical_path(path);
  // A failed resolution is not remembered, so a later call tries again; until then the path as
  // given serves as the key.
  if (!canonical) return path;
  std::lock_guard guard(memo.mutex);
  memo.canonical.insert_or_assign(path, *canonical);
  return *canonical;
}

bool is_poisoned(const BackingId& id, const fs::path& backing_path) {
  // The key is computed before the registry mutex is taken, because it may touch the file system
  // and the mutex is shared by every store in the process.
  const fs::path key = poison_path_key(backing_path);
  auto& registry = poison_registry();
  std::lock_guard guard(registry.mutex);
  // Either match is enough: the identity catches another path to the same sidecar, the key catches
  // the same path with a different sidecar.
  return registry.poisoned_ids.contains(id) || registry.poisoned_paths.contains(key);
}

void poison_backing(const BackingId& id, const fs::path& backing_path) {
  const fs::path key = poison_path_key(backing_path);
  auto& registry = poison_registry();
  std::lock_guard guard(registry.mutex);
  registry.poisoned_ids.insert(id);
  auto& ids = registry.poisoned_paths[key];
  // Poisoning the same identity twice leaves one entry, so repeated failed writes do not grow the
  // list.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void StoreCore::clear_poison() {
  // A PublicationPin holds this mutex, so the poison state it reported cannot be cleared while the
  // pin lives.
  std::lock_guard pin(publication_lock);
  const fs::path key = poison_path_key(backing_path);
  auto& registry = poison_registry();
  std::lock_guard guard(registry.mutex);
  if (auto it = registry.poisoned_paths.find(key); it != registry.poisoned_paths.end()) {
    // If the path was poisoned under inode 7 and again under inode 9 after the sidecar was
    // recreated, both identities go here; erasing only the current one would leave 7 poisoned for
    // good.
    for (const auto& id : it->second) registry.poisoned_ids.erase(id);
    registry.poisoned_paths.erase(it);
  }
  registry.poisoned_ids.erase(backing_id);
}

// ---- core registry ----

namespace {

// Cores are held weakly: a core lives as long as some handle owns it, and the entries of dead
// cores are pruned by the next opening that gets this far.
struct CoreRegistry {
  std::mutex mutex;
  std::unordered_map<BackingId, std::weak_ptr<StoreCore>, BackingIdHash> cores_by_id;
  std::map<fs::path, BackingId> ids_by_path;
};

CoreRegistry& core_registry() {
  static auto* registry = new CoreRegistry;
  return *registry;
}

// Null both for an identity never opened and for one whose core has already died.
std::shared_ptr<StoreCore> live_core(const BackingId& id) {
  auto& registry = core_registry();
  std::lock_guard guard(registry.mutex);
  const auto it = registry.cores_by_id.find(id);
  return it == registry.cores_by_id.end() ? nullptr : it->second.lock();
}

}  // namespace

// ---- subscriptions ----

namespace {

// The leases whose callbacks run on this thread, innermost last.
std::vector<const SubscriptionLease*>& active_leases() {
  thread_local std::vector<const SubscriptionLease*> leases;
  return leases;
}

// Leaves the lease consistent however the callback ends.
struct LeaveOnDrop {
  SubscriptionLease* lease;
  ~LeaveOnDrop() {
    auto& leases = active_leases();
    // The search runs from the innermost run outwards, so a nested run of the same lease removes
    // its own entry. With leases [A, B, A] it stops at index 2, and next(it).base() is the forward
    // iterator to that same element.
    if (auto it = std::find(leases.rbegin(), leases.rend(), lease); it != leases.rend()) {
      leases.erase(std::next(it).base());
    }
    // The count drops and the waiter is woken under the lease mutex, so a release between its
    // check and its wait cannot miss the wake-up.
    std::lock_guard guard(lease->mutex);
    if (--lease->in_flight == 0) lease->idle.notify_all();
  }
};

}  // namespace

void StoreCore::run_subscribers(std::span<const RaisedFloor> raised) const {
  std::vector<std::shared_ptr<const FloorsRaisedCallback>> callbacks;
  {
    // Only the pointers are copied under the lock and the callbacks run without it, so a callback
    // may itself subscribe or release. A subscription added during the run is first called in the
    // next one.
    std::shared_lock guard(subscribers_lock);
    callbacks.reserve(subscribers.size());
    for (const auto& [id, callback] : subscribers) callbacks.push_back(callback);
  }
  for (auto& callback : callbacks) {
    (*callback)(raised);
    // Drops this reference as soon as the run ends, so whatever a callback unsubscribed meanwhile
    // has captured is not kept until the whole loop is done.
    callback.reset();
  }
}

void StoreCore::notify(std::span<const RaisedFloor> raised) const {
  // An empty list tells subscribers that the authority changed, so a republish that raised nothing
  // must not reach them.
  if (raised.empty()) return;
  run_subscribers(raised);
}

void StoreCore::notify_authority_changed() const { run_subscribers({}); }

// Builds the pointwise maximum of the file and the live floors and returns the pairs that rose.
// Live {A: 5, B: 2} with a file of {A: 3, C: 4} gives {A: 5, B: 2, C: 4}, and only C is returned.
std::vector<RaisedFloor> StoreCore::republish(const FloorMap& reread) {
  // Taken before the published lock, so a PublishGuard holder stops a republish before it can
  // block readers.
  std::lock_guard publishing(publish_lock);
  std::unique_lock writing(published);
  FloorMap merged = reread;
  for (const auto& [key, floor] : state->floors()) {
    // A pair the file lacks starts here at 0 and takes the live floor, so removing an entry from
    // the file does not lower it in a running process.
    auto& slot = merged[key];
    slot = std::max(slot, floor);
  }
  std::vector<RaisedFloor> raised;
  for (const auto& [key, floor] : merged) {
    // Compares against the old state, so this loop has to finish before the state is replaced
    // below.
    if (floor > state->floor_for(key.org, key.member)) raised.push_back({key.org, key.member, floor});
  }
  state = std::make_shared<const OrgRevocationState>(std::move(merged));
  // At the maximum the generation stays put instead of wrapping to 0, where an old planned
  // generation could match again; the flag makes every later pin refuse to match. Otherwise it
  // advances on each republish, even when no floor rose.
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    generation_exhausted.store(true);
  } else {
    ++generation;
  }
  return raised;
}

RaiseSubscription& RaiseSubscription::operator=(RaiseSubscription&& other) noexcept {
  if (this != &other) {
    // Ends the subscription held so far, waiting for its running callback if need be, before
    // taking over the other one. The moved-from object has no lease left, so its own release does
    // nothing.
    release();
    core_ = std::move(other.core_);
    lease_ = std::move(other.lease_);
    id_ = other.id_;
  }
  return *this;
}

// Closes the lease first, then waits for runs in progress, and only then removes the entry.
// Closing is what stops a callback whose pointer run_subscribers has already copied, which removal
// from the list alone would not.
void RaiseSubscription::release() noexcept {
  if (!lease_) return;
  const auto lease = std::move(lease_);
  const auto& leases = active_leases();
  // The stack is per thread, so this is true only when the release is called, directly or through
  // nested callbacks, from a run of this very lease on this thread.
  const bool inside_own_callback = std::find(leases.begin(), leases.end(), lease.get()) != leases.end();
  {
    std::unique_lock guard(lease->mutex);
    lease->closed = true;
    // From inside one of its own runs on this thread, waiting would never end; that run
    // finishes normally.
    if (!inside_own_callback) lease->idle.wait(guard, [&] { return lease->in_flight == 0; });
  }
  // The core may already be gone, and its subscriber list with it. The list lock is taken only
  // after the wait above, because a callback still running may need that lock to subscribe or
  // release.
  if (auto core = core_.lock()) {
    std::unique_lock guard(core->subscribers_lock);
    std::erase_if(core->subscribers, [&](const auto& s) { return s.first == id_; });
  }
  core_.reset();
}

RaiseSubscription OrgRevocationStore::subscribe_floors_raised(FloorsRaisedCallback callback) const {
  auto lease = std::make_shared<SubscriptionLease>();
  auto wrapper = std::make_shared<const FloorsRaisedCallback>(
      [lease, callback = std::move(callback)](std::span<const RaisedFloor> raised) {
        {
          // The closed check and the count form one step under the mutex: a release either finds
          // this run counted and waits for it, or this run finds the lease closed and returns.
          std::lock_guard guard(lease->mutex);
          if (lease->closed) return;
          ++lease->in_flight;
        }
        active_leases().push_back(lease.get());
        // Undoes the count and the stack entry even when the callback throws; otherwise a later
        // release would wait forever.
        LeaveOnDrop leave{lease.get()};
        callback(raised);
      });
  const std::uint64_t id = core_->next_subscription_id.fetch_add(1);
  {
    std::unique_lock guard(core_->subscribers_lock);
    core_->subscribers.emplace_back(id, std::move(wrapper));
  }
  return RaiseSubscription(core_, std::move(lease), id);
}

// ---- store handle ----

std::shared_ptr<const OrgRevocationState> OrgRevocationStore::snapshot() const {
  std::shared_lock guard(core_->published);
  // The lock covers only the copying of the pointer; the state it points to is immutable and can
  // be read without it.
  return core_->state;
}

Publication OrgRevocationStore::publication() const {
  std::shared_lock guard(core_->published);
  return {core_->generation, core_->generation_exhausted.load()};
}

bool OrgRevocationStore::is_poisoned() const {
  // The org:: prefix is needed because the member function of the same name hides the free one.
  return org::is_poisoned(core_->backing_id, core_->backing_path);
}

// The publication mutex holds off changes to the poison state and the shared lock holds off
// republish, so the values copied here stay true for the pin's lifetime. The thread holding a pin
// must not reopen the same file, since republish would wait for that shared lock.
PublicationPin OrgRevocationStore::pin_publication() const {
  PublicationPin pin;
  pin.publication_ = std::unique_lock(core_->publication_lock);
  pin.published_ = std::shared_lock(core_->published);
  pin.generation_ = core_->generation;
  pin.exhausted_ = core_->generation_exhausted.load();
  pin.poisoned_ = org::is_poisoned(core_->backing_id, core_->backing_path);
  return pin;
}

PublishGuard OrgRevocationStore::lock_publish(const OrgRevocationStore* other) const {
  PublishGuard guard;
  StoreCore* first = core_.get();
  // Two handles on one core count as one, because a thread must not lock the same std::mutex
  // twice.
  StoreCore* second = other != nullptr && other->core_ != core_ ? other->core_.get() : nullptr;
  // A fixed order means that a.lock_publish(&b) and b.lock_publish(&a) on two threads cannot each
  // hold the lock the other needs.
  if (second != nullptr && second->backing_path < first->backing_path) std::swap(first, second);
  guard.locks_.emplace_back(first->publish_lock);
  if (second != nullptr) guard.locks_.emplace_back(second->publish_lock);
  return guard;
}

const fs::path& OrgRevocationStore::backing_path() const noexcept { return core_->backing_path; }
const BackingId& OrgRevocationStore::backing_id() const noexcept { return core_->backing_id; }

// ---- opening ----

namespace {

// The backing path of a store, located and locked: what an opening and a writer both start
// with. The sidecar descriptor holds the lock until it is closed.
struct LockedBacking {
  fs::path backing;
  fs::path canonical_parent;
  core::Fd sidecar{-1};
  BackingId id;
};

// Splits the path into its parent and a final normal name, the way path components are
// read: repeated separators, a trailing separator and "." after the first component are
// ignored.
std::optional<std::pair<fs::path, fs::path>> split_final_name(const fs::path& path) {
  // "/a//b/./c/" yields the parts a, b and c, hence the parent "/a/b" and the name "c". A bare "c"
  // gets the parent ".".
  std::vector<std::string> parts;
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t next = std::min(text.find('/', pos), text.size());
    std::string part = text.substr(pos, next - pos);
    if (!part.empty() && (part != "." || (parts.empty() && !absolute))) parts.push_back(std::move(part));
    pos = next + 1;
  }
  // "/", "." and paths ending in ".." name no file of their own, so there is nothing to lock.
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
  fs::path parent = absolute ? fs::path("/") : fs::path();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  if (parent.empty()) parent = ".";
  return std::pair{parent, fs::path(parts.back())};
}

// Takes the exclusive lock on fd, giving up once `timeout` has passed: a holder that never
// lets go (a hung tool, a stopped process) must not hang node construction.
bool lock_with_timeout(int fd, std::chrono::milliseconds timeout, int* err) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the wait length independent of changes to the system time.
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  constexpr auto kMaxPause = std::chrono::milliseconds(20);
  for (;;) {
    // flock has no timeout of its own, so the lock is polled without blocking. The attempt comes
    // before the deadline check, so even a zero timeout tries once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *err = errno;
      return false;
    }
    const auto now = Clock::now();
    // An err of 0 tells the caller that time ran out, as opposed to a real flock failure, which
    // leaves its errno there.
    if (now >= deadline) {
      *err = 0;
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms, each cut to the time left, so a short hold is
    // noticed quickly and a long one costs little.
    pause = std::min(pause * 2, kMaxPause);
  }
}

std::expected<LockedBacking, OrgRevocationError> locate_and_lock(
    const fs::path& path, std::chrono::milliseconds timeout) {
  auto split = split_final_name(path);
  if (!split) return std::unexpected(io_error(path, "backing path has no final component"));
  // The split drops a trailing "/" or "/."; the path still names a directory, refused here as
  // by every other locked store.
  if (auto named = core::lock_path_for(path); !named) return std::unexpected(io_error(path, core::message(named.error())));
  // Only the parent is resolved. Different spellings of a directory then lead to one backing path,
  // while the final name may not exist yet and must not be followed if it is a symlink.
  auto parent = canonical_path(split->first);
  if (!parent) {
    return std::unexpected(
        io_error(path, "cannot canonicalize parent directory: " + os_error_text(parent.error())));
  }
  int err = 0;
  LockedBacking out;
  out.canonical_parent = *parent;
  out.backing = *parent / split->second;

  // A missing file passes: a writer is about to create it, and an opening reports it as
  // kStateMissing later.
  if (auto pre = open_regular_nofollow(out.backing); !pre && !pre.error().not_found()) {
    return std::unexpected(io_error(
        path, "refusing non-regular backing path (symlink/FIFO/other): " + pre.error().text));
  }

  const auto lock_failure = [&](std::string detail) {
    return std::unexpected(io_error(out.backing, "state lock: " + detail));
  };
  const fs::path sidecar = *core::lock_path_for(out.backing);  // the split gave it a final name
  int fd;
  do {
    // O_NOFOLLOW refuses a symlink, O_NONBLOCK keeps a FIFO from hanging the open, and O_CLOEXEC
    // keeps an executed child program from inheriting the descriptor and with it the lock.
    fd = ::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                static_cast<mode_t>(core::kOwnerOnlyFileMode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lock_failure(os_error_text(errno));
  out.sidecar = core::Fd(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return lock_failure(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return lock_failure("refusing non-regular file: lock files must be regular files");
  }
  if (!lock_with_timeout(fd, timeout, &err)) {
    if (err != 0) return lock_failure(os_error_text(err));
    return lock_failure(fmt::format("timed out after {} ms waiting for the exclusive lock on {}",
                                    timeout.count(), path_text(sidecar)));
  }
  // The link count is read again once the lock is held, since the sidecar may have changed during
  // the wait. A count of 0 means it was deleted: a lock on it would not exclude anyone who creates
  // a new one.
  if (::fstat(fd, &st) != 0) return lock_failure(os_error_text(errno));
  if (st.st_nlink != 1) {
    return lock_failure(fmt::format(
        "refusing .lock sidecar with {} hard links (expected 1) — a hard-linked sidecar would "
        "alias two backing paths",
        static_cast<std::uint64_t>(st.st_nlink)));
  }
  if (::fstat(fd, &st) == 0) {
    // The identity comes from the sidecar because each write replaces the state file by rename and
    // so gives it a new inode, while the sidecar stays in place.
    out.id.value = BackingId::Inode{static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino)};
  } else {
    out.id.value = out.backing;
  }
  return out;
}

json::Result<OrgId> read_org_id(json::Value v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  auto id = OrgId::from_hex(v.as_string());
  if (!id) return std::unexpected(json::custom_error(id.error(), v));
  return *id;
}

struct PersistedFloor {
  FloorKey key;
  std::uint32_t floor = 0;
};

json::Result<PersistedFloor> read_persisted_floor(json::Value v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct PersistedFloor"));
  PersistedFloor out;
  auto done = json::RecordReader::for_struct(v, "PersistedFloor")
                  .required("org", out.key.org, read_org_id)
                  .required("member", out.key.member)
                  .required("floor", out.floor)
                  .deny_unknown_fields()
                  .finish();
  if (!done) return std::unexpected(done.error());
  return out;
}

struct PersistedStateFile {
  std::uint32_t version = 0;
  std::vector<PersistedFloor> floors;
};

// Checks the shape only; parse_state compares the version after the whole record has been read, so
// a file with unknown members is reported as corrupt whatever its version.
json::Result<PersistedStateFile> read_state_file(json::Value v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct PersistedStateFile"));
  PersistedStateFile out;
  auto done = json::RecordReader::for_struct(v, "PersistedStateFile")
                  .required("version", out.version)
                  .required("floors", out.floors, [](json::Value floors) -> json::Result<std::vector<PersistedFloor>> {
                    if (!floors.is_array()) return std::unexpected(json::invalid_type(floors, "a sequence"));
                    if (auto d = json::check_depth(floors); !d) return std::unexpected(d.error());
                    std::vector<PersistedFloor> entries;
                    entries.reserve(floors.size());
                    for (json::Value e : floors.elements()) {
                      auto entry = read_persisted_floor(e);
                      if (!entry) return std::unexpected(entry.error());
                      entries.push_back(*entry);
                    }
                    return entries;
                  })
                  .deny_unknown_fields()
                  .finish();
  if (!done) return std::unexpected(done.error());
  return out;
}

// Parses and validates the bytes of a state file read from `backing`.
std::expected<FloorMap, OrgRevocationError> parse_state(const fs::path& backing, ByteView bytes) {
  auto parsed = json::read_document(as_text(bytes), read_state_file);
  if (!parsed) {
    return std::unexpected(
        OrgRevocationError{OrgRevocationErrc::kStateCorrupt, path_text(backing), parsed.error().to_string()});
  }
  if (parsed->version != kRevocationStateVersion) {
    return std::unexpected(OrgRevocationError{OrgRevocationErrc::kUnsupportedVersion,
                                              path_text(backing), {}, parsed->version});
  }
  FloorMap floors;
  for (const auto& entry : parsed->floors) {
    // Zeros are skipped before the duplicate check: a pair listed with 0 and 5 loads as 5, while
    // the same pair listed twice with 5 is corrupt.
    if (entry.floor == 0) continue;
    if (!floors.emplace(entry.key, entry.floor).second) {
      return std::unexpected(OrgRevocationError{OrgRevocationErrc::kStateCorrupt, path_text(backing),
                                                "duplicate (org, member) floor entry"});
    }
  }
  return floors;
}

}  // namespace

std::expected<OrgRevocationStore, OrgRevocationError> OrgRevocationStore::open_existing(
    const fs::path& path, std::chrono::milliseconds lock_timeout) {
  auto locked = locate_and_lock(path, lock_timeout);
  if (!locked) return std::unexpected(locked.error());
  const fs::path& backing = locked->backing;

  // Asked while the sidecar lock is held. A writer poisons the path before it lets go of that
  // lock, so an opening that waited for it sees the poison.
  const bool poisoned = org::is_poisoned(locked->id, backing);
  // The flush comes before the read, so the floors republished below come from a directory entry
  // known to be on disk. If it fails, the path stays poisoned and the next opening tries again.
  if (poisoned && !core::fsync_dir(locked->canonical_parent)) {
    return std::unexpected(OrgRevocationError{OrgRevocationErrc::kPoisoned, path_text(backing)});
  }

  // Floors another account could write would let it lift revocations.
  auto bytes = read_trusted_nofollow(backing);
  if (!bytes) {
    if (bytes.error().not_found()) {
      return std::unexpected(OrgRevocationError{OrgRevocationErrc::kStateMissing, path_text(backing)});
    }
    return std::unexpected(io_error(backing, bytes.error().text));
  }
  auto floors = parse_state(backing, *bytes);
  if (!floors) return std::unexpected(floors.error());

  std::shared_ptr<StoreCore> shared;
  std::vector<RaisedFloor> raised;
  {
    auto& registry = core_registry();
    std::unique_lock guard(registry.mutex);
    // Dead cores go first, then the paths bound to them, so a recreated sidecar is accepted once
    // no core for its path is alive and refused below while one is.
    std::erase_if(registry.cores_by_id, [](const auto& entry) { return entry.second.expired(); });
    std::erase_if(registry.ids_by_path,
                  [&](const auto& entry) { return !registry.cores_by_id.contains(entry.second); });
    if (auto bound = registry.ids_by_path.find(backing);
        bound != registry.ids_by_path.end() && bound->second != locked->id) {
      return std::unexpected(
          OrgRevocationError{OrgRevocationErrc::kSidecarIdentityChanged, path_text(backing)});
    }
    registry.ids_by_path.insert_or_assign(backing, locked->id);
    if (auto found = registry.cores_by_id.find(locked->id); found != registry.cores_by_id.end()) {
      shared = found->second.lock();
    }
    if (shared) {
      // republish may wait for a PublishGuard held elsewhere; keeping the registry mutex meanwhile
      // would stall the openings of unrelated files.
      guard.unlock();
      raised = shared->republish(*floors);
    } else {
      // A new core has no subscribers yet, so raised stays empty on this branch.
      shared = std::make_shared<StoreCore>(backing, locked->id, std::move(*floors));
      registry.cores_by_id.insert_or_assign(locked->id, shared);
    }
  }

  // Cleared only after the republish. Done earlier, a pin could find the path unpoisoned at the
  // old generation and match a commit planned before the reread.
  if (poisoned) shared->clear_poison();
  // The lock is released before any callback runs. A callback that opens or writes the same file
  // uses a new descriptor, which would otherwise wait on this one until the timeout.
  locked->sidecar.close();
  shared->notify(raised);
  if (poisoned) shared->notify_authority_changed();
  return OrgRevocationStore(std::move(shared));
}

// ---- writing ----

std::string encode_revocation_state(const FloorMap& floors) {
  std::string out = fmt::format("{{\"version\":{},\"floors\":[", kRevocationStateVersion);
  bool first = true;
  // The map's key order makes equal floors produce identical text, whatever order they were added
  // in.
  for (const auto& [key, floor] : floors) {
    if (floor == 0) continue;
    out += fmt::format("{}{{\"org\":\"{}\",\"member\":\"{}\",\"floor\":{}}}", first ? "" : ",",
                       key.org.to_hex(), key.member.to_hex(), floor);
    first = false;
  }
  out += "]}\n";
  return out;
}

// Changes only the file: a live core in this process keeps its floors until the next opening
// republishes them.
std::expected<void, OrgRevocationError> write_revocation_state(
    const fs::path& path, const FloorMap& floors, std::chrono::milliseconds lock_timeout) {
  auto locked = locate_and_lock(path, lock_timeout);
  if (!locked) return std::unexpected(locked.error());
  const fs::path& backing = locked->backing;

  FloorMap merged;
  if (auto bytes = read_regular_nofollow(backing)) {
    auto current = parse_state(backing, *bytes);
    if (!current) return std::unexpected(current.error());
    merged = std::move(*current);
  } else if (!bytes.error().not_found()) {
    return std::unexpected(io_error(backing, bytes.error().text));
  }
  for (const auto& [key, floor] : floors) {
    if (floor == 0) continue;
    // A file holding {A: 5} and a request for {A: 3, B: 2} produce {A: 5, B: 2}.
    auto& slot = merged[key];
    slot = std::max(slot, floor);
  }

  const std::string text = encode_revocation_state(merged);
  auto written = core::write_atomic(backing, as_bytes(text), core::kOwnerOnlyFileMode);
  if (written) return {};
  const auto& e = written.error();
  // The failed step is recognised by its text, so these strings must stay equal to the names
  // write_atomic reports; a mismatch would turn this case into a plain I/O error and leave the
  // path unpoisoned.
  if (e.op == "open directory" || e.op == "fsync directory") {
    // The new file is in place but may not survive a crash: readers fail closed until a
    // locked reread with a working directory flush recovers the path.
    if (auto live = live_core(locked->id)) {
      // Waits for outstanding pins, so no commit relying on an unpoisoned path is overtaken.
      // Without a live core there are no pins, and none can be created for this identity while the
      // sidecar lock is held here.
      std::lock_guard pin(live->publication_lock);
      poison_backing(locked->id, backing);
    } else {
      poison_backing(locked->id, backing);
    }
    return std::unexpected(
        OrgRevocationError{OrgRevocationErrc::kParentSyncFailed, path_text(backing), core::message(e)});
  }
  return std::unexpected(io_error(backing, core::message(e)));
}

}  // namespace vyx::mesh::org
