#pragma once

// A fold: one node's replicated view of one kind of signed announcement, one entry per key,
// with generations, the kind's merge rule, expiry, a change counter and statistics.
//
// A kind K supplies:
//   kKindId, kLabel, kDefaultTtl              constants
//   Payload, Key, KeyHash, Index              types
//   static Key key_of(const SignedAnnouncement<Payload>&)
//   static MergeDecision merge(const FoldEntry<Payload>* current,
//                              const SignedAnnouncement<Payload>& incoming, const ApplyTime& at)
// and Index offers on_insert(key, entry), on_remove(key, entry) and
// index_payload_equivalent(old_entry, new_entry). A kind may also supply
//   static bool continues_claim(const FoldEntry<Payload>& current,
//                               const SignedAnnouncement<Payload>& incoming, const ApplyTime& at)
// for a replacement that carries on the claim of the entry it replaces (the entry's claim
// fields stay); without it every apply starts a claim of its own.
//
// Locks: the state lock is always taken before the index lock and released after it. Writers
// that change entries take both for writing; readers take the state read lock, and the index
// read lock only while holding it. No lock is held across a wait, and the audit sink is never
// called under the state or index lock.

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "mesh/fold/change_counter.h"
#include "mesh/fold/error.h"
#include "mesh/fold/expiry.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/fold/hash.h"
#include "mesh/fold/wire.h"

namespace vyx::mesh::fold {

enum class ApplyOutcome : std::uint8_t { Inserted = 0, Replaced = 1, Rejected = 2 };
enum class MergeDecision : std::uint8_t { Insert = 0, Replace = 1, Reject = 2 };

// The two clocks apply reads: the monotonic one for expiry, the wall clock for the kinds'
// merge rules (reservation lapses).
struct ApplyTime {
  MonoTime mono;
  std::uint64_t unix_us = 0;
  static ApplyTime now() { return {std::chrono::steady_clock::now(), core::unix_us()}; }
};

template <class P>
struct FoldEntry {
  P payload;
  MonoTime inserted_at;
  MonoTime expires_at;  // inserted_at + the announcement's ttl (the kind's default when absent)
  std::uint64_t publisher = 0;
  std::uint64_t generation = 0;  // never 0
  std::uint64_t issued_at_us = 0;  // the announcement's issue time, as its publisher wrote it
  // Where the publisher's current claim on the key began: the apply that started it on this
  // fold's monotonic clock, and that announcement's issue time. Renewals that continue the
  // claim keep both.
  MonoTime claim_since;
  std::uint64_t claim_issued_us = 0;
  std::uint64_t reserved_word = 0;  // the announcement's header word, as its publisher wrote it
};

// Counters read without locks; a snapshot of them is not a consistent cut.
struct FoldCounters {
  std::atomic<std::uint64_t> live_entries{0};
  std::atomic<std::uint64_t> inserted{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> expired{0};
  std::atomic<std::uint64_t> removed{0};
  std::atomic<std::uint64_t> queries{0};
};

struct FoldStats {
  std::string label;
  std::uint64_t live_entries = 0;
  std::uint64_t inserted = 0;
  std::uint64_t replaced = 0;
  std::uint64_t rejected = 0;
  std::uint64_t applied = 0;  // inserted + replaced + rejected
  std::uint64_t expired = 0;
  std::uint64_t removed = 0;
  std::uint64_t queries = 0;
  std::uint16_t kind_id = 0;
  bool audit_sink_installed = false;
};

struct AuditEvent {
  std::uint32_t code = 0;
  std::string_view action;  // a fixed word, such as "ownership-retracted"
  std::string subject;
  std::optional<std::string> detail;
};
using AuditSink = std::function<void(AuditEvent)>;

// An index for kinds that have none.
struct NoIndex {
  template <class Key, class Entry>
  void on_insert(const Key&, const Entry&) noexcept {}
  template <class Key, class Entry>
  void on_remove(const Key&, const Entry&) noexcept {}
  template <class Entry>
  bool index_payload_equivalent(const Entry&, const Entry&) const noexcept {
    return true;
  }
};

template <class K>
class Fold {
 public:
  using Payload = typename K::Payload;
  using Key = typename K::Key;
  using KeyHash = typename K::KeyHash;
  using Index = typename K::Index;
  using Entry = FoldEntry<Payload>;
  using Announcement = SignedAnnouncement<Payload>;
  using KeySet = boost::unordered_flat_set<Key, KeyHash>;

