/*
 * Turns the mesh events the node hands over into entries of a bounded in-memory cache, and keeps
 * chain tags and heat in line with what is cached. observe_event copies an event into a task;
 * there dispatch runs the admission checks, appends the payload, accounts for the bytes and tells
 * the chain sink about origins gained or lost. GreedyCacheRegistry does no locking, so the runtime
 * reaches it under registry_mutex_, which is released before any co_await. GreedySwitch installs a
 * runtime and its gravity tick, and the destructor of GreedyWiring takes them down again.
 */
#include "storage/greedy/runtime.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "mesh/channel/channel_name.h"
#include "mesh/node/mesh_node.h"
#include "storage/blob/blob_ref.h"

namespace vyx::greedy {

using mesh::capability::CapabilitySet;
using mesh::capability::Tag;

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The largest permit count the limiter takes.
constexpr std::size_t kMaxInflight = (std::size_t{1} << 61) - 1;

// Saturates instead of wrapping. The test compares a with the room left above b, so the sum is
// formed only when it fits: kMaxU64 - 2 plus 5 gives kMaxU64.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

ChainTagSink::Result from_node(const bus::AdapterResult& r) {
  if (r) return {};
  return std::unexpected(bus::message(r.error()));
}

// Node errors are mapped to adapter errors first, so both overloads take their text from the same
// bus::message.
ChainTagSink::Result from_node(const std::expected<void, mesh::node::NodeError>& r) {
  if (r) return {};
  return std::unexpected(bus::message(mesh::node::to_adapter_error(r.error())));
}

// The pointer leads into the set's own map and is valid only while that set lives unchanged. In
// dispatch the shared publisher set outlives the pointers taken from it.
const std::string* metadata(const CapabilitySet& set, std::string_view key) {
  auto it = set.metadata.find(key);
  return it == set.metadata.end() ? nullptr : &it->second;
}

// One match is enough, and the text after the prefix must equal a configured scope in full: with
// "eu" configured, "eu" matches and "eu-west" does not. A tag that is not Reserved cannot satisfy
// a scope.
bool has_scope_tag(const CapabilitySet& set, const std::vector<std::string>& scopes) {
  for (const Tag& t : set.tags) {
    if (t.kind() != Tag::Kind::Reserved || t.prefix() != "scope:") continue;
    for (const auto& s : scopes) {
      if (t.rest() == s) return true;
    }
  }
  return false;
}

}  // namespace

// ---- the node's sinks ----

rt::awaitable<ChainTagSink::Result> NodeSinks::announce_chain(std::uint64_t origin, std::uint64_t sequence) {
  // The locked pointer stays in the coroutine across the co_await, so the node cannot be destroyed
  // while the call is suspended.
  auto node = node_.lock();
  if (!node) co_return std::unexpected(std::string("mesh node is gone"));
  co_return from_node(co_await node->announce_chain(origin, sequence));
}

rt::awaitable<ChainTagSink::Result> NodeSinks::withdraw_chain(std::uint64_t origin) {
  auto node = node_.lock();
  if (!node) co_return std::unexpected(std::string("mesh node is gone"));
  co_return from_node(co_await node->withdraw_chain(origin));
}

rt::awaitable<HeatSink::Result> NodeSinks::announce_heat(std::uint64_t origin, double score) {
  HeatSink::Batch batch;
  batch.emplace_back(origin, score);
  return announce_heat_batch(std::move(batch));
}

rt::awaitable<HeatSink::Result> NodeSinks::withdraw_heat(std::uint64_t origin) {
  HeatSink::Batch batch;
  // An entry without a score stands for a withdrawal, which lets announcements and withdrawals
  // share the one batch call.
  batch.emplace_back(origin, std::nullopt);
  co_return co_await announce_heat_batch(std::move(batch));
}

