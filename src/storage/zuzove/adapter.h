#pragma once

// ZuzoveAdapter<State, Fold>: an event-sourced view of one log file. Writers append enveloped
// events to the model's file; one fold task per adapter tails the file and applies every
// event, in seq order, to the in-memory State under its write lock. Two watermarks say how
// far the fold has got: `folded_through` (every event handled, applied or skipped) and
// `applied_through` (the end of the prefix applied without error). Events that fail their
// envelope or body decoding are skipped for good and never stop the fold.
//
// Waits: `wait_for_seq` returns once the fold has handled an event; `wait_for_token` is the
// read-your-writes wait for one of this adapter's own writes and fails with Skipped when that
// very event could not be applied. After `close` every wait that has not been satisfied ends
// with Closed, and so does every watch. The fold task ends at close, when it stops by itself
// (its tail ended or lagged past what the file retains, or a replicated file withdrew events it
// had folded: RezazFile::withdraw_from) or when its runtime shuts down.
// Releasing the last handle closes the adapter only for a model whose Fold says so: a tasks or
// memories adapter whose handles are all gone keeps folding (its watches keep watching) until
// someone closes it; the workflow model, which its front ends cannot close, closes with its
// last handle.
//
// Snapshots hold the state with `last_seq` = the folded watermark: the state holds exactly
// the events through it (applied or skipped), so a restore never re-applies one.
//
// Fold must provide `static rezaz::RezazResult<void> apply(const rezaz::RezazEvent&, State&)`,
// `static constexpr std::string_view kModel` ("tasks", "memories", "workflow") and
// `static constexpr bool kLastHandleCloses`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec.h"
#include "core/endian.h"
#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "core/rt/semaphore.h"
#include "core/rt/time.h"
#include "core/rt/watch.h"
#include "mesh/channel/channel_name.h"
#include "storage/rezaz/error.h"
#include "storage/rezaz/file.h"
#include "storage/rezaz/manager.h"
#include "storage/zuzove/envelope.h"
#include "storage/zuzove/error.h"
#include "storage/zuzove/internal/broadcast.h"

namespace vyx::zuzove {

inline constexpr std::uint64_t kNone = UINT64_MAX;

struct StartPosition {
  // nullopt: from the beginning (seq 0).
  std::optional<std::uint64_t> from_seq;
};

enum class FoldErrorPolicy : std::uint8_t { Stop, Continue };

struct ZuzoveAdapterConfig {
  StartPosition start;
  // How many wait_for_token calls may wait at once; 0 = no limit.
  std::size_t max_token_waiters = 1024;
  FoldErrorPolicy on_fold_error = FoldErrorPolicy::Stop;
};

// The file configuration of a model whose opener names only `persistent` (the Python and C
// bindings): a channel the manager already replicates is reopened as it stands, under its own
// replication configuration, so the model folds the replicated log; any other as a plain file.
inline rezaz::RezazFileConfig model_file_config(const rezaz::Rezaz& rz, std::string_view channel, bool persistent) {
  rezaz::RezazFileConfig config;
  config.persistent = persistent;
  config.replication = rz.replication_config(channel);
  return config;
}

// The folded state behind its readers-writer lock; shared with watchers.
template <class State>
struct StateCell {
  mutable std::shared_mutex mu;
  State state;
};

// The change notices of an adapter.
using ChangeStream = detail::ChangeBroadcast::Subscription;

// Snapshot bytes and the seq the state is folded through (absent when nothing was).
struct SnapshotBytes {
  Bytes bytes;
  std::optional<std::uint64_t> last_seq;
  bool operator==(const SnapshotBytes&) const = default;
};

namespace detail {

inline std::optional<std::uint64_t> opt(std::uint64_t v) {
  return v == kNone ? std::nullopt : std::optional<std::uint64_t>(v);
}

template <class State>
struct AdapterInner {
  AdapterInner(rezaz::RezazFile f, std::shared_ptr<State> initial, std::uint64_t start, std::size_t max_waiters,
               std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t origin)
      : file(std::move(f)),
        cell(std::make_shared<StateCell<State>>()),
        changes(std::make_shared<ChangeBroadcast>()),
        progress(rt::watch<std::uint64_t>(0).first),
        folded_through(start - 1),
        applied_through(start - 1),
        start_seq(start),
        origin_seq(std::move(counter)),
        origin_hash(origin) {
    cell->state = std::move(*initial);
    if (max_waiters != 0) token_waiters.emplace(max_waiters);
  }
  ~AdapterInner() { changes->close(); }