  struct State {
    boost::unordered_flat_map<Key, Entry, KeyHash> entries;
    // For each publisher, the keys whose entries it published; never an empty set.
    boost::unordered_flat_map<std::uint64_t, KeySet, SeededHash> by_publisher;
  };

  // An empty fold. With a runtime, its expiry task sweeps it every `period`; without one the
  // owner sweeps it (sweep_expired).
  static std::shared_ptr<Fold> create(const rt::Handle* runtime = nullptr,
                                      std::chrono::milliseconds period = kExpiryPeriod) {
    auto fold = std::shared_ptr<Fold>(new Fold());
    if (runtime) fold->expiry_task_ = spawn_expiry_task(*runtime, period, fold->core_);
    return fold;
  }

  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  // Applies one announcement whose signature and publisher the caller has verified.
  std::expected<ApplyOutcome, FoldError> apply(Announcement ann) {
    return apply(std::move(ann), ApplyTime::now());
  }
  std::expected<ApplyOutcome, FoldError> apply(Announcement ann, ApplyTime at) {
    return core_->apply(std::move(ann), at);
  }
  // The same, when `admit` (called under the fold's lock with the key's entry, null for none)
  // allows it; Rejected, nothing changed, when it does not.
  template <class Admit>
  std::expected<ApplyOutcome, FoldError> apply_if(Announcement ann, ApplyTime at, Admit&& admit) {
    return core_->apply(std::move(ann), at, std::forward<Admit>(admit));
  }

  // Removes every entry of a failed publisher, with one change signal if anything went.
  void remove_publisher(std::uint64_t publisher) { core_->remove_publisher(publisher); }
  // The same, handing the removed entries back (for restore_entries should the publisher
  // turn out to be alive after all).
  std::vector<std::pair<Key, Entry>> take_publisher(std::uint64_t publisher) {
    std::vector<std::pair<Key, Entry>> taken;
    core_->remove_publisher(publisher, &taken);
    return taken;
  }
  // Puts back entries taken by take_publisher: each whose key holds no entry now and which
  // has not expired by `now`, with one change signal if any went back. Returns how many did.
  std::size_t restore_entries(std::vector<std::pair<Key, Entry>> entries, MonoTime now) {
    return core_->restore_entries(std::move(entries), now);
  }

  SweepReport sweep_expired(MonoTime now) { return core_->sweep_expired(now); }

  void emit_audit(AuditEvent event) const {
    std::shared_lock lock(core_->audit_mu);
    if (core_->audit) (*core_->audit)(std::move(event));
  }
  // Installs, replaces or (with nullptr) removes the audit sink.
  void set_audit_sink(AuditSink sink) {
    std::unique_lock lock(core_->audit_mu);
    core_->audit = sink ? std::make_shared<AuditSink>(std::move(sink)) : nullptr;
  }
  bool audit_sink_installed() const {
    std::shared_lock lock(core_->audit_mu);
    return core_->audit != nullptr;
  }

  void signal_changed() const { core_->signal_changed(); }
  std::uint64_t change_counter() const { return core_->changed.value(); }
  // Watch it with subscribe_changes (change_watch.h).
  const ChangeCounter& changes() const noexcept { return core_->changed; }

  const FoldCounters& counters() const noexcept { return core_->stats; }
  void note_query() const noexcept { core_->stats.queries.fetch_add(1, std::memory_order_relaxed); }

