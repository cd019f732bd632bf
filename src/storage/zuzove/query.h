#pragma once

// What the task and memory queries share: the case-insensitive substring matcher and the
// watch stream that yields a fresh result list whenever the fold changes it.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "storage/zuzove/adapter.h"

namespace vyx::zuzove {

// Full Unicode lowercasing of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lowercase(std::string_view text);

// The orderings of task and memory lists, each by one field.
enum class OrderBy : std::uint8_t { IdAsc, IdDesc, CreatedAsc, CreatedDesc, UpdatedAsc, UpdatedDesc };
std::string_view to_string(OrderBy o) noexcept;  // "id_asc", "id_desc", ... "updated_desc"
std::optional<OrderBy> order_by_from_text(std::string_view text);

// Sorts `list` stably by `order` (when set) and cuts it to `limit`; `rec(item)` gives the record
// with `id`, `created_ns` and `updated_ns`.
template <class List, class Rec>
void order_and_limit(List& list, std::optional<OrderBy> order, std::optional<std::size_t> limit, Rec rec) {
  if (order) {
    auto key = [&](const auto& item) -> std::uint64_t {
      switch (*order) {
        case OrderBy::IdAsc:
        case OrderBy::IdDesc:
          return rec(item).id;
        case OrderBy::CreatedAsc:
        case OrderBy::CreatedDesc:
          return rec(item).created_ns;
        default:
          return rec(item).updated_ns;
      }
    };
    const bool desc = *order == OrderBy::IdDesc || *order == OrderBy::CreatedDesc || *order == OrderBy::UpdatedDesc;
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
      return desc ? key(a) > key(b) : key(a) < key(b);
    });
  }
  if (limit && list.size() > *limit) list.resize(*limit);
}

// A needle lowercased once; ASCII needles match without allocating, folding only A-Z of the
// haystack; other needles compare against the lowercased haystack.
class AsciiInsensitiveNeedle {
 public:
  explicit AsciiInsensitiveNeedle(std::string_view text);
  bool matches(std::string_view haystack) const;
  const std::string& needle() const noexcept { return needle_; }
  bool ascii() const noexcept { return ascii_; }
  bool operator==(const AsciiInsensitiveNeedle&) const = default;

 private:
  std::string needle_;
  bool ascii_ = true;
};

// Result lists of a watch: the first is the list when the stream started; each later one is
// the latest list that differs from the one before it (intermediate lists are skipped when
// the consumer is slow). When the adapter closes the stream yields its last list if it has not
// been seen, then the Closed error, then ends (nullopt); when its fold stops on its own, the
// same with the FoldStopped error (before the seq after the last it folded).
template <class List>
class WatchStream {
 public:
  struct Slot {
    std::shared_ptr<const List> list;
    bool closed = false;
    std::optional<ZuzoveAdapterError> error;  // with `closed`: why, when not Closed
  };

  rt::awaitable<std::optional<ZuzoveResult<List>>> next() {
    for (;;) {
      if (done_) co_return std::nullopt;
      if (closed_pending_) {
        done_ = true;
        co_return std::unexpected(error_ ? *error_ : ZuzoveAdapterError::closed());
      }
      if (!first_) {
        if (!co_await rx_.changed()) {
          done_ = true;
          co_return std::nullopt;
        }
      }
      first_ = false;
      Slot s = rx_.borrow_and_update();
      if (s.list != last_) {
        last_ = s.list;
        closed_pending_ = s.closed;
        error_ = s.error;
        if (drop_first_) {
          const bool same = *drop_first_ == *s.list;
          drop_first_.reset();
          if (same) continue;
        }
        co_return *s.list;
      }
      if (s.closed) {
        closed_pending_ = true;
        error_ = s.error;
      }
    }
  }

  // The stream without waiting for it: what next() would yield now, or nothing yet.
  bool has_news() const { return first_ || rx_.has_changed(); }

  // Dropping the stream stops its watcher task (its group), which ends at its current wait.
  WatchStream(WatchStream&&) noexcept = default;
  WatchStream& operator=(WatchStream&&) noexcept = default;

