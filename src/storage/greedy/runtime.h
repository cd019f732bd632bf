#pragma once

// The greedy cache runtime: the node's greedy observer. For every channel event the node takes
// in, a task of its own decides whether to keep a copy (scope, placement intent, colocation and
// an I/O token bucket), then appends the payload to an in-memory log file per channel hint,
// "dorozivod/greedy/" and the hint's four hex digits, trimmed to the per-channel cap as it
// grows. A registry keeps the byte totals and evicts whole channels, earliest admitted first,
// once the total passes the total cap; an evicted channel's content is dropped. The publisher of
// each newly cached channel gets a chain tag through the node, withdrawn once no cached channel
// carries that origin any more.
//
// The packet header carries only the low 16 bits of a channel's id, and the file names and
// metric labels are built from them: channels whose hints are equal share one cache file, one
// registry entry and one metrics row. Origins are counted per entry, so a chain tag stays while
// any cached entry still carries its origin.
//
// At most `observer_inflight_cap` events are in process at once; more are dropped and counted,
// never queued. Installing, removing and data gravity go through a GreedySwitch. Removal stops
// new work; tasks already running finish with their own reference to the runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/rt/join_handle.h"
#include "core/rt/mutex.h"
#include "core/rt/semaphore.h"
#include "core/rt/task_group.h"
#include "mesh/capability/capability_set.h"
#include "mesh/fold/placement.h"
#include "mesh/node/greedy_observer.h"
#include "storage/blob/adapter.h"
#include "storage/greedy/admission.h"
#include "storage/greedy/gravity.h"
#include "storage/greedy/metrics.h"
#include "storage/greedy/settings.h"
#include "storage/rezaz/manager.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::greedy {

inline constexpr std::string_view kCacheFilePrefix = "dorozivod/greedy/";

// Where the runtime announces and withdraws the chain tags of cached publishers.
class ChainTagSink {
 public:
  using Result = std::expected<void, std::string>;
  virtual ~ChainTagSink() = default;
  virtual rt::awaitable<Result> announce_chain(std::uint64_t origin, std::uint64_t sequence) = 0;
  virtual rt::awaitable<Result> withdraw_chain(std::uint64_t origin) = 0;
};

// A mesh node seen through both sinks. Holds it weakly: a sink outliving its node does nothing.
class NodeSinks final : public ChainTagSink, public HeatSink {
 public:
  explicit NodeSinks(std::weak_ptr<mesh::node::MeshNode> node) : node_(std::move(node)) {}
  rt::awaitable<ChainTagSink::Result> announce_chain(std::uint64_t origin, std::uint64_t sequence) override;
  rt::awaitable<ChainTagSink::Result> withdraw_chain(std::uint64_t origin) override;
  rt::awaitable<HeatSink::Result> announce_heat(std::uint64_t origin, double score) override;
  rt::awaitable<HeatSink::Result> withdraw_heat(std::uint64_t origin) override;
  rt::awaitable<HeatSink::Result> announce_heat_batch(HeatSink::Batch batch) override;

 private:
  std::weak_ptr<mesh::node::MeshNode> node_;
};

// "dorozivod/greedy/" and the hint as four lower-case hex digits.
std::string cache_channel_name(std::uint16_t hint);
// One optional "+", then 1 to 16 hex digits of either case.
std::optional<std::uint64_t> parse_colocation_target(std::string_view text);

struct GreedyCacheEntry {
  std::uint64_t bytes = 0;        // payload bytes the channel's copy held when last accounted
  std::uint64_t origin_hash = 0;  // 0: none
  std::uint64_t tick = 0;
  rezaz::RezazFile file;
  std::chrono::steady_clock::time_point admitted_at;
};

// The cached channels in admission order, with per-origin entry counts. Not synchronised: the
// runtime keeps it behind one mutex.
class GreedyCacheRegistry {
 public:
  explicit GreedyCacheRegistry(std::uint64_t total_cap) : total_cap_(total_cap) {}

  // One evicted channel, and whether its origin is now carried by no cached entry.
  struct Evicted {
    std::string channel;
    std::uint64_t origin_hash = 0;
    bool origin_gone = false;
  };

  GreedyCacheEntry* find(const std::string& channel);
  // A new entry (the channel must have none), taking the next admission tick.
  GreedyCacheEntry& insert(const std::string& channel, rezaz::RezazFile file, std::chrono::steady_clock::time_point now);
  // Sets the entry's origin, moving its count from the old origin to the new one; true when
  // the old origin's count reached 0.
  bool set_origin_hash(const std::string& channel, std::uint64_t origin);
  // Counts the channel (when it still has an entry) at what its copy holds now, trimmed to its
  // own cap, and evicts, earliest admitted first, while the total is above the cap; evicted
  // files are emptied.
  std::vector<Evicted> account(const std::string& channel);