  FoldStats stats() const {
    const FoldCounters& c = core_->stats;
    FoldStats s;
    s.label = std::string(K::kLabel);
    s.live_entries = c.live_entries.load();
    s.inserted = c.inserted.load();
    s.replaced = c.replaced.load();
    s.rejected = c.rejected.load();
    s.applied = s.inserted + s.replaced + s.rejected;
    s.expired = c.expired.load();
    s.removed = c.removed.load();
    s.queries = c.queries.load();
    s.kind_id = K::kKindId;
    s.audit_sink_installed = audit_sink_installed();
    return s;
  }

  // f(const State&) under the state read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock sl(core_->state_mu);
    return std::forward<F>(f)(std::as_const(core_->state));
  }
  // f(const State&, const Index&) under the state and index read locks.
  template <class F>
  decltype(auto) read_indexed(F&& f) const {
    std::shared_lock sl(core_->state_mu);
    std::shared_lock il(core_->index_mu);
    return std::forward<F>(f)(std::as_const(core_->state), std::as_const(core_->index));
  }
  // f(State&) under the state write lock alone: for changes to fields the index does not see.
  template <class F>
  decltype(auto) write_unindexed(F&& f) {
    std::unique_lock sl(core_->state_mu);
    return std::forward<F>(f)(core_->state);
  }

 private:
  struct Core final : ExpirySweep {
    mutable std::shared_mutex state_mu;
    State state;
    mutable std::shared_mutex index_mu;
    Index index{};
    FoldCounters stats;
    mutable std::shared_mutex audit_mu;
    std::shared_ptr<AuditSink> audit;
    ChangeCounter changed;

    void signal_changed() const { changed.advance(); }
    const ChangeCounter& changes() const override { return changed; }

    Entry build_entry(Announcement&& ann, MonoTime now) {
      const auto ttl = ann.header.ttl_secs ? std::chrono::seconds(*ann.header.ttl_secs)
                                           : std::chrono::seconds(K::kDefaultTtl);
      return Entry{std::move(ann.payload), now, now + ttl, ann.header.node_id, ann.header.generation,
                   ann.header.issued_at_us, now, ann.header.issued_at_us, ann.header.reserved_word};
    }

    void unlink(std::uint64_t publisher, const Key& key) {
      auto it = state.by_publisher.find(publisher);
      if (it == state.by_publisher.end()) return;
      it->second.erase(key);
      if (it->second.empty()) state.by_publisher.erase(it);
    }

    static constexpr bool admit_all(const Entry*) noexcept { return true; }

    template <class Admit = decltype(&admit_all)>
    std::expected<ApplyOutcome, FoldError> apply(Announcement ann, ApplyTime at, Admit&& admit = &admit_all) {
      if (ann.header.generation == 0) {
        stats.rejected.fetch_add(1);
        return std::unexpected(FoldError::invalid_generation(ann.header.node_id));
      }
      std::unique_lock sl(state_mu);
      std::unique_lock il(index_mu);
      const Key key = K::key_of(ann);
      auto it = state.entries.find(key);
      const Entry* current = it == state.entries.end() ? nullptr : &it->second;
      const MergeDecision d = admit(current) ? K::merge(current, ann, at) : MergeDecision::Reject;
      if (d == MergeDecision::Reject || (d == MergeDecision::Insert) != (current == nullptr)) {
        stats.rejected.fetch_add(1);
        return ApplyOutcome::Rejected;
      }
      bool continued = false;
      if constexpr (requires { K::continues_claim(*current, ann, at); }) {
        continued = current && K::continues_claim(*current, ann, at);
      }
      Entry fresh = build_entry(std::move(ann), at.mono);
      if (continued) {
        fresh.claim_since = current->claim_since;
        fresh.claim_issued_us = current->claim_issued_us;
      }
      if (!current) {
        index.on_insert(key, fresh);
        state.by_publisher[fresh.publisher].insert(key);
        state.entries.emplace(key, std::move(fresh));
        stats.inserted.fetch_add(1);
        stats.live_entries.fetch_add(1);
        signal_changed();
        return ApplyOutcome::Inserted;
      }
      Entry old = std::move(it->second);
      state.entries.erase(it);
      unlink(old.publisher, key);
      if (!index.index_payload_equivalent(old, fresh)) {
        index.on_remove(key, old);
        index.on_insert(key, fresh);
      }
      state.by_publisher[fresh.publisher].insert(key);
      state.entries.emplace(key, std::move(fresh));
      stats.replaced.fetch_add(1);
      signal_changed();
      return ApplyOutcome::Replaced;
    }