  WatchStream(rt::WatchReceiver<Slot> rx, std::unique_ptr<rt::TaskGroup> watcher, std::optional<List> drop_first)
      : rx_(std::move(rx)), watcher_(std::move(watcher)), drop_first_(std::move(drop_first)) {}

 private:
  rt::WatchReceiver<Slot> rx_;
  std::unique_ptr<rt::TaskGroup> watcher_;
  std::optional<List> drop_first_;
  std::shared_ptr<const List> last_;
  bool first_ = true;
  bool closed_pending_ = false;
  std::optional<ZuzoveAdapterError> error_;
  bool done_ = false;
};

namespace detail {

template <class State, class List, class Exec>
rt::awaitable<void> watcher_task(std::shared_ptr<StateCell<State>> cell, ChangeStream changes, Exec exec,
                                 rt::WatchSender<typename WatchStream<List>::Slot> tx, rt::StopSignal stop,
                                 std::shared_ptr<const List> last) {
  using Slot = typename WatchStream<List>::Slot;
  for (;;) {
    auto waited = co_await stop.until_stopped(changes.next());
    if (!waited) co_return;  // the stream was dropped
    std::optional<std::uint64_t> notice = std::move(*waited);
    const bool got = notice.has_value();
    while (changes.poll()) {
    }
    const bool ended = !got || changes.ended();
    if (stop.stop_requested()) co_return;
    if (got) {
      std::shared_ptr<const List> fresh;
      {
        std::shared_lock lock(cell->mu);
        fresh = std::make_shared<const List>(exec(cell->state));
      }
      if (!(*fresh == *last)) {
        last = fresh;
        tx.send(Slot{fresh, false, std::nullopt});
      }
    }
    if (ended) {
      std::optional<ZuzoveAdapterError> why;
      if (auto stopped = changes.stopped()) {
        why = ZuzoveAdapterError::fold_stopped(*stopped ? **stopped + 1 : 0, *stopped);
      }
      tx.send(Slot{last, true, std::move(why)});
      co_return;
    }
  }
}

}  // namespace detail

// Starts the watcher task of a stream on the current runtime: `exec(const State&) -> List`
// runs under the state's read lock after each burst of change notices; equal lists are not
// sent again. `drop_first`, when set, is dropped if the stream's first list equals it.
template <class State, class List, class Exec>
WatchStream<List> start_watch(std::shared_ptr<StateCell<State>> cell, ChangeStream changes, Exec exec,
                              std::optional<List> drop_first = std::nullopt) {
  using Slot = typename WatchStream<List>::Slot;
  std::shared_ptr<const List> initial;
  {
    std::shared_lock lock(cell->mu);
    initial = std::make_shared<const List>(exec(cell->state));
  }
  auto [tx, rx] = rt::watch<Slot>(Slot{initial, false, std::nullopt});
  std::unique_ptr<rt::TaskGroup> watcher;
  if (auto runtime = rt::Runtime::current()) {
    watcher = std::make_unique<rt::TaskGroup>(*runtime);
    watcher->spawn(detail::watcher_task<State, List, Exec>(std::move(cell), std::move(changes), std::move(exec),
                                                           std::move(tx), watcher->signal(), initial));
  }
  return WatchStream<List>(std::move(rx), std::move(watcher), std::move(drop_first));
}

// A watch of a filter over an adapter (ordered by id unless the filter says otherwise),
// and with `with_snapshot` the current list it does not repeat.
template <class Core, class Spec>
auto watch_filtered(const Core& core, Spec spec, bool with_snapshot) {
  if (!spec.order_by) spec.order_by = OrderBy::IdAsc;
  using State = std::remove_cvref_t<decltype(core.cell()->state)>;
  using List = decltype(spec.execute(std::declval<const State&>()));
  auto changes = core.changes();
  std::optional<List> now;
  if (with_snapshot) now = core.read([&](const State& s) { return spec.execute(s); });
  auto stream = start_watch<State, List>(core.cell(), std::move(changes),
                                         [spec](const State& s) { return spec.execute(s); }, now);
  return std::pair<std::optional<List>, WatchStream<List>>(std::move(now), std::move(stream));
}

}  // namespace vyx::zuzove