rt::awaitable<HeatSink::Result> NodeSinks::announce_heat_batch(HeatSink::Batch batch) {
  // Scores are checked before anything is sent, so a single NaN or infinity refuses the whole
  // batch and none of it goes out. Withdrawals carry no score and pass.
  for (const auto& [origin, score] : batch) {
    if (score && !std::isfinite(*score)) co_return std::unexpected(std::string("heat rate must be finite"));
  }
  auto node = node_.lock();
  if (!node) co_return std::unexpected(std::string("mesh node is gone"));
  co_return from_node(co_await node->announce_heat_batch(std::move(batch)));
}

// ---- names ----

std::string cache_channel_name(std::uint16_t hint) { return fmt::format("{}{:04x}", kCacheFilePrefix, hint); }

std::optional<std::uint64_t> parse_colocation_target(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Sixteen hex digits are exactly 64 bits, so the shifts below never push out a set bit. The sign
  // is removed first, so "+" alone is refused while "+" and 16 digits pass.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit moves the earlier ones up four bits: "+1f" gives 1, then 1 * 16 + 15 = 31. A
    // value of 0 parses, but dispatch treats it as no target.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// ---- the registry ----

GreedyCacheEntry* GreedyCacheRegistry::find(const std::string& channel) {
  auto it = entries_.find(channel);
  return it == entries_.end() ? nullptr : &it->second;
}

GreedyCacheEntry& GreedyCacheRegistry::insert(const std::string& channel, rezaz::RezazFile file,
                                               std::chrono::steady_clock::time_point now) {
  // Ticks are handed out in rising order, so the first key of admission_ is the earliest admitted
  // channel. Later appends do not move a channel, so a busy one is evicted as early as an idle
  // one.
  const std::uint64_t tick = next_tick_;
  if (next_tick_ != kMaxU64) ++next_tick_;
  admission_[tick] = channel;
  // The entry starts with 0 bytes and no origin. Its size enters the total at the next account
  // call, and its origin must go through set_origin_hash so that the counts follow.
  return entries_.insert_or_assign(channel, GreedyCacheEntry{0, 0, tick, std::move(file), now}).first->second;
}

std::size_t GreedyCacheRegistry::origin_count(std::uint64_t origin) const {
  auto it = origin_counts_.find(origin);
  return it == origin_counts_.end() ? 0 : it->second;
}

// With two entries for an origin the count falls to 1 and the result is false; the next removal
// erases the key and returns true. The key must go at 0, because carries tests only whether it is
// present.
bool GreedyCacheRegistry::remove_origin(std::uint64_t origin) {
  if (origin == 0) return false;
  auto it = origin_counts_.find(origin);
  if (it == origin_counts_.end()) return false;
  if (--it->second > 0) return false;
  origin_counts_.erase(it);
  return true;
}

bool GreedyCacheRegistry::set_origin_hash(const std::string& channel, std::uint64_t origin) {
  auto* e = find(channel);
  // An unchanged origin stops here. Going on would drop its count and raise it again, and would
  // report a sole origin as gone though the entry still carries it.
  if (!e || e->origin_hash == origin) return false;
  const bool gone = remove_origin(e->origin_hash);
  e->origin_hash = origin;
  if (origin != 0) ++origin_counts_[origin];
  return gone;
}

std::vector<GreedyCacheRegistry::Evicted> GreedyCacheRegistry::account(const std::string& channel) {
  if (auto* e = find(channel)) {
    const std::uint64_t held = e->file.held_bytes();
    // Replaces the channel's earlier share of the total with its present size. With a total of
    // 110, of which this channel had 60, a copy now holding 45 brings the total to 95.
    total_ = sat_add(total_ - std::min(total_, e->bytes), held);
    e->bytes = held;
  }
  std::vector<Evicted> swept;
  // With a cap of 100, an older channel at 60 and this one at 50, the total of 110 evicts the
  // older and leaves 50. The channel just accounted is not spared: alone at 120 bytes it is
  // evicted itself.
  while (total_ > total_cap_ && !admission_.empty()) {
    auto oldest = admission_.begin();
    auto it = entries_.find(oldest->second);
    if (it == entries_.end()) break;
    // The entry is moved out before the erase because its file, byte count and origin are still
    // needed below. entries_ and admission_ lose the channel together, so that each admission tick
    // keeps naming a live entry.
    GreedyCacheEntry entry = std::move(it->second);
    entries_.erase(it);
    admission_.erase(oldest);
    total_ -= std::min(total_, entry.bytes);
    const bool gone = remove_origin(entry.origin_hash);
    // The evicted copy goes: the log manager keeps the file open under its name, but empty
    // (the skip drops what is retained; numbering goes on past one unused sequence).
    (void)entry.file.skip_to(entry.file.next_seq() + 1);
    swept.push_back({entry.file.channel(), entry.origin_hash, gone});
  }
  return swept;
}

// ---- the runtime ----

GreedyRuntime::GreedyRuntime(Parts parts)
    : parts_(std::move(parts)),
      inflight_(std::min(std::max<std::size_t>(parts_.config.observer_inflight_cap, 1), kMaxInflight)),
      tasks_(parts_.runtime),
      registry_(parts_.config.total_cap_bytes) {
  // The members set up above read parts_, so parts_ has to stay declared ahead of them. An
  // inflight cap of 0 is raised to 1 there, which lets one event at a time through.
  local_tags_.assign(parts_.local.tags.begin(), parts_.local.tags.end());
  rate_ = parts_.config.budget_bytes_per_s();
  // The bucket holds one second of budget and starts full, so the first burst can take a whole
  // second's bytes at once.
  capacity_ = rate_;
  tokens_ = capacity_;
  refilled_ = std::chrono::steady_clock::now();
}

void GreedyRuntime::observe_event(std::uint16_t channel_hint, std::uint64_t origin_hash,
                                  const CapabilitySet& publisher_caps, ByteView frame) {
  // The permit is taken before the capabilities and the frame are copied, so a dropped event costs
  // only the counter.
  auto permit = inflight_.try_acquire();
  if (!permit) {
    metrics_->global(Global::DroppedOverloaded).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto publisher = std::make_shared<const CapabilitySet>(publisher_caps);
  // The lambda captures nothing and takes all it needs as parameters, which are kept in the
  // coroutine frame. Captures would live in the closure, which is gone when this function returns
  // while the task may still run.
  auto run = [](std::shared_ptr<GreedyRuntime> self, rt::SemaphorePermit held, std::string channel,
                std::uint64_t origin, std::shared_ptr<const CapabilitySet> caps, Bytes payload) -> rt::awaitable<void> {
    const rt::SemaphorePermit permit = std::move(held);  // returned when the task ends
    co_await self->dispatch(std::move(channel), origin, std::move(caps), std::move(payload));
  };
  // The frame is a view, so its bytes are copied for the task to own. shared_from_this keeps the
  // runtime alive until the task ends, and requires that a shared_ptr owns the runtime.
  tasks_.spawn(run(shared_from_this(), std::move(*permit), cache_channel_name(channel_hint), origin_hash,
                   std::move(publisher), Bytes(frame.begin(), frame.end())));
}

bool GreedyRuntime::admit_bandwidth(std::uint64_t n, std::chrono::steady_clock::time_point now) {
  if (n == 0) return true;
  std::lock_guard lock(bucket_mutex_);
  // Callers read the clock before they take the lock, so a task can arrive with an older time than
  // the last refill. It then adds nothing and leaves refilled_ alone, so no time span is credited
  // twice.
  if (now > refilled_) {
    // At 1000 bytes per second, 200 tokens and half a second give 700. An event of 600 bytes then
    // passes and leaves 100, and the next one of 600 must wait for more refill or is rejected.
    tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - refilled_).count() * rate_, capacity_);
    refilled_ = now;
  }
  const double need = static_cast<double>(n);
  if (tokens_ >= need) {
    tokens_ -= need;
    return true;
  }
  // An event larger than the whole bucket passes only when the bucket is full, and empties it.
  const std::uint64_t cap = capacity_ >= 1.8446744073709552e19 ? kMaxU64 : static_cast<std::uint64_t>(capacity_);
  // Without this case an event above the capacity could never pass. With a capacity of 1000, one
  // of 5000 bytes passes at 1000 tokens and is refused at 900; one of 950 at 900 tokens is refused
  // too, since it only has to wait.
  if (n > cap && tokens_ >= capacity_ - 2.220446049250313e-16) {
    tokens_ = 0.0;
    return true;
  }
  return false;
}

