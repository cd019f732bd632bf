// Small JSON documents that several processes of one machine read and change (the payment
// engine's state, the spend policy): an exclusive advisory lock on a sidecar "<path>.lock", a
// whole-file load that reads a missing file as the empty document, an atomic replacement
// through an owner-only temporary file, and the read-modify-write operations that join them.
//
// Files: the store is one compact JSON value, mode 0600 after every save (a fresh file renamed
// over it). The lock file is the store path with ".lock" appended, created 0666 before the
// umask and never written. A save writes "<stem>.tmp.<pid>" beside the store. Two stores of
// one stem in one directory ("x.json", "x.state") share that name while each holds only its own
// lock, so the saves of this process are serialised per temporary path as well.
//
// Exclusion comes from flock alone: each acquisition opens the lock file anew, so two tasks of
// one process exclude each other exactly as two processes do. File work runs on the current
// runtime's blocking pool; the waits between lock attempts are timers (1 ms doubling to 50 ms,
// no limit: the caller abandons the wait by cancelling the task).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bytes.h"
#include "core/file_io.h"
#include "core/json_error.h"
#include "core/rt/join_handle.h"

namespace vyx::payments {

struct StoreError {
  enum class Kind : std::uint8_t {
    Io,       // "payment store I/O error at <path>: <detail>"
    Corrupt,  // "payment store at <path> is corrupt: <detail>"
  };
  Kind kind = Kind::Io;
  std::string path;  // display form
  std::string detail;

  static StoreError io(const std::filesystem::path& path, std::string_view detail);
  static StoreError corrupt(const std::filesystem::path& path, std::string_view detail);
  std::string message() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The display form of a path: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

namespace store {

std::filesystem::path lock_path(const std::filesystem::path& store_path);
// The extension replaced by "tmp.<pid>" (dir/policy.json -> dir/policy.tmp.<pid>).
std::filesystem::path temp_path(const std::filesystem::path& store_path);

struct Locked;

// Holds the exclusive lock of one store until destroyed (closing the lock file releases it).
class LockGuard {
 public:
  static rt::awaitable<StoreResult<LockGuard>> acquire(std::filesystem::path store_path);
  // acquire, then the whole store file (nothing when it does not exist) read under the lock.
  // When the lock is free at once, opening the lock file, taking the lock and reading are one
  // turn of the blocking pool rather than two.
  static rt::awaitable<StoreResult<Locked>> acquire_and_read(std::filesystem::path store_path);

  LockGuard(LockGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

 private:
  explicit LockGuard(int fd) noexcept : fd_(fd) {}
  rt::awaitable<StoreResult<void>> wait_for_lock(const std::filesystem::path& lock_file);
  int fd_ = -1;
};

struct Locked {
  LockGuard guard;
  std::optional<Bytes> bytes;
};

// The whole file, or nothing when it does not exist.
rt::awaitable<StoreResult<std::optional<Bytes>>> load_bytes(std::filesystem::path store_path);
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
StoreResult<T> parse_store(const std::filesystem::path& path, const std::optional<Bytes>& bytes) {
  if (!bytes) return T{};
  auto value = T::from_store_json(as_text(*bytes));
  if (!value) return std::unexpected(StoreError::corrupt(path, value.error().to_string()));
  return std::move(*value);
}

template <StoreRecord T>
rt::awaitable<StoreResult<T>> load_json(std::filesystem::path path) {
  auto bytes = co_await load_bytes(path);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return parse_store<T>(path, *bytes);
}

template <StoreRecord T>
rt::awaitable<StoreResult<void>> save_json(std::filesystem::path path, const T& value) {
  std::string text = value.to_store_json();
  co_return co_await save_bytes(std::move(path), std::move(text));
}

// Lock, load, change (F: T& -> R), save whatever the change left, release.
template <StoreRecord T, class F>
auto mutate_json(std::filesystem::path path, F change) -> rt::awaitable<StoreResult<std::invoke_result_t<F&, T&>>> {
  using R = std::invoke_result_t<F&, T&>;
  auto locked = co_await LockGuard::acquire_and_read(path);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto value = parse_store<T>(path, locked->bytes);
  if (!value) co_return std::unexpected(std::move(value.error()));
  if constexpr (std::is_void_v<R>) {
    change(*value);
    if (auto s = co_await save_json(path, *value); !s) co_return std::unexpected(std::move(s.error()));
    co_return StoreResult<void>{};
  } else {
    R result = change(*value);
    if (auto s = co_await save_json(path, *value); !s) co_return std::unexpected(std::move(s.error()));
    co_return std::move(result);
  }
}

// As mutate_json with F: T& -> std::pair<R, bool>, saving only when the flag says it changed.
template <StoreRecord T, class F>
auto mutate_json_if_changed(std::filesystem::path path, F change)
    -> rt::awaitable<StoreResult<typename std::invoke_result_t<F&, T&>::first_type>> {
  auto locked = co_await LockGuard::acquire_and_read(path);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto value = parse_store<T>(path, locked->bytes);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto [result, changed] = change(*value);
  if (changed) {
    if (auto s = co_await save_json(path, *value); !s) co_return std::unexpected(std::move(s.error()));
  }
  co_return std::move(result);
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
