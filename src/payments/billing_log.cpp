#include "payments/billing_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/rt/runtime.h"
#include "payments/store.h"

namespace vyx::payments {

namespace fs = std::filesystem;

BillingError BillingError::io(const fs::path& path, std::string_view message) {
  return {Kind::Io, display_path(path), 0, std::string(message)};
}

std::string BillingError::message() const {
  if (kind == Kind::InvalidRecord) {
    return fmt::format("billing log at {} holds an invalid record (line {}): {}", path, line, detail);
  }
  return fmt::format("billing log I/O error at {}: {}", path, detail);
}

namespace internal {

struct BillingQueue {
  std::mutex mu;
  std::deque<BillingEvent> events;
  std::uint64_t lagged = 0;
  bool closed = false;
  rt::Notify ready;
};

}  // namespace internal

rt::awaitable<std::optional<BillingEvent>> BillingSubscription::recv() {
  for (;;) {
    {
      std::lock_guard lock(q_->mu);
      if (!q_->events.empty()) {
        BillingEvent e = std::move(q_->events.front());
        q_->events.pop_front();
        co_return e;
      }
      if (q_->closed) co_return std::nullopt;
    }
    co_await q_->ready.notified();
  }
}

std::optional<BillingEvent> BillingSubscription::try_recv() {
  std::lock_guard lock(q_->mu);
  if (q_->events.empty()) return std::nullopt;
  BillingEvent e = std::move(q_->events.front());
  q_->events.pop_front();
  return e;
}

std::uint64_t BillingSubscription::lagged() const {
  std::lock_guard lock(q_->mu);
  return q_->lagged;
}

std::shared_ptr<BillingLog> BillingLog::create(fs::path path, std::uint64_t max_line_bytes) {
  return std::shared_ptr<BillingLog>(new BillingLog(std::move(path), max_line_bytes));
}

BillingLog::~BillingLog() {
  for (auto& w : subscribers_) {
    if (auto q = w.lock()) {
      {
        std::lock_guard lock(q->mu);
        q->closed = true;
      }
      q->ready.notify_one();
    }
  }
}

BillingSubscription BillingLog::subscribe() {
  auto q = std::make_shared<internal::BillingQueue>();
  std::lock_guard lock(subscribers_mu_);
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  subscribers_.push_back(q);
  return BillingSubscription(std::move(q));
}

void BillingLog::offer(const BillingEvent& event) {
  std::lock_guard lock(subscribers_mu_);
  for (auto& w : subscribers_) {
    auto q = w.lock();
    if (!q) continue;
    {
      std::lock_guard qlock(q->mu);
      q->events.push_back(event);
      if (q->events.size() > kBillingBroadcastCapacity) {
        q->events.pop_front();
        ++q->lagged;
      }
    }
    q->ready.notify_one();
  }
}

namespace {

template <class F>
rt::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking(F fn) {
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return fn();
  auto job = runtime->spawn_blocking(std::move(fn));
  auto r = co_await job.result();
  if (!r) co_return std::unexpected(std::string(r.error().message()));
  co_return std::move(*r);
}

// What an existing entry of another kind than a regular file is refused with.
std::string refused_kind(const fs::path& path, std::string_view kind) {
  return fmt::format("{} is {}; refusing to append bearer-adjacent records through it", display_path(path), kind);
}

std::expected<core::Fd, std::string> open_log(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    // The new name is flushed with its directory, so that the events this log is about to
    // hold do not outlive a power loss in a file that no longer has a name.
    core::Fd created(fd);
    const fs::path dir = path.parent_path();
    if (auto flushed = core::fsync_dir(dir.empty() ? fs::path(".") : dir); !flushed) {
      return std::unexpected(std::string(std::strerror(flushed.error().sys_errno)));
    }
    return created;
  }
  if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  // An existing entry: never through a link, and never waiting for a pipe's other end.
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    struct stat entry{};
    const bool link = e == ELOOP && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
    if (link || e == EISDIR) {
      return std::unexpected(refused_kind(path, link ? "a symbolic link" : "not a regular file"));
    }
    return std::unexpected(std::string(std::strerror(e)));
  }
  core::Fd file(fd);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refused_kind(path, "not a regular file"));
  }
  if ((st.st_mode & 0077) != 0) {
    auto fresh = file_mode::migrate_to_a_fresh_owner_only_file(path, std::move(file));
    if (!fresh) return std::unexpected(store::write_error_text(fresh.error()));
    return std::move(*fresh);
  }
  int rc;
  do {
    rc = ::fchmod(file.get(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::string(std::strerror(errno)));
  return file;
}

// A JSON text that ends before it is complete: what a crash leaves of a line it was writing.
// Anything else after the last line feed (a whole event, garbage) is not an append cut short.
bool is_cut_short(std::string_view text) {
  auto parsed = core::json::Document::parse(text);
  if (parsed) return false;
  switch (parsed.error().code()) {
    case core::json::ErrorCode::EofWhileParsingValue:
    case core::json::ErrorCode::EofWhileParsingObject:
    case core::json::ErrorCode::EofWhileParsingList:
    case core::json::ErrorCode::EofWhileParsingString: return true;
    default: return false;
  }
}

// A line counts once its line feed is written. What follows the last line feed is either an
// append a crash cut short (cut here: that append never returned) or bytes some other writer
// left unterminated (kept, and ended with a line feed so that the next line starts on its
// own). Runs under the cross-process lock, so no live writer is in the middle of a line.
// Returns 0 or an errno.
int end_the_last_line(int fd, std::uint64_t max_line) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  const off_t size = st.st_size;
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) return errno != 0 ? errno : EIO;
  if (last == '\n') return 0;
  // Find the start of the last line, a block at a time from the end.
  constexpr off_t kBlock = 64 << 10;
  std::string block;
  off_t line_start = 0;
  for (off_t end = size; end > 0 && line_start == 0;) {
    const off_t from = end > kBlock ? end - kBlock : 0;
    block.resize(static_cast<std::size_t>(end - from));
    if (::pread(fd, block.data(), block.size(), from) != static_cast<ssize_t>(block.size())) return errno != 0 ? errno : EIO;
    const auto nl = block.rfind('\n');
    if (nl != std::string::npos) line_start = from + static_cast<off_t>(nl) + 1;
    // A zero byte is in no event (nor in a line cut short of one): the last line is damage,
    // kept. So the holes of a sparse file stop the search at once instead of being read through.
    if (block.find('\0', nl == std::string::npos ? 0 : nl + 1) != std::string::npos) return store::write_all(fd, "\n");
    // A last line longer than any event is no append cut short either: kept, unread.
    if (line_start == 0 && static_cast<std::uint64_t>(size - from) > max_line) return store::write_all(fd, "\n");
    end = from;
  }
  if (static_cast<std::uint64_t>(size - line_start) > max_line) return store::write_all(fd, "\n");
  std::string tail(static_cast<std::size_t>(size - line_start), '\0');
  if (::pread(fd, tail.data(), tail.size(), line_start) != static_cast<ssize_t>(tail.size())) return errno != 0 ? errno : EIO;
  if (!is_cut_short(tail)) return store::write_all(fd, "\n");
  int rc;
  do {
    rc = ::ftruncate(fd, line_start);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

BillingResult<std::string> line_of(const fs::path& path, const BillingEvent& event) {
  auto bytes = canonical_bytes(event);
  if (!bytes) return std::unexpected(BillingError{BillingError::Kind::InvalidRecord, display_path(path), 0, bytes.error().message()});
  std::string line = std::move(*bytes);
  line += '\n';
  return line;
}

// The events of the log at `path` in file order, each id once. The file is taken in pieces
// and each line parsed as it ends, so memory holds the events and one line, never the file. A
// zero byte ends the read at once with its line's failure: no event holds one, and a sparse
// file's holes are nothing else, so a file stretched to gigabytes by a truncate is not read
// through to find where its first line ends.
BillingResult<std::vector<BillingEvent>> read_events(const fs::path& path, std::uint64_t max_line) {
  // An append-only log only grows: it is read whatever its size.
  auto opened = store::open_for_reading(path, UINT64_MAX);
  if (!opened) return std::unexpected(BillingError::io(path, opened.error().detail));
  std::vector<BillingEvent> out;
  if (!*opened) return out;
  std::unordered_set<std::string> seen;
  std::uint64_t number = 0;
  auto invalid = [&](std::string message) {
    return std::unexpected(BillingError{BillingError::Kind::InvalidRecord, display_path(path), number, std::move(message)});
  };
  // One line, its line feed read (`ended`) or not: false to stop at a last line cut short.
  auto take = [&](std::string_view line, bool ended) -> BillingResult<bool> {
    ++number;
    if (line.empty()) return true;
    auto event = BillingEvent::from_json_bytes(as_bytes(line));
    // An unterminated last line cut short is an append still being written or one a crash
    // cut: it never counted.
    if (!event && !ended && is_cut_short(line)) return false;
    if (!event) return invalid(event.error().message());
    if (seen.insert(event->billing_event_id).second) out.push_back(std::move(*event));
    return true;
  };
  const int fd = (*opened)->fd.get();
  std::string line;  // the line being read, up to the end of the last piece
  std::vector<char> piece(64 << 10);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(BillingError::io(path, std::strerror(errno)));
    }
    if (got == 0) break;
    std::string_view rest(piece.data(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view upto = rest.substr(0, nl);
      if (const auto zero = upto.find('\0'); zero != std::string_view::npos) {
        // The parser fails at the zero byte or before it, as it would on the whole line.
        line.append(upto.substr(0, zero + 1));
        ++number;
        auto event = BillingEvent::from_json_bytes(as_bytes(line));
        return invalid(event ? std::string("a zero byte, which no event holds") : event.error().message());
      }
      line.append(upto);
      if (line.size() > max_line) {
        ++number;
        return invalid(fmt::format("a line longer than {} bytes, which no event is", max_line));
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      auto taken = take(line, true);
      if (!taken) return std::unexpected(std::move(taken.error()));
      line.clear();
    }
  }
  if (!line.empty()) {
    if (auto taken = take(line, false); !taken) return std::unexpected(std::move(taken.error()));
  }
  return out;
}

}  // namespace