rt::awaitable<void> GreedyRuntime::dispatch(std::string channel, std::uint64_t origin,
                                            std::shared_ptr<const CapabilitySet> publisher, Bytes payload) {
  const auto now = std::chrono::steady_clock::now();
  const CapabilitySet& pub = *publisher;
  auto reject = [&](Global axis) { metrics_->global(axis).fetch_add(1, std::memory_order_relaxed); };

  // Colocation target: present when non-zero and carried by a cached entry.
  const std::string* strict_with = metadata(pub, "colocate-with-strict");
  const std::string* soft_with = metadata(pub, "colocate-with");
  bool target_present = false;
  // A strict target takes precedence: when both keys are given, only the strict one is looked up.
  // Text that does not parse leaves target_present false, as if nothing cached carried the target.
  if (const std::string* named = strict_with ? strict_with : soft_with) {
    if (auto target = parse_colocation_target(*named); target && *target != 0) {
      std::lock_guard lock(registry_mutex_);
      target_present = registry_.carries(*target);
    }
  }

  const auto& config = parts_.config;
  // An empty scope list lets every publisher through.
  if (!config.scopes.empty() && !has_scope_tag(pub, config.scopes)) co_return reject(Global::RejectScope);

  switch (config.intent_match) {
    case IntentMatch::Disabled:
      break;
    case IntentMatch::Strict:
      // Only a known intent can reject here. A publisher that names no intent, or one the registry
      // does not hold, passes.
      if (const std::string* intent = metadata(pub, "intent")) {
        if (const auto* reqs = parts_.intents.find(*intent)) {
          if (!mesh::fold::IntentRegistry::satisfied(*reqs, local_tags_)) co_return reject(Global::RejectIntent);
        }
      }
      break;
    case IntentMatch::AnyOfLocalCapabilities: {
      // This mode does not look at the publisher's intent: the node qualifies when its own tags
      // satisfy at least one registered intent, or when none is registered.
      bool any = parts_.intents.intents().empty();
      for (const auto& [name, reqs] : parts_.intents.intents()) {
        if (mesh::fold::IntentRegistry::satisfied(reqs, local_tags_)) {
          any = true;
          break;
        }
      }
      if (!any) co_return reject(Global::RejectIntent);
      break;
    }
  }

  if (config.colocation_policy != ColocationPolicy::Ignore && !pub.metadata.empty()) {
    // A strict target that is absent rejects under each policy but Ignore, while a soft one
    // rejects only under StrictRequired.
    if (strict_with && !target_present) co_return reject(Global::RejectColocation);
    if (!target_present && config.colocation_policy == ColocationPolicy::StrictRequired && soft_with) {
      co_return reject(Global::RejectColocation);
    }
  }

  const std::uint64_t n = payload.size();
  // The budget is checked last, so an event refused by scope, intent or colocation spends no
  // tokens.
  if (!admit_bandwidth(n, now)) co_return reject(Global::RejectBandwidth);

  // The channel's cache file; opened without the registry lock.
  std::optional<rezaz::RezazFile> file;
  bool created = false;
  {
    std::lock_guard lock(registry_mutex_);
    if (auto* e = registry_.find(channel)) file = e->file;
  }
  if (!file) {
    auto name = mesh::channel::ChannelName::create(channel);
    if (!name) co_return;
    rezaz::RezazFileConfig fc;
    fc.retention_max_bytes = config.per_channel_cap_bytes;
    auto opened = parts_.rezaz->open_file(*name, fc);
    if (!opened) co_return;
    std::lock_guard lock(registry_mutex_);
    // Another task may have cached the channel while this one was opening the file, so the lookup
    // is repeated under the lock. The entry already there wins, and only the task that inserts
    // sets created and later announces the origin.
    if (auto* e = registry_.find(channel)) {
      file = e->file;
    } else {
      registry_.insert(channel, *opened, now);
      // The origin is set only when the entry is made. A later event on the same channel from
      // another publisher is appended but does not change the origin the entry carries.
      registry_.set_origin_hash(channel, origin);
      file = std::move(*opened);
      created = true;
    }
  }

  if (!file->append(payload)) co_return;
  // The copy is trimmed to the channel's cap as it grows, not only when the file is swept.
  file->sweep_retention();

  std::vector<GreedyCacheRegistry::Evicted> swept;
  std::uint64_t resident = 0;
  {
    std::lock_guard lock(registry_mutex_);
    // Accounting runs after the append and the trim, so it reads the size the copy has settled at.
    // The sweep it starts can evict this very channel, in which case resident stays 0.
    swept = registry_.account(channel);
    // An origin's heat goes in the same step as its last cached entry: dropped later, it could
    // take the heat an entry caching the origin again meanwhile had gathered.
    if (auto g = gravity(); g && !swept.empty()) {
      std::lock_guard heat(g->table_mutex);
      for (const auto& s : swept) {
        if (s.origin_gone) g->table.erase(s.origin_hash);
      }
    }
    if (auto* e = registry_.find(channel)) {
      resident = e->bytes;
    } else if (file->held_bytes() != 0) {
      // Evicted between the lookup and the append: what was appended sits in a copy no entry
      // counts, which nothing would drop later. It goes, as the eviction's own drop did.
      (void)file->skip_to(file->next_seq() + 1);
    }
  }
  metrics_->for_channel(channel)->bytes_resident.store(resident, std::memory_order_relaxed);

  auto ref = blob::BlobRef::decode(payload);
  // Both layers of the decode result must hold a value. Otherwise the payload is just cached, and
  // no pull verdict is made or counted.
  if (ref && *ref) {
    const auto verdict = should_pull_blob(parts_.local.tags, pub.tags);
    if (verdict == BlobPullVerdict::Admit) {
      metrics_->global(Global::PullsAdmitted).fetch_add(1, std::memory_order_relaxed);
      spawn_blob_prefetch(**ref);
    } else {
      // The verdict's numeric value is used as the offset from PullsRejectedFirst, so the reject
      // counters must keep the order of the BlobPullVerdict values.
      metrics_->global_at(static_cast<std::size_t>(Global::PullsRejectedFirst) + static_cast<std::size_t>(verdict))
          .fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Chain calls are made one at a time, each as the registry stands when it is made: an
  // eviction may withdraw a new entry's origin before that entry's announcement goes out, and
  // a late announcement (or withdrawal) would otherwise outlast the state it described.
  if (created && origin != 0 && parts_.chain_sink) {
    const auto in_turn = co_await chain_mutex_.lock();
    // The sink's result is dropped: a failed announcement is not retried, and the entry stays
    // cached.
    if (carried(origin)) (void)co_await parts_.chain_sink->announce_chain(origin, 0);
  }

  if (swept.empty()) co_return;
  for (const auto& s : swept) {
    auto row = metrics_->for_channel(s.channel);
    row->evictions.fetch_add(1, std::memory_order_relaxed);
    row->bytes_resident.store(0, std::memory_order_relaxed);
    // Only an origin that no cached entry carries any more loses its chain tag.
    if (s.origin_gone && parts_.chain_sink) {
      const auto in_turn = co_await chain_mutex_.lock();
      if (!carried(s.origin_hash)) (void)co_await parts_.chain_sink->withdraw_chain(s.origin_hash);
    }
  }
}

void GreedyRuntime::spawn_blob_prefetch(const blob::BlobRef& ref) {
  std::shared_ptr<blob::BlobAdapter> adapter;
  {
    std::shared_lock lock(prefetch_mutex_);
    // The pointer is copied under the lock and used after it, so attaching another adapter does
    // not disturb a prefetch that is already running.
    adapter = prefetch_adapter_;
  }
  // With no adapter attached the pull has been counted as admitted, but neither prefetch counter
  // moves.
  if (!adapter) return;
  auto run = [](std::shared_ptr<blob::BlobAdapter> a, blob::BlobRef r,
                std::shared_ptr<GreedyMetricsRegistry> m) -> rt::awaitable<void> {
    auto done = co_await a->prefetch(r);
    m->global(done ? Global::PrefetchOk : Global::PrefetchErr).fetch_add(1, std::memory_order_relaxed);
  };
  // The prefetch is a task of its own and takes no inflight permit, so the dispatch that started
  // it ends without waiting for the blob.
  tasks_.spawn(run(std::move(adapter), ref, metrics_));
}

void GreedyRuntime::attach_prefetch_adapter(std::shared_ptr<blob::BlobAdapter> adapter) {
  std::unique_lock lock(prefetch_mutex_);
  prefetch_adapter_ = std::move(adapter);
}

std::size_t GreedyRuntime::cached_channel_count() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.size();
}

bool GreedyRuntime::carried(std::uint64_t origin) const {
  std::lock_guard lock(registry_mutex_);
  return registry_.carries(origin);
}

std::uint64_t GreedyRuntime::cached_bytes() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.total_bytes();
}

