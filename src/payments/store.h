// Small JSON documents that several processes of one machine read and change (the payment
// engine's state, the spend policy): an exclusive advisory lock on a sidecar "<path>.lock", a
// whole-file load that reads a missing file as the empty document, an atomic replacement
// through an owner-only temporary file, and the read-modify-write operations that join them.
//
// Files: the store is one compact JSON value, mode 0600 after every save (a fresh file renamed
// over it). It is read only as a regular file owned by this user that group and others cannot
// write, not through a final symbolic link: another account that could change it could approve
// spends or raise limits ("payment store I/O error at <path>: not trusted: ..."). The lock file
// is the store path with ".lock" appended, created 0600 (anyone who can open it can hold the
// lock), never opened through a final symbolic link and never written. A save writes and flushes
// an unnamed file in the store's directory, names it "<stem>.tmp.<pid>", renames that over the
// store and flushes the directory, so that no power loss after a save's return brings the
// content before it back (where unnamed files are not to be had, it writes "<stem>.tmp.<pid>"
// itself); the first save of a store in a process removes those of processes that are gone
// (saves killed before their rename). Two stores of one stem in one directory ("x.json", "x.state") share that
// name while each holds only its own lock, so the saves of this process are serialised per
// temporary path as well.
//
// Exclusion comes from flock: each acquisition opens the lock file anew, so two tasks of one
// process exclude each other exactly as two processes do. The read-modify-writes of one store
// from this process are also queued in front of it and applied in batches under one lock hold,
// one read and one flushed save (detail::batched below): each change still sees the changes
// before it and returns only after the save that holds it. The value a batch saved is kept with
// its text, and the next batch starts from it when the file still holds exactly that text (it
// is read and compared piece by piece, not parsed); any other content is parsed, whoever wrote
// it. The buffers of the last read and save are kept for the next batch. File work
// runs on the current runtime's blocking pool when called from a worker (one trip per batch
// when the lock is free: open the lock file, take it, read, change, save), elsewhere on the
// calling thread; the waits between lock attempts are timers (1 ms doubling to 50 ms, no
// limit: the caller abandons the wait by cancelling the task).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>
#include <mutex>
#include <utility>

#include "core/bytes.h"
#include "core/file_io.h"
#include "core/json_error.h"
#include "core/rt/join_handle.h"
#include "core/rt/notify.h"

namespace vyx::payments {

struct StoreError {
  enum class Kind : std::uint8_t {
    Io,       // "payment store I/O error at <path>: <detail>"
    Corrupt,  // "payment store at <path> is corrupt: <detail>"
  };
  Kind kind = Kind::Io;
  std::string path;  // display form
  std::string detail;
  // A refusal for the size limit: the size of the file that is larger (a read), or the size the
  // refused save would have given it.
  std::optional<std::uint64_t> oversize;

  static StoreError io(const std::filesystem::path& path, std::string_view detail);
  static StoreError corrupt(const std::filesystem::path& path, std::string_view detail);
  std::string message() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The display form of a path: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

namespace store {

// The largest store file a read takes in. A larger one is refused before anything is read
// ("payment store I/O error at <path>: <path> is larger than the limit of <n> bytes"), so that
// a sparse file of gigabytes planted at the path costs neither the memory nor the time; the
// limit is the caller's to raise where a store may legitimately grow past it.
inline constexpr std::uint64_t kDefaultMaxStoreBytes = std::uint64_t{256} << 20;

// The extension replaced by "tmp.<pid>" (dir/policy.json -> dir/policy.tmp.<pid>).
std::filesystem::path temp_path(const std::filesystem::path& store_path);

namespace detail {
class LockAccess;
}

// Holds the exclusive lock of one store until destroyed (closing the lock file releases it).
class LockGuard {
 public:
  static rt::awaitable<StoreResult<LockGuard>> acquire(std::filesystem::path store_path);