    void remove_publisher(std::uint64_t publisher, std::vector<std::pair<Key, Entry>>* taken = nullptr) {
      std::size_t removed = 0;
      {
        std::unique_lock sl(state_mu);
        std::unique_lock il(index_mu);
        auto pit = state.by_publisher.find(publisher);
        if (pit == state.by_publisher.end()) return;
        KeySet keys = std::move(pit->second);
        state.by_publisher.erase(pit);
        for (const Key& key : keys) {
          auto it = state.entries.find(key);
          if (it == state.entries.end()) continue;
          index.on_remove(key, it->second);
          if (taken) taken->emplace_back(key, std::move(it->second));
          state.entries.erase(it);
          ++removed;
        }
        stats.removed.fetch_add(removed);
        stats.live_entries.fetch_sub(removed);
        if (removed > 0) signal_changed();
      }
    }

    std::size_t restore_entries(std::vector<std::pair<Key, Entry>> entries, MonoTime now) {
      std::size_t restored = 0;
      std::unique_lock sl(state_mu);
      std::unique_lock il(index_mu);
      for (auto& [key, entry] : entries) {
        if (entry.expires_at <= now || state.entries.contains(key)) continue;
        index.on_insert(key, entry);
        state.by_publisher[entry.publisher].insert(key);
        state.entries.emplace(key, std::move(entry));
        ++restored;
      }
      if (restored > 0) {
        stats.inserted.fetch_add(restored);
        stats.live_entries.fetch_add(restored);
        signal_changed();
      }
      return restored;
    }

    SweepReport sweep_expired(MonoTime now) override {
      std::shared_lock audit_lock(audit_mu);
      SweepReport report;
      std::vector<Key> batch;
      for (;;) {
        batch.clear();
        // The scan that finds nothing due saw every entry left.
        report.next_expiry.reset();
        {
          std::shared_lock sl(state_mu);
          for (const auto& [key, entry] : state.entries) {
            if (entry.expires_at > now) {
              if (!report.next_expiry || entry.expires_at < *report.next_expiry) report.next_expiry = entry.expires_at;
              continue;
            }
            batch.push_back(key);
            if (batch.size() == kSweepBatch) break;
          }
        }
        if (batch.empty()) break;
        ++report.batches;
        std::unique_lock sl(state_mu);
        std::unique_lock il(index_mu);
        for (const Key& key : batch) {
          auto it = state.entries.find(key);
          // Replaced or removed since the scan: the entry that is there now is not due.
          if (it == state.entries.end() || it->second.expires_at > now) continue;
          Entry gone = std::move(it->second);
          state.entries.erase(it);
          unlink(gone.publisher, key);
          index.on_remove(key, gone);
          stats.expired.fetch_add(1);
          stats.live_entries.fetch_sub(1);
          ++report.removed;
        }
      }
      if (report.removed > 0) signal_changed();
      return report;
    }
  };

  Fold() : core_(std::make_shared<Core>()) {}

  std::shared_ptr<Core> core_;
  ExpiryTask expiry_task_;  // declared last: cancelled before the core is released
};

}  // namespace vyx::mesh::fold