std::optional<rezaz::RezazFile> GreedyRuntime::cache_file(std::uint16_t hint) const {
  std::lock_guard lock(registry_mutex_);
  // find has no const form, but it only looks the entry up, so casting the const away changes
  // nothing in the registry.
  auto* self = const_cast<GreedyCacheRegistry*>(&registry_);
  if (auto* e = self->find(cache_channel_name(hint))) return e->file;
  return std::nullopt;
}

void GreedyRuntime::set_gravity(std::shared_ptr<GravityState> state) {
  std::unique_lock lock(gravity_mutex_);
  // A tick or read that fetched the earlier state keeps its own reference and finishes on that
  // one; calls to gravity made after this see the new state.
  gravity_ = std::move(state);
}

std::shared_ptr<GravityState> GreedyRuntime::gravity() const {
  std::shared_lock lock(gravity_mutex_);
  return gravity_;
}

void GreedyRuntime::note_origin_read(std::uint64_t origin, meshblob::HeatClock::time_point now) {
  auto g = gravity();
  if (!g || origin == 0) return;
  std::lock_guard lock(g->table_mutex);
  // try_emplace leaves an existing counter as it is, so now and the half-life matter only for an
  // origin's first read. Later reads add to the same decaying counter.
  auto it = g->table.try_emplace(origin, now, g->policy.decay_half_life).first;
  it->second.note(now);
}