  LockGuard(LockGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

 private:
  friend class detail::LockAccess;
  explicit LockGuard(int fd) noexcept : fd_(fd) {}
  rt::awaitable<StoreResult<void>> wait_for_lock(const std::filesystem::path& lock_file);
  int fd_ = -1;
};

// The store file open for reading, nothing when it does not exist, refused as load_bytes
// refuses it (a file larger than `max_bytes` from its size); for a reader that takes the file
// in pieces. Blocks: call it where blocking is allowed.
StoreResult<std::optional<core::OpenFile>> open_for_reading(const std::filesystem::path& store_path,
                                                            std::uint64_t max_bytes = kDefaultMaxStoreBytes);
// The whole file, or nothing when it does not exist.
rt::awaitable<StoreResult<std::optional<Bytes>>> load_bytes(std::filesystem::path store_path,
                                                           std::uint64_t max_bytes = kDefaultMaxStoreBytes);
// Replaces the file atomically with `text`; on failure the previous content stays.
rt::awaitable<StoreResult<void>> save_bytes(std::filesystem::path store_path, std::string text);

// A record the store can hold: a default value (the empty document), a reader of its whole
// text and a compact writer.
template <class T>
concept StoreRecord = std::default_initializable<T> && requires(const T& t, std::string_view text) {
  { T::from_store_json(text) } -> std::same_as<std::expected<T, core::json::Error>>;
  { t.to_store_json() } -> std::same_as<std::string>;
};

template <StoreRecord T>
StoreResult<T> parse_store_text(const std::filesystem::path& path, std::string_view text) {
  auto value = T::from_store_json(text);
  if (!value) return std::unexpected(StoreError::corrupt(path, value.error().to_string()));
  return std::move(*value);
}

template <StoreRecord T>
StoreResult<T> parse_store(const std::filesystem::path& path, const std::optional<Bytes>& bytes) {
  if (!bytes) return T{};
  return parse_store_text<T>(path, as_text(*bytes));
}

// The compact text of `value` in `out`, whose allocation a record that can write into a given
// buffer (write_store_json) reuses.
template <StoreRecord T>
void write_store_text(const T& value, std::string& out) {
  if constexpr (requires { value.write_store_json(out); }) {
    out.clear();
    value.write_store_json(out);
  } else {
    out = value.to_store_json();
  }
}

namespace detail {

// What this process last read from or wrote to one store under its lock: the file's text and
// its parsed value. A read that finds the file holding exactly that text takes the value
// instead of parsing again; any other bytes (another process's save, an edit by hand) are
// parsed, so the value is always that of the file as it is now.
struct KeptBase {
  virtual ~KeptBase() = default;
  std::mutex mu;
  std::string text;
  bool held = false;  // `text` and the value are the file's last known content
  // The buffer of the last read, kept for the next one: a file of some hundred kilobytes read
  // into fresh memory costs more in page faults than in copying.
  std::string read_buffer;
};

template <class T>
struct Kept final : KeptBase {
  T value;
};

// The kept slot of the store named by `key`, made by `make` when there is none.
std::shared_ptr<KeptBase> kept_slot(const std::string& key, std::shared_ptr<KeptBase> (*make)());

template <class T>
std::string queue_key(const std::filesystem::path& path) {
  return path.native() + '\0' + typeid(T).name();
}

template <class T>
std::shared_ptr<Kept<T>> kept_of(const std::string& key) {
  auto slot = kept_slot(key, []() -> std::shared_ptr<KeptBase> { return std::make_shared<Kept<T>>(); });
  return std::static_pointer_cast<Kept<T>>(std::move(slot));
}

}  // namespace detail

template <StoreRecord T>
rt::awaitable<StoreResult<T>> load_json(std::filesystem::path path, std::uint64_t max_bytes = kDefaultMaxStoreBytes) {
  auto bytes = co_await load_bytes(path, max_bytes);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (*bytes) {
    auto kept = detail::kept_of<T>(detail::queue_key<T>(path));
    std::lock_guard held(kept->mu);
    if (kept->held && kept->text == as_text(**bytes)) co_return T(kept->value);
  }
  co_return parse_store<T>(path, *bytes);
}

// As load_json, without the copy: `look` (F: const T& -> R) sees the value in place, the one
// this process kept when the file still holds its text (under the kept value's mutex, so
// briefly), else the one parsed from the file.
template <StoreRecord T, class F>
auto look_json(std::filesystem::path path, F look, std::uint64_t max_bytes = kDefaultMaxStoreBytes)
    -> rt::awaitable<StoreResult<std::invoke_result_t<F&, const T&>>> {
  auto bytes = co_await load_bytes(path, max_bytes);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (*bytes) {
    auto kept = detail::kept_of<T>(detail::queue_key<T>(path));
    std::lock_guard held(kept->mu);
    if (kept->held && kept->text == as_text(**bytes)) co_return look(std::as_const(kept->value));
  }
  auto value = parse_store<T>(path, *bytes);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return look(std::as_const(*value));
}

template <StoreRecord T>
rt::awaitable<StoreResult<void>> save_json(std::filesystem::path path, const T& value) {
  std::string text = value.to_store_json();
  co_return co_await save_bytes(std::move(path), std::move(text));
}

namespace detail {

// One change of a store waiting in this process's queue for that store. The first change to
// arrive leads: it takes the lock, and then, in one turn that is not abandoned halfway, reads
// the store, applies every change queued by then in arrival order, saves once if any of them
// asks for it, releases the lock and wakes their callers, each with its own result. A change
// queued while a batch runs waits for the next one, which its first change leads. So any
// number of concurrent changes from this process cost one lock, one read and one flushed save,
// with every change seeing the ones before it exactly as one after another would.
struct Pending {
  enum class State : std::uint8_t {
    Queued,     // waiting for a batch
    Leading,    // its caller takes the lock for the next batch
    Running,    // taken into a batch, not applied yet
    Applied,    // applied; the batch is saving
    Done,       // the batch is over: `error`, or the change's result
    Abandoned,  // its caller went away before the change was applied; it never is
  };
  std::mutex mu;
  State state = State::Queued;
  std::optional<StoreError> error;
  std::exception_ptr thrown;  // this change threw: its caller gets the exception
  rt::Notify wake;
  // The largest file this change's caller reads; a batch reads within the largest of its own.
  std::uint64_t max_bytes = kDefaultMaxStoreBytes;

