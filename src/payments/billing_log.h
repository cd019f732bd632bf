// The provider's durable, append-only file of signed billing events, one canonical event per
// line (JSON Lines, no header or checksum: the events' own ids and signatures are the check).
//
// The file is a regular file of mode 0600: a path naming anything else is refused at the first
// append, without blocking on a named pipe; an existing file open to group or others is
// replaced by a fresh owner-only copy first. Appends are serialised across processes by the
// lock file "<path>.lock" and within this log by its file mutex; the descriptor appends, so
// lines of different writers never interleave. Reading takes no lock, returns the events in
// file order and each billing event id once. A line counts once its line feed is on disk: an
// unterminated last line whose JSON text is cut short (an append a crash cut, or one still
// being written) is passed over by reading and cut by the next append; any other unterminated
// last line is kept and ended with a line feed before the next append's own line.
//
// No line is longer than `max_line_bytes` (by default the state's limit: each bill is saved in
// the state before it is appended): a longer one is damage, refused by reading as an invalid
// record and, at the end of the file, kept and ended by the next append, and neither holds more
// of it than that limit in memory. An engine given a larger state_max_bytes gives its log the
// same limit.
//
// Every appended event is also offered to the log's subscribers; a subscriber more than 1,024
// events behind loses the oldest. An append never waits for a subscriber.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/rt/mutex.h"
#include "core/rt/notify.h"
#include "payments/billing_event.h"
#include "payments/store.h"

namespace vyx::payments {

struct BillingError {
  enum class Kind : std::uint8_t {
    Io,             // "billing log I/O error at <path>: <message>"
    InvalidRecord,  // "billing log at <path> holds an invalid record (line <line>): <message>"
  };
  Kind kind = Kind::Io;
  std::string path;
  std::uint64_t line = 0;
  std::string detail;

  static BillingError io(const std::filesystem::path& path, std::string_view message);
  std::string message() const;
};

template <class T>
using BillingResult = std::expected<T, BillingError>;

inline constexpr std::size_t kBillingBroadcastCapacity = 1024;

namespace internal {
struct BillingQueue;
}

// Events appended after subscribe(), in order. Ends (nullopt) once the log is gone and the
// queue is drained.
class BillingSubscription {
 public:
  explicit BillingSubscription(std::shared_ptr<internal::BillingQueue> q) : q_(std::move(q)) {}
  rt::awaitable<std::optional<BillingEvent>> recv();
  std::optional<BillingEvent> try_recv();
  // Events dropped because this subscriber fell more than the capacity behind.
  std::uint64_t lagged() const;

 private:
  std::shared_ptr<internal::BillingQueue> q_;
};

class BillingLog {
 public:
  // Opens nothing: the file is opened at the first append and kept open.
  static std::shared_ptr<BillingLog> create(std::filesystem::path path,
                                            std::uint64_t max_line_bytes = store::kDefaultMaxStoreBytes);
  ~BillingLog();
  BillingLog(const BillingLog&) = delete;
  BillingLog& operator=(const BillingLog&) = delete;

  rt::awaitable<BillingResult<void>> append(const BillingEvent& event);
  // The log's cross-process lock, for a caller that decides under it whether to append at all
  // (a publisher asking whether another one got there first). While it is held, append only
  // through append_held: a plain append would wait for it for ever.
  rt::awaitable<BillingResult<store::LockGuard>> lock() const;
  rt::awaitable<BillingResult<void>> append_held(const BillingEvent& event, const store::LockGuard& held);
  rt::awaitable<BillingResult<std::vector<BillingEvent>>> read_all() const;
  BillingSubscription subscribe();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  BillingLog(std::filesystem::path path, std::uint64_t max_line_bytes)
      : path_(std::move(path)), max_line_bytes_(max_line_bytes) {}
  void offer(const BillingEvent& event);
  // Steps after the lock: directories, the file, the write and sync, the offer.
  rt::awaitable<BillingResult<void>> append_line(const BillingEvent& event, std::string line);

  const std::filesystem::path path_;
  const std::uint64_t max_line_bytes_;
  rt::Mutex file_mu_;
  std::optional<core::Fd> file_;  // under file_mu_
  std::mutex subscribers_mu_;
  std::vector<std::weak_ptr<internal::BillingQueue>> subscribers_;
};

}  // namespace vyx::payments