// ---- the switch ----

GreedyWiring::~GreedyWiring() {
  {
    // The heat tick is ended first, then the source of new events, then the runtime's intake of
    // tasks.
    std::lock_guard lock(tick_mutex);
    if (tick) {
      tick->stop();
      tick->cancel();
    }
  }
  if (node) node->set_greedy_observer(nullptr);
  // This does not destroy the runtime: running dispatch tasks and callers of GreedySwitch::runtime
  // hold references of their own.
  if (runtime) runtime->stop();
}

std::expected<void, GreedyConfigError> GreedySwitch::enable(std::shared_ptr<mesh::node::MeshNode> node,
                                                            std::shared_ptr<rezaz::Rezaz> rezaz, GreedyConfig config,
                                                            CapabilitySet local, mesh::fold::IntentRegistry intents,
                                                            rt::Handle runtime,
                                                            std::shared_ptr<ChainTagSink> chain_sink) {
  if (auto ok = validate(config); !ok) return ok;
  std::unique_lock lock(mutex_);
  if (wiring_) return {};
  // The default sink must be made here, before node is moved into the wiring below. It keeps only
  // a weak reference, so the runtime does not hold the node alive through it.
  if (!chain_sink) chain_sink = std::make_shared<NodeSinks>(node);
  auto rt = std::make_shared<GreedyRuntime>(GreedyRuntime::Parts{std::move(config), std::move(rezaz),
                                                                 std::move(chain_sink), std::move(local),
                                                                 std::move(intents), std::move(runtime)});
  if (node) node->set_greedy_observer(rt);
  auto wiring = std::make_unique<GreedyWiring>();
  wiring->node = std::move(node);
  wiring->runtime = std::move(rt);
  wiring_ = std::move(wiring);
  return {};
}