  void bump_progress() {
    progress.send_modify([](std::uint64_t& v) { ++v; });
  }

  rezaz::RezazFile file;
  std::shared_ptr<StateCell<State>> cell;
  std::shared_ptr<ChangeBroadcast> changes;
  rt::WatchSender<std::uint64_t> progress;
  std::atomic<std::uint64_t> folded_through;
  std::atomic<std::uint64_t> applied_through;
  const std::uint64_t start_seq;
  // Seqs the fold skipped; guarded by cell->mu.
  std::set<std::uint64_t> skipped;
  std::optional<rt::Semaphore> token_waiters;
  std::atomic<bool> running{true};
  std::atomic<bool> closed{false};
  rt::JoinHandle<void> fold_task;
  std::shared_ptr<std::atomic<std::uint64_t>> origin_seq;
  const std::uint64_t origin_hash;
};

}  // namespace detail

template <class State, class Fold>
class ZuzoveAdapter {
 public:
  using Inner = detail::AdapterInner<State>;
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

  // Opens the file and starts the fold task on the current runtime, without waiting for it.
  static ZuzoveResult<ZuzoveAdapter> open_unchecked(rezaz::Rezaz& rz, const mesh::channel::ChannelName& name,
                                                    rezaz::RezazFileConfig file_config, ZuzoveAdapterConfig config,
                                                    Counter counter, std::uint64_t origin_hash,
                                                    std::shared_ptr<State> initial) {
    auto runtime = rt::Runtime::current();
    if (!runtime) {
      return std::unexpected(ZuzoveAdapterError::from(rezaz::RezazError::channel("adapters must be opened inside the runtime")));
    }
    auto file = rz.open_file(name, std::move(file_config));
    if (!file) return std::unexpected(ZuzoveAdapterError::from(file.error()));
    const std::uint64_t start = config.start.from_seq.value_or(0);
    auto inner = std::make_shared<Inner>(std::move(*file), std::move(initial), start, config.max_token_waiters,
                                         std::move(counter), origin_hash);
    inner->fold_task = runtime->spawn(fold_loop(inner, config.on_fold_error));
    return ZuzoveAdapter(std::make_shared<Owner>(std::move(inner)));
  }

  // Opens and waits until the file as it stands now has been folded.
  static rt::awaitable<ZuzoveResult<ZuzoveAdapter>> open(rezaz::Rezaz& rz, std::string_view channel,
                                                         rezaz::RezazFileConfig file_config, ZuzoveAdapterConfig config,
                                                         Counter counter, std::uint64_t origin_hash,
                                                    std::shared_ptr<State> initial) {
    auto name = mesh::channel::ChannelName::create(channel);
    if (!name) {
      co_return std::unexpected(
          ZuzoveAdapterError::from(rezaz::RezazError::channel(mesh::channel::message(name.error()))));
    }
    auto a = open_unchecked(rz, *name, file_config, config, std::move(counter), origin_hash, std::move(initial));
    if (!a) co_return a;
    // A failed open hands out no handle, so nothing else could ever stop its fold task.
    auto file = rz.open_file(*name, std::move(file_config));
    if (!file) {
      a->close();
      co_return std::unexpected(ZuzoveAdapterError::from(file.error()));
    }
    const std::uint64_t next = served_end(*file);
    if (next == 0) co_return a;
    auto w = co_await a->wait_for_seq(next - 1);
    if (!w) {
      a->close();
      co_return std::unexpected(ZuzoveAdapterError::fold_stopped(next - 1, w.error().folded_through));
    }
    co_return a;
  }