rt::awaitable<BillingResult<void>> BillingLog::append(const BillingEvent& event) {
  auto line = line_of(path_, event);
  if (!line) co_return std::unexpected(std::move(line.error()));
  auto held = co_await lock();
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return co_await append_line(event, std::move(*line));
}

rt::awaitable<BillingResult<store::LockGuard>> BillingLog::lock() const {
  auto cross_process = co_await store::LockGuard::acquire(path_);
  if (!cross_process) co_return std::unexpected(BillingError::io(path_, cross_process.error().message()));
  co_return std::move(*cross_process);
}

rt::awaitable<BillingResult<void>> BillingLog::append_held(const BillingEvent& event, const store::LockGuard&) {
  auto line = line_of(path_, event);
  if (!line) co_return std::unexpected(std::move(line.error()));
  co_return co_await append_line(event, std::move(*line));
}

rt::awaitable<BillingResult<void>> BillingLog::append_line(const BillingEvent& event, std::string line) {
  if (const fs::path parent = path_.parent_path(); !parent.empty()) {
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto made_work = [parent]() -> std::string {
      std::error_code ec;
      fs::create_directories(parent, ec);
      return ec ? ec.message() : std::string{};
    };
    auto made = co_await on_blocking(std::move(made_work));
    if (!made) co_return std::unexpected(BillingError::io(path_, made.error()));
    if (!made->empty()) co_return std::unexpected(BillingError::io(path_, *made));
  }
  {
    rt::MutexGuard held = co_await file_mu_.lock();
    if (!file_) {
      // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
      auto opened_work = [p = path_] { return open_log(p); };
      auto opened = co_await on_blocking(std::move(opened_work));
      if (!opened) co_return std::unexpected(BillingError::io(path_, opened.error()));
      if (!*opened) co_return std::unexpected(BillingError::io(path_, opened->error()));
      file_.emplace(std::move(**opened));
    }
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto written_work = [fd = file_->get(), max = max_line_bytes_, &line]() -> int {
      if (int e = end_the_last_line(fd, max)) return e;
      if (int e = store::write_all(fd, line)) return e;
      if (::fsync(fd) != 0) return errno;
      return 0;
    };
    auto written = co_await on_blocking(std::move(written_work));
    if (!written) co_return std::unexpected(BillingError::io(path_, written.error()));
    if (*written != 0) co_return std::unexpected(BillingError::io(path_, store::write_error_text(*written)));
  }
  offer(event);
  co_return BillingResult<void>{};
}

rt::awaitable<BillingResult<std::vector<BillingEvent>>> BillingLog::read_all() const {
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto read_work = [p = path_, max = max_line_bytes_] { return read_events(p, max); };
  auto read = co_await on_blocking(std::move(read_work));
  if (!read) co_return std::unexpected(BillingError::io(path_, read.error()));
  co_return std::move(*read);
}

}  // namespace vyx::payments