void GreedySwitch::disable() {
  std::unique_ptr<GreedyWiring> gone;
  {
    std::unique_lock lock(mutex_);
    gone = std::move(wiring_);
  }
}

std::expected<void, DataGravityPolicyError> GreedySwitch::enable_gravity(std::shared_ptr<HeatSink> sink,
                                                                         DataGravityPolicy policy,
                                                                         std::chrono::milliseconds tick_interval) {
  if (auto ok = validate(policy); !ok) return ok;
  if (tick_interval.count() <= 0) {
    return std::unexpected(DataGravityPolicyError{DataGravityPolicyErrc::ZeroTickInterval});
  }
  // A shared lock is enough, since the wiring_ pointer itself stays the same and the tick has its
  // own mutex. Holding it keeps disable from taking the wiring away halfway through.
  std::shared_lock lock(mutex_);
  if (!wiring_) return std::unexpected(DataGravityPolicyError{DataGravityPolicyErrc::GreedyNotEnabled});
  auto state = std::make_shared<GravityState>();
  state->policy = policy;
  state->sink = std::move(sink);
  auto runtime = wiring_->runtime;
  // The state is published before the loop is spawned, so the new loop finds it at its first tick.
  runtime->set_gravity(state);
  auto loop = [](std::shared_ptr<GreedyRuntime> rt, rt::StopSignal stop,
                 std::chrono::milliseconds period) -> rt::awaitable<void> {
    rt::Interval interval(period);
    for (;;) {
      if (!co_await stop.until_stopped(interval.tick())) co_return;
      // The state is fetched afresh at each tick, so the loop follows a replaced state and idles
      // through a tick when there is none.
      if (auto g = rt->gravity()) co_await gravity_tick(std::move(g), meshblob::HeatClock::now());
    }
  };
  std::unique_ptr<rt::TaskGroup> previous;
  {
    std::lock_guard tick_lock(wiring_->tick_mutex);
    // The swap is done under tick_mutex, but the earlier group is stopped after the mutex is
    // released, so the mutex is held only for the exchange.
    previous = std::move(wiring_->tick);
    wiring_->tick = std::make_unique<rt::TaskGroup>(runtime->handle());
    wiring_->tick->spawn(loop(runtime, wiring_->tick->signal(), tick_interval));
  }
  if (previous) {
    previous->stop();
    previous->cancel();
  }
  return {};
}

void GreedySwitch::disable_gravity() {
  std::shared_lock lock(mutex_);
  if (!wiring_) return;
  std::unique_ptr<rt::TaskGroup> tick;
  {
    std::lock_guard tick_lock(wiring_->tick_mutex);
    tick = std::move(wiring_->tick);
  }
  if (tick) {
    tick->stop();
    tick->cancel();
  }
  // The tick is told to stop before the state is cleared. A tick already under way holds the state
  // itself, so clearing the runtime's pointer does not free the table beneath it.
  wiring_->runtime->set_gravity(nullptr);
}

std::size_t GreedySwitch::cached_channel_count() const {
  // The shared pointer is taken once and then used without the switch's lock, so a disable in
  // between cannot destroy the runtime during the query.
  auto rt = runtime();
  return rt ? rt->cached_channel_count() : 0;
}

std::string GreedySwitch::prometheus_text() const {
  auto rt = runtime();
  return rt ? rt->prometheus_text() : std::string();
}

std::shared_ptr<GreedyRuntime> GreedySwitch::runtime() const {
  std::shared_lock lock(mutex_);
  return wiring_ ? wiring_->runtime : nullptr;
}

}  // namespace vyx::greedy