  // The standard open of a model: an empty state and an origin counter at 0.
  static rt::awaitable<ZuzoveResult<ZuzoveAdapter>> open_empty(rezaz::Rezaz& rz, std::string_view channel,
                                                               rezaz::RezazFileConfig file_config,
                                                               std::uint64_t origin_hash) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto state = std::make_shared<State>();
    ZuzoveAdapterConfig config;
    co_return co_await open(rz, channel, std::move(file_config), config, std::move(counter), origin_hash,
                            std::move(state));
  }

  // Opens from snapshot bytes (see the wrapper below), the state decoded by
  // `decode_state(ByteView) -> std::expected<State, core::CodecError>`, resuming after
  // `last_seq`.
  template <class DecodeState>
  static rt::awaitable<ZuzoveResult<ZuzoveAdapter>> open_from_snapshot(rezaz::Rezaz& rz, std::string_view channel,
                                                                       rezaz::RezazFileConfig file_config,
                                                                       std::uint64_t origin_hash, Bytes snapshot,
                                                                       std::optional<std::uint64_t> last_seq,
                                                                       DecodeState&& decode_state) {
    core::Reader r(snapshot);
    auto counter_value = r.read_u64();
    auto state_bytes = counter_value ? r.read_bytes() : std::unexpected(counter_value.error());
    if (!state_bytes) {
      co_return std::unexpected(ZuzoveAdapterError::from(rezaz::RezazError::encode(
          std::string(Fold::kModel) + " snapshot unwrap: " + core::message(state_bytes.error()))));
    }
    // A snapshot holds its state and nothing after it. Bytes left over are what tells another
    // model's snapshot, or a bundle, handed to this one: their leading fields often read as
    // this model's records, and the open would otherwise go on with made-up state.
    if (!r.at_end()) {
      co_return std::unexpected(ZuzoveAdapterError::from(rezaz::RezazError::encode(
          std::string(Fold::kModel) + " snapshot unwrap: " + std::to_string(r.remaining()) +
          " bytes left over after the state (another model's snapshot, or a bundle?)")));
    }
    std::size_t read = 0;
    std::expected<State, core::CodecError> state = decode_state(*state_bytes, &read);
    if (!state) {
      co_return std::unexpected(ZuzoveAdapterError::from(
          rezaz::RezazError::encode("deserialize snapshot: " + core::message(state.error()))));
    }
    if (read != state_bytes->size()) {
      co_return std::unexpected(ZuzoveAdapterError::from(rezaz::RezazError::encode(
          "deserialize snapshot: " + std::to_string(state_bytes->size() - read) + " of the state's " +
          std::to_string(state_bytes->size()) + " bytes left over after its records (another model's snapshot?)")));
    }
    ZuzoveAdapterConfig config;
    if (last_seq) {
      if (*last_seq == kNone) {
        co_return std::unexpected(
            ZuzoveAdapterError::from(rezaz::RezazError::encode("snapshot last_seq at u64::MAX; cannot resume")));
      }
      config.start.from_seq = resume_after(rz, channel, file_config, *last_seq);
    }
    co_return co_await open(rz, channel, std::move(file_config), config,
                            std::make_shared<std::atomic<std::uint64_t>>(*counter_value), origin_hash,
                            std::make_shared<State>(std::move(*state)));
  }

  // Appends one event built by `body(writer)` under `dispatch`. Never reads the state.
  template <class Body>
  ZuzoveResult<std::uint64_t> write_event(std::uint8_t dispatch, std::size_t reserve, Body&& body) const {
    Inner& in = inner();
    const std::uint64_t oseq = in.origin_seq->fetch_add(1, std::memory_order_acq_rel);
    Bytes ev;
    ev.reserve(reserve);
    begin_event(ev, dispatch, in.origin_hash, oseq);
    core::Writer w(ev);
    body(w);
    seal_event(ev);
    if (in.closed.load(std::memory_order_acquire)) return std::unexpected(ZuzoveAdapterError::closed());
    auto seq = in.file.append(ev);
    if (!seq) return std::unexpected(ZuzoveAdapterError::from(seq.error()));
    return *seq;
  }