  bool carries(std::uint64_t origin) const { return origin != 0 && origin_counts_.contains(origin); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t total_bytes() const noexcept { return total_; }
  std::size_t origin_count(std::uint64_t origin) const;

 private:
  // True when the count reached 0.
  bool remove_origin(std::uint64_t origin);

  std::map<std::string, GreedyCacheEntry, std::less<>> entries_;
  std::map<std::uint64_t, std::size_t> origin_counts_;
  std::map<std::uint64_t, std::string> admission_;
  std::uint64_t next_tick_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t total_cap_;
};

class GreedyRuntime final : public mesh::node::hooks::GreedyObserver,
                            public std::enable_shared_from_this<GreedyRuntime> {
 public:
  struct Parts {
    GreedyConfig config;  // validated already
    std::shared_ptr<rezaz::Rezaz> rezaz;
    std::shared_ptr<ChainTagSink> chain_sink;
    mesh::capability::CapabilitySet local;
    mesh::fold::IntentRegistry intents;
    rt::Handle runtime;  // where the dispatch tasks run
  };
  explicit GreedyRuntime(Parts parts);

  // Never waits: takes a permit or drops the event (counted), then hands the event to a task.
  void observe_event(std::uint16_t channel_hint, std::uint64_t origin_hash,
                     const mesh::capability::CapabilitySet& publisher_caps, ByteView frame) override;
  // The dispatch of one event, as the task runs it (tests drive it directly).
  rt::awaitable<void> dispatch(std::string channel, std::uint64_t origin_hash,
                               std::shared_ptr<const mesh::capability::CapabilitySet> publisher, Bytes payload);

  std::size_t cached_channel_count() const;
  std::uint64_t cached_bytes() const;
  // The cache file of a channel hint while it is cached.
  std::optional<rezaz::RezazFile> cache_file(std::uint16_t hint) const;
  std::string prometheus_text() const { return greedy::prometheus_text(metrics_->snapshot()); }
  const std::shared_ptr<GreedyMetricsRegistry>& metrics() const noexcept { return metrics_; }
  const GreedyConfig& config() const noexcept { return parts_.config; }
  // Dispatch tasks in flight.
  std::size_t tasks_in_flight() const { return tasks_.size(); }

  // ---- data gravity ----
  void set_gravity(std::shared_ptr<GravityState> state);
  std::shared_ptr<GravityState> gravity() const;
  // One read of an origin's data, counted on its heat counter (created at the policy's
  // half-life); nothing while gravity is off or for origin 0.
  void note_origin_read(std::uint64_t origin, meshblob::HeatClock::time_point now);

  // ---- the prefetching blob adapter: nothing in this system attaches one ----
  void attach_prefetch_adapter(std::shared_ptr<blob::BlobAdapter> adapter);

  const rt::Handle& handle() const noexcept { return parts_.runtime; }
  // Stops taking tasks; those running finish.
  void stop() { tasks_.stop(); }

 private:
  bool admit_bandwidth(std::uint64_t n, std::chrono::steady_clock::time_point now);
  // Whether a cached entry carries `origin` now.
  bool carried(std::uint64_t origin) const;
  void spawn_blob_prefetch(const blob::BlobRef& ref);

  Parts parts_;
  std::vector<mesh::capability::Tag> local_tags_;
  std::shared_ptr<GreedyMetricsRegistry> metrics_ = std::make_shared<GreedyMetricsRegistry>();
  rt::Semaphore inflight_;
  rt::TaskGroup tasks_;

  // Taken before the gravity table's mutex, which an eviction holds inside it to drop heat.
  mutable std::mutex registry_mutex_;
  GreedyCacheRegistry registry_;  // guarded by registry_mutex_
  // Held across each chain announcement or withdrawal, so that they go out one at a time.
  rt::Mutex chain_mutex_;

  std::mutex bucket_mutex_;
  double tokens_;                                   // guarded by bucket_mutex_
  double rate_;                                     // bytes per second
  double capacity_;                                 // bytes
  std::chrono::steady_clock::time_point refilled_;  // guarded by bucket_mutex_

  mutable std::shared_mutex gravity_mutex_;
  std::shared_ptr<GravityState> gravity_;  // guarded by gravity_mutex_

  mutable std::shared_mutex prefetch_mutex_;
  std::shared_ptr<blob::BlobAdapter> prefetch_adapter_;  // guarded by prefetch_mutex_
};

// The record of an installed runtime: the node observing through it, the runtime, and the
// gravity tick task.
struct GreedyWiring {
  std::shared_ptr<mesh::node::MeshNode> node;
  std::shared_ptr<GreedyRuntime> runtime;
  std::mutex tick_mutex;
  std::unique_ptr<rt::TaskGroup> tick;  // guarded by tick_mutex
  // Ends the tick, empties the node's observer slot and stops the runtime.
  ~GreedyWiring();
};

// The greedy slot of a log manager: at most one installed runtime. Thread-safe.
class GreedySwitch {
 public:
  // Validates `config` first (also when a runtime is installed), then installs a fresh runtime
  // as the node's observer unless one is installed already (which is kept, unchanged).
  std::expected<void, GreedyConfigError> enable(std::shared_ptr<mesh::node::MeshNode> node,
                                                std::shared_ptr<rezaz::Rezaz> rezaz, GreedyConfig config,
                                                mesh::capability::CapabilitySet local,
                                                mesh::fold::IntentRegistry intents, rt::Handle runtime,
                                                std::shared_ptr<ChainTagSink> chain_sink = nullptr);
  // Releases the installed runtime, if any.
  void disable();
  // Validates the policy, then (with a runtime installed) gives it a fresh heat table and
  // starts the tick, replacing an earlier one. A zero interval is refused: the tick cannot run
  // with no period.
  std::expected<void, DataGravityPolicyError> enable_gravity(std::shared_ptr<HeatSink> sink, DataGravityPolicy policy,
                                                             std::chrono::milliseconds tick_interval);
  void disable_gravity();

  std::size_t cached_channel_count() const;
  // The empty text when no runtime is installed.
  std::string prometheus_text() const;
  std::shared_ptr<GreedyRuntime> runtime() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<GreedyWiring> wiring_;  // guarded by mutex_
};

}  // namespace vyx::greedy
