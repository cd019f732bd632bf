#include "payments/engine/engine_ends.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "payments/engine/liveness.h"

namespace vyx::payments::engine {

namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kFileEvents = IN_CLOSE_NOWRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// The inotify watches of one lock file: on the file while it exists, else on the nearest
// directory above it that does, for what is made there.
class Watches {
 public:
  Watches(int inotify, std::filesystem::path lock_path) : inotify_(inotify), lock_path_(std::move(lock_path)) {}

  // Sets the watch the file's state calls for; false when it cannot be kept.
  bool arm() {
    if (file_ >= 0) return true;
    if (!on_file()) {
      if (errno != ENOENT) return false;
      std::filesystem::path dir = lock_path_.parent_path();
      int made = -1;
      for (;;) {
        made = ::inotify_add_watch(inotify_, (dir.empty() ? std::filesystem::path(".") : dir).c_str(), kDirectoryEvents);
        if (made >= 0) break;
        if ((errno != ENOENT && errno != ENOTDIR) || dir.empty() || dir == dir.root_path()) return false;
        dir = dir.parent_path();
      }
      if (above_ >= 0 && above_ != made) ::inotify_rm_watch(inotify_, above_);
      above_ = made;
      // Made between the first look and the directory's watch.
      if (!on_file()) return errno == ENOENT;
    }
    if (above_ >= 0) {
      ::inotify_rm_watch(inotify_, above_);
      above_ = -1;
    }
    return local_;
  }

  // Reads what is queued; true when an engine may have ended.
  bool drain() {
    alignas(inotify_event) std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buf;
    bool ended = false;
    for (;;) {
      const ssize_t n = ::read(inotify_, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // Closes lost to an overflowing queue are taken as an end.
        if (ev->mask & IN_Q_OVERFLOW) ended = true;
        if (ev->wd != file_ || file_ < 0) continue;
        if (ev->mask & IN_CLOSE_NOWRITE) ended = true;
        // Moved away or gone: the watch goes to whatever file the path names next.
        if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_, file_);
        if (ev->mask & (IN_MOVE_SELF | IN_IGNORED)) file_ = -1;
      }
    }
    return ended;
  }

 private:
  bool on_file() {
    file_ = ::inotify_add_watch(inotify_, lock_path_.c_str(), kFileEvents);
    if (file_ < 0) return false;
    // Checked on its directory: opening the lock file would report a close of it.
    const std::filesystem::path dir_path = lock_path_.parent_path().empty() ? std::filesystem::path(".") : lock_path_.parent_path();
    core::Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    local_ = dir.ok() && local_file_system(dir.get());
    return true;
  }

  const int inotify_;
  const std::filesystem::path lock_path_;
  int file_ = -1;
  int above_ = -1;
  bool local_ = false;
};

}  // namespace

rt::awaitable<void> watch_engine_ends(std::filesystem::path lock_path, std::function<void(bool)> watching,
                                      std::function<void()> ended) {
  core::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.ok()) {
    watching(false);
    co_return;
  }
  Watches watches(inotify.get(), std::move(lock_path));
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, inotify.release());
  bool set = false;
  for (;;) {
    if (!watches.arm()) {
      watching(false);
      co_return;
    }
    if (!set) watching(set = true);
    co_await readable.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    if (watches.drain()) ended();
  }
}

}  // namespace vyx::payments::engine