  // Succeeds once the fold has handled every event through `seq`.
  rt::awaitable<std::expected<void, WaitForSeqError>> wait_for_seq(std::uint64_t seq) const {
    return wait_mark(owner_->inner, seq, false);
  }
  rt::awaitable<std::expected<void, WaitForSeqError>> wait_for_applied_seq(std::uint64_t seq) const {
    return wait_mark(owner_->inner, seq, true);
  }

  rt::awaitable<std::expected<void, WaitForTokenError>> wait_for_token(rezaz::WriteToken token,
                                                                       std::chrono::nanoseconds timeout) const {
    std::shared_ptr<Inner> in = owner_->inner;
    using E = WaitForTokenError;
    if (token.origin_hash != in->origin_hash) {
      co_return std::unexpected(
          E{.kind = E::Kind::WrongOrigin, .token_origin = token.origin_hash, .adapter_origin = in->origin_hash});
    }
    std::optional<rt::SemaphorePermit> permit;
    if (in->token_waiters) {
      permit = in->token_waiters->try_acquire();
      if (!permit) co_return std::unexpected(E{.kind = E::Kind::Saturated});
    }
    std::expected<void, WaitForSeqError> reached;
    if (token.seq < in->start_seq || folded_at_least(*in, token.seq)) {
      reached = {};
    } else if (!in->running.load(std::memory_order_acquire) || in->closed.load(std::memory_order_acquire)) {
      // A stopped fold never moves again: its answer is known now, whatever the time-out.
      reached = co_await wait_mark(in, token.seq, false);
    } else {
      auto timed = co_await rt::timeout(timeout, wait_mark(in, token.seq, false));
      if (!timed) co_return std::unexpected(E{.kind = E::Kind::Timeout});
      reached = *timed;
    }
    if (!reached) {
      if (reached.error().kind == WaitForSeqError::Kind::Closed) co_return std::unexpected(E{.kind = E::Kind::Closed});
      co_return std::unexpected(
          E{.kind = E::Kind::FoldStopped, .applied_through = detail::opt(in->applied_through.load())});
    }
    std::shared_lock lock(in->cell->mu);
    if (in->skipped.contains(token.seq)) co_return std::unexpected(E{.kind = E::Kind::Skipped, .seq = token.seq});
    co_return std::expected<void, WaitForTokenError>{};
  }

  // Stops the fold; idempotent. Writes fail with Closed from now on; reads keep working.
  void close() const { close_inner(*owner_->inner); }
  // Returns once the fold task has ended, and with it its hold on the model's file: after close,
  // the handles are then all that keep the file (and a persistent file's directory) taken.
  rt::awaitable<void> stopped() const {
    const std::shared_ptr<Owner> keep = owner_;
    if (keep->inner->fold_task.valid()) co_await keep->inner->fold_task.finished();
  }
  bool is_running() const { return inner().running.load(std::memory_order_acquire); }
  bool is_closed() const { return inner().closed.load(std::memory_order_acquire); }
  // Token waits that may still start before new ones are refused as saturated (SIZE_MAX when
  // unbounded).
  std::size_t free_token_waits() const {
    const auto& w = inner().token_waiters;
    return w ? w->available_permits() : std::numeric_limits<std::size_t>::max();
  }
  ChangeStream changes() const { return inner().changes->subscribe(); }

  std::optional<std::uint64_t> folded_through() const { return detail::opt(inner().folded_through.load()); }
  std::optional<std::uint64_t> applied_through() const { return detail::opt(inner().applied_through.load()); }
  std::uint64_t start_seq() const { return inner().start_seq; }
  std::uint64_t origin_hash() const { return inner().origin_hash; }
  std::uint64_t origin_seq_counter() const { return inner().origin_seq->load(); }
  const rezaz::RezazFile& file() const { return inner().file; }
  const std::shared_ptr<StateCell<State>>& cell() const { return inner().cell; }