  virtual ~Pending() = default;
};

template <class T>
struct PendingOf : Pending {
  // Applies the change; true when the store must be saved for it.
  virtual bool apply(T& value) = 0;
  // Only looks at the value: it is the same after `apply`.
  virtual bool reads_only() const { return false; }
};

// The queue of one store in this process; `key` names the store and its record type.
// Queues `p`; true when its caller leads the next batch.
bool enqueue(const std::string& key, std::shared_ptr<Pending> p);
// Every queued change, now Running, in arrival order.
std::vector<std::shared_ptr<Pending>> take_batch(const std::string& key);
// After a batch, or a leader that cannot go on: the next queued change leads, if any.
void pass_on(const std::string& key);
// A caller going away before its change was done: out of the queue, leadership passed on.
void leave(const std::string& key, const std::shared_ptr<Pending>& p);
// Runs `job` where blocking is allowed (the blocking pool from a worker, else here); false
// when the runtime dropped it unrun.
rt::awaitable<bool> run_job(std::move_only_function<void()> job);
// The read and the save of a batch, on the thread that runs it.
// The whole file into `buffer`, its allocation reused; false when there is no file. A file
// larger than `max_bytes` is refused.
StoreResult<bool> read_into(const std::filesystem::path& path, std::string& buffer,
                            std::uint64_t max_bytes = kDefaultMaxStoreBytes);
// Whether the file holds exactly `text`, read in pieces through the start of `scratch` and
// compared as they come: a file read piece by piece into memory that stays in the cache costs a
// fraction of a whole copy. False when there is no file.
// A file larger than `max_bytes` is refused, as read_into refuses it.
StoreResult<bool> file_holds(const std::filesystem::path& path, std::string_view text, std::string& scratch,
                             std::uint64_t max_bytes = kDefaultMaxStoreBytes);
// Writes `text` to a fresh temporary file, flushes it and renames it over `path`. With
// `replaced`, the file the rename replaced is left open there, so that freeing it waits for its
// close.
StoreResult<void> save_now(const std::filesystem::path& path, const std::string& text, core::Fd* replaced = nullptr);
// Closes `fd` on another thread of the blocking pool when there is a runtime (here otherwise),
// so that freeing a replaced file is off the path of the callers of the batch that replaced it.
void close_later(core::Fd fd);
std::string describe(const std::exception_ptr& e);

template <StoreRecord T>
void run_batch(const std::filesystem::path& path, const std::string& key, LockGuard guard) {
  // The file a save replaced, closed (and so freed) elsewhere once every caller has its answer.
  core::Fd replaced(-1);
  struct CloseLater {
    core::Fd& fd;
    ~CloseLater() {
      if (fd.ok()) close_later(std::move(fd));
    }
  } close_replaced{replaced};
  std::vector<std::shared_ptr<Pending>> batch = take_batch(key);
  std::uint64_t max_bytes = 0;
  for (const auto& p : batch) max_bytes = std::max(max_bytes, p->max_bytes);
  std::optional<StoreError> failed;
  Pending* current = nullptr;
  std::exception_ptr thrown;
  auto kept = kept_of<T>(key);
  try {
    // The value starts as the kept one when the file still holds the kept text; while the
    // batch has it nothing else does, and it is kept again only once it is the file's again.
    std::optional<std::string> fresh_text;  // the file's text, when it was parsed here
    bool from_kept = false;
    auto value = [&]() -> StoreResult<T> {
      std::string read;
      bool had = false;
      {
        std::lock_guard held(kept->mu);
        read = std::move(kept->read_buffer);
        had = kept->held;
        kept->held = false;
      }
      struct GiveBack {
        KeptBase& kept;
        std::string& read;
        ~GiveBack() {
          std::lock_guard held(kept.mu);
          kept.read_buffer = std::move(read);
        }
      } give_back{*kept, read};
      // Only a batch changes the kept text, and no one else reads it while it is not held.
      if (had) {
        auto same = file_holds(path, kept->text, read, max_bytes);
        if (!same) return std::unexpected(std::move(same.error()));
        if (*same) {
          from_kept = true;
          std::lock_guard held(kept->mu);
          return std::move(kept->value);
        }
      }
      auto exists = read_into(path, read, max_bytes);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists) return T{};
      auto parsed = parse_store_text<T>(path, read);
      if (parsed) fresh_text.emplace(read);
      return parsed;
    }();
    if (!value) failed = std::move(value.error());
    if (!failed) {
      bool save = false, looked_only = true;
      for (const auto& p : batch) {
        std::lock_guard held(p->mu);
        if (p->state == Pending::State::Abandoned) continue;
        current = p.get();
        auto& change = static_cast<PendingOf<T>&>(*p);
        // A record that tracks what each change declares it edits learns where one begins.
        if constexpr (requires(T& t) { t.before_change(); }) {
          if (!change.reads_only()) value->before_change();
        }
        save = change.apply(*value) || save;
        looked_only = looked_only && change.reads_only();
        current = nullptr;
        p->state = Pending::State::Applied;
      }
      if (save) {
        // The kept text is no longer the file's (held is false): its allocation takes the new one.
        std::string text;
        {
          std::lock_guard held(kept->mu);
          text = std::move(kept->text);
        }
        write_store_text(*value, text);
        if (text.size() > max_bytes) {
          // The next read would refuse the file: the store stays as it was, readable.
          failed = StoreError::io(path, core::saving_too_large(path, max_bytes));
          failed->oversize = text.size();
        } else if (auto saved = save_now(path, text, &replaced); !saved) {
          failed = std::move(saved.error());
        } else {
          std::lock_guard held(kept->mu);
          kept->text = std::move(text);
          kept->value = std::move(*value);
          kept->held = true;
        }
      } else if (looked_only) {
        // Nothing changed it: still the file's content.
        std::lock_guard held(kept->mu);
        if (fresh_text) kept->text = std::move(*fresh_text);
        if (fresh_text || from_kept) {
          kept->value = std::move(*value);
          kept->held = true;
        }
      }
    }
  } catch (...) {
    // Nothing of the batch is saved: the change that threw may have left the value half done.
    thrown = std::current_exception();
    failed = StoreError::io(path, "a change of the store failed: " + describe(thrown));
  }
  { LockGuard released = std::move(guard); }
  for (const auto& p : batch) {
    std::lock_guard held(p->mu);
    if (p->state == Pending::State::Abandoned) continue;
    p->error = failed;
    if (p.get() == current) p->thrown = thrown;
    p->state = Pending::State::Done;
    p->wake.notify_one();
  }
  pass_on(key);
}

enum class Form : std::uint8_t { Always, IfChanged, ReadOnly };

// A change F: T& -> R that always asks for a save, (IfChanged) F: T& -> std::pair<R, bool>
// that says whether it changed the value, or (ReadOnly) F: const T& -> R that never does.
template <StoreRecord T, class R, class F, Form How>
struct PendingChange final : PendingOf<T> {
  explicit PendingChange(F f) : change(std::move(f)) {}
  bool reads_only() const override { return How == Form::ReadOnly; }
  bool apply(T& value) override {
    if constexpr (How == Form::ReadOnly) {
      result.emplace(change(std::as_const(value)));
      return false;
    } else if constexpr (How == Form::IfChanged) {
      auto [r, changed] = change(value);
      result.emplace(std::move(r));
      return changed;
    } else if constexpr (std::is_void_v<R>) {
      change(value);
      return true;
    } else {
      result.emplace(change(value));
      return true;
    }
  }
  F change;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
};

// Runs the batch of the store of one record type: run_batch<T>.
using BatchRunner = void (*)(const std::filesystem::path& path, const std::string& key, LockGuard guard);

// Queues `p` under `key` and waits for the batch that applies it, leading one (with `run`)
// when its turn comes: nullopt once applied, else the failure it shares; the exception the
// change threw is rethrown. The same for every record and change type.
rt::awaitable<std::optional<StoreError>> wait_batched(std::filesystem::path path, std::string key,
                                                      std::shared_ptr<Pending> p, BatchRunner run);

// Queues the change and waits for the batch that applies it, leading one when its turn comes.
template <StoreRecord T, class R, Form How, class F>
rt::awaitable<StoreResult<R>> batched(std::filesystem::path path, F change, std::uint64_t max_bytes) {
  auto p = std::make_shared<PendingChange<T, R, F, How>>(std::move(change));
  p->max_bytes = max_bytes;
  std::string key = queue_key<T>(path);
  auto failed = co_await wait_batched(std::move(path), std::move(key), p, &run_batch<T>);
  if (failed) co_return std::unexpected(std::move(*failed));
  if constexpr (std::is_void_v<R>) {
    co_return StoreResult<void>{};
  } else {
    co_return std::move(*p->result);
  }
}

}  // namespace detail

// Lock, load, change (F: T& -> R), save whatever the change left, release. Concurrent changes
// of one store from this process share one locked read and one flushed save (see above). A
// store file larger than `max_bytes` is refused unread, and nothing is changed.
template <StoreRecord T, class F>
auto mutate_json(std::filesystem::path path, F change, std::uint64_t max_bytes = kDefaultMaxStoreBytes)
    -> rt::awaitable<StoreResult<std::invoke_result_t<F&, T&>>> {
  using R = std::invoke_result_t<F&, T&>;
  return detail::batched<T, R, detail::Form::Always>(std::move(path), std::move(change), max_bytes);
}

// As mutate_json with F: T& -> std::pair<R, bool>, saving only when the flag says it changed
// (in a shared batch: when any of its changes says so).
template <StoreRecord T, class F>
auto mutate_json_if_changed(std::filesystem::path path, F change, std::uint64_t max_bytes = kDefaultMaxStoreBytes)
    -> rt::awaitable<StoreResult<typename std::invoke_result_t<F&, T&>::first_type>> {
  using R = typename std::invoke_result_t<F&, T&>::first_type;
  return detail::batched<T, R, detail::Form::IfChanged>(std::move(path), std::move(change), max_bytes);
}

// Lock, load, look (F: const T& -> R), release: what the store holds now, with no change
// between this look and the changes before and after it.
template <StoreRecord T, class F>
auto inspect_json(std::filesystem::path path, F look, std::uint64_t max_bytes = kDefaultMaxStoreBytes)
    -> rt::awaitable<StoreResult<std::invoke_result_t<F&, const T&>>> {
  using R = std::invoke_result_t<F&, const T&>;
  return detail::batched<T, R, detail::Form::ReadOnly>(std::move(path), std::move(look), max_bytes);
}

// Writes all of `data`, continuing after interrupted and partial writes: 0, errno, or
// kZeroWrite for a write that accepted nothing ("failed to write whole buffer").
inline constexpr int kZeroWrite = -1;
int write_all(int fd, std::string_view data);
std::string write_error_text(int e);

}  // namespace store

namespace file_mode {

// Replaces the file at `path` (open as `old`, which this takes over and closes) by a fresh
// owner-only copy of its content under the same name; returns a read-and-append descriptor on
// the new file, or the failing call's errno.
std::expected<core::Fd, int> migrate_to_a_fresh_owner_only_file(const std::filesystem::path& path, core::Fd old);

}  // namespace file_mode

}  // namespace vyx::payments