  // Reads the state under its read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(inner().cell->mu);
    return f(std::as_const(inner().cell->state));
  }

  // The snapshot wrapper: the origin counter as a varint, then the state bytes (as produced by
  // `encode_state(const State&, core::Writer&)`) as a byte string.
  template <class EncodeState>
  SnapshotBytes snapshot(EncodeState&& encode_state) const {
    Inner& in = inner();
    Bytes state_bytes;
    std::uint64_t folded;
    {
      std::shared_lock lock(in.cell->mu);
      core::Writer w(state_bytes);
      encode_state(in.cell->state, w);
      folded = in.folded_through.load(std::memory_order_acquire);
    }
    SnapshotBytes out;
    core::Writer w(out.bytes);
    w.write_u64(in.origin_seq->load(std::memory_order_acquire));
    w.write_bytes(state_bytes);
    out.last_seq = detail::opt(folded);
    return out;
  }

 private:
  // Shared by the copies of one handle; the fold task holds the inner record itself, so the
  // adapter outlives its last handle unless the model closes it here.
  struct Owner {
    explicit Owner(std::shared_ptr<Inner> i) : inner(std::move(i)) {}
    ~Owner() {
      if constexpr (Fold::kLastHandleCloses) close_inner(*inner);
    }
    std::shared_ptr<Inner> inner;
  };

  explicit ZuzoveAdapter(std::shared_ptr<Owner> o) : owner_(std::move(o)) {}
  Inner& inner() const { return *owner_->inner; }

  static void close_inner(Inner& in) {
    if (in.closed.exchange(true, std::memory_order_acq_rel)) return;
    if (in.fold_task.valid()) in.fold_task.cancel();
    in.changes->close();
    in.bump_progress();
  }

  static bool folded_at_least(const Inner& in, std::uint64_t seq) {
    const std::uint64_t f = in.folded_through.load(std::memory_order_acquire);
    return f != kNone && f >= seq;
  }

  static rt::awaitable<std::expected<void, WaitForSeqError>> wait_mark(std::shared_ptr<Inner> in, std::uint64_t seq,
                                                                       bool applied) {
    if (seq < in->start_seq) co_return std::expected<void, WaitForSeqError>{};
    for (;;) {
      auto rx = in->progress.subscribe();
      const std::uint64_t mark = (applied ? in->applied_through : in->folded_through).load(std::memory_order_acquire);
      if (mark != kNone && mark >= seq) co_return std::expected<void, WaitForSeqError>{};
      if (in->closed.load(std::memory_order_acquire)) {
        co_return std::unexpected(WaitForSeqError{.kind = WaitForSeqError::Kind::Closed, .folded_through = detail::opt(mark)});
      }
      if (!in->running.load(std::memory_order_acquire)) {
        co_return std::unexpected(WaitForSeqError{.kind = WaitForSeqError::Kind::FoldStopped, .folded_through = detail::opt(mark)});
      }
      (void)co_await rx.changed();
    }
  }

  // Applies one event; false when the fold must stop.
  static bool handle_event(Inner& in, const rezaz::RezazEvent& ev, FoldErrorPolicy policy) {
    const std::uint64_t seq = ev.seq();
    if (seq == kNone) return false;
    bool keep_going = true;
    {
      std::unique_lock lock(in.cell->mu);
      auto r = Fold::apply(ev, in.cell->state);
      const bool decode_failure = !r && r.error().kind == rezaz::RezazErrorKind::Decode;
      const ByteView p = ev.bytes();
      if ((r || decode_failure) && p.size() >= envelope::kSize) {
        const auto h = core::load_le<std::uint64_t>(p.data() + envelope::kOriginHashOff);
        const auto s = core::load_le<std::uint64_t>(p.data() + envelope::kOriginSeqOff);
        if (h == in.origin_hash && s != kNone) {
          std::uint64_t cur = in.origin_seq->load(std::memory_order_acquire);
          while (cur < s + 1 && !in.origin_seq->compare_exchange_weak(cur, s + 1, std::memory_order_acq_rel)) {
          }
        }
      }
      if (r) {
        const std::uint64_t applied = in.applied_through.load(std::memory_order_relaxed);
        if ((applied == kNone && seq == in.start_seq) || (applied != kNone && seq == applied + 1)) {
          in.applied_through.store(seq, std::memory_order_release);
        }
        in.folded_through.store(seq, std::memory_order_release);
      } else if (decode_failure || policy == FoldErrorPolicy::Continue) {
        in.skipped.insert(seq);
        in.folded_through.store(seq, std::memory_order_release);
      } else {
        keep_going = false;
      }
    }
    in.bump_progress();
    if (keep_going) in.changes->send(seq);
    return keep_going;
  }

  // The end of what the file serves its readers: a replicated log checking itself against its
  // leader's, or parted from it, holds events past it that no read returns (until the limit
  // lifts, when a tail gets them as if appended then).
  static std::uint64_t served_end(const rezaz::RezazFile& file) { return std::min(file.next_seq(), file.read_limit()); }

  // Where a fold restored from a snapshot taken through `last_seq` starts. A log that ends
  // before that seq is not the one the snapshot was taken from, or not all of it: a fresh
  // in-memory log of a restarted process, another directory's, one that lost its unsynced
  // tail. Its next events take seqs the snapshot already counts, so a fold resuming after
  // last_seq would never apply them while their writers' waits returned at once; the fold
  // starts at the log's end instead, and they are applied on top of the snapshot. Only a
  // replicated log is filled up to last_seq with the very events the snapshot holds (its leader's),
  // which must not be applied again. A file that does not open here fails the open itself.
  static std::uint64_t resume_after(rezaz::Rezaz& rz, std::string_view channel,
                                    const rezaz::RezazFileConfig& file_config, std::uint64_t last_seq) {
    const std::uint64_t after = last_seq + 1;
    auto name = mesh::channel::ChannelName::create(channel);
    if (!name) return after;
    auto file = rz.open_file(*name, file_config);
    if (!file || file->config().replication) return after;
    return std::min(after, file->next_seq());
  }

  static rt::awaitable<void> fold_loop(std::shared_ptr<Inner> in, FoldErrorPolicy policy) {
    try {
      auto tail = in->file.tail(in->start_seq);
      bool stop = false;
      while (!stop && !in->closed.load(std::memory_order_acquire)) {
        auto item = co_await tail.recv();
        if (in->closed.load(std::memory_order_acquire) || !item) break;
        if (*item) {
          stop = !handle_event(*in, **item, policy);
          continue;
        }
        if (item->error().kind != rezaz::RezazErrorKind::Lagged) break;
        // Caught up from the file in ranges, then a fresh tail from its end.
        for (;;) {
          const std::uint64_t f = in->folded_through.load(std::memory_order_acquire);
          const std::uint64_t next = f == kNone ? in->start_seq : f + 1;
          const std::uint64_t end = served_end(in->file);
          if (next >= end) {
            // From past what was folded: a log whose read limit fell below that (replication
            // checking it) hands a tail the events it uncovers again, which must not be folded
            // twice.
            tail = in->file.tail(next);
            break;
          }
          auto events = in->file.read_range(next, end);
          if (events.empty()) {
            stop = true;
            break;
          }
          for (const auto& ev : events) {
            if (in->closed.load(std::memory_order_acquire) || !handle_event(*in, ev, policy)) {
              stop = true;
              break;
            }
          }
          if (stop) break;
        }
      }
    } catch (...) {
      // Cancelled by close or by the runtime's shutdown.
    }
    in->running.store(false, std::memory_order_release);
    in->bump_progress();
    // A fold that stopped on its own (its log parted from its leader's, an event it could not
    // apply) folds nothing more: its watches end, saying so, instead of waiting for ever.
    if (!in->closed.load(std::memory_order_acquire)) in->changes->stop(detail::opt(in->folded_through.load()));
  }

  std::shared_ptr<Owner> owner_;
};

}  // namespace vyx::zuzove
