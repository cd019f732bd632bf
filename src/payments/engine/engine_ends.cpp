#include "payments/engine/engine_ends.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "core/file_io.h"
#include "payments/engine/liveness.h"

namespace vyx::payments::engine {

namespace {

namespace asio = boost::asio;

// On the file: its closes, and its going (moved, removed, replaced: its link count changes).
constexpr std::uint32_t kFileEvents = IN_CLOSE_NOWRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
// Above the file's directory, while that does not exist: what is made there.
constexpr std::uint32_t kAboveEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// On the file's directory, while the file is not watched: what is made there, and the closes of
// the file (named in the event), so that none falls between the file's making and its watch.
constexpr std::uint32_t kDirectoryEvents = kAboveEvents | IN_CLOSE_NOWRITE;

// The inotify watches of one lock file: on the file while it exists; until then on its
// directory, or while that does not exist on the nearest directory above it that does.
class Watches {
 public:
  enum class Armed : std::uint8_t {
    Failed,     // cannot be kept
    Set,        // watching what the file's state calls for
    Unwatched,  // now on a file that came about while neither it nor its directory was watched
  };

  Watches(int inotify, std::filesystem::path lock_path)
      : inotify_(inotify),
        lock_path_(std::move(lock_path)),
        directory_(lock_path_.parent_path().empty() ? std::filesystem::path(".") : lock_path_.parent_path()),
        name_(lock_path_.filename().string()) {}

  Armed arm() {
    if (file_ >= 0) return Armed::Set;
    if (dir_ < 0) {
      dir_ = ::inotify_add_watch(inotify_, directory_.c_str(), kDirectoryEvents);
      if (dir_ < 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || !above()) return Armed::Failed;
        // Made between the first try and the watch above it.
        dir_ = ::inotify_add_watch(inotify_, directory_.c_str(), kDirectoryEvents);
        if (dir_ < 0) return errno == ENOENT || errno == ENOTDIR ? Armed::Set : Armed::Failed;
      }
      if (above_ >= 0) {
        // The directory was made while only one above it was watched: what was done in it
        // until now went unseen.
        ::inotify_rm_watch(inotify_, above_);
        above_ = -1;
        unwatched_ = true;
      }
    }
    if (!on_file()) {
      if (errno != ENOENT) return Armed::Failed;
      // The directory's watch reports the file's making, and each close of it until the file's
      // own watch is set.
      unwatched_ = false;
      return Armed::Set;
    }
    // The file's own watch from here on. The closes the directory's reported before it is
    // removed are still read (drain).
    ::inotify_rm_watch(inotify_, dir_);
    dir_draining_ = std::exchange(dir_, -1);
    if (!local_) return Armed::Failed;
    return std::exchange(unwatched_, false) ? Armed::Unwatched : Armed::Set;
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
        if (ev->wd < 0) continue;
        if (ev->wd == file_) {
          if (ev->mask & IN_CLOSE_NOWRITE) ended = true;
          // Moved away, removed or replaced: the watch goes to whatever file the path names
          // next, which came about unwatched.
          if ((ev->mask & IN_MOVE_SELF) || ((ev->mask & IN_ATTRIB) && !names_watched_file())) {
            ::inotify_rm_watch(inotify_, file_);
            file_ = -1;
            unwatched_ = true;
          }
          if (ev->mask & IN_IGNORED) {
            file_ = -1;
            unwatched_ = true;
          }
        } else if (ev->wd == dir_ || ev->wd == dir_draining_) {
          if ((ev->mask & IN_CLOSE_NOWRITE) && ev->len > 0 && name_ == ev->name) ended = true;
          if (ev->mask & IN_IGNORED) (ev->wd == dir_ ? dir_ : dir_draining_) = -1;
        } else if (ev->wd == above_ && (ev->mask & IN_IGNORED)) {
          above_ = -1;
        }
      }
    }
    return ended;
  }

 private:
  // The watch on the nearest directory above the file's that exists.
  bool above() {
    std::filesystem::path dir = directory_;
    for (;;) {
      if (dir.empty() || dir == dir.root_path()) return false;
      dir = dir.parent_path();
      const int made = ::inotify_add_watch(inotify_, (dir.empty() ? std::filesystem::path(".") : dir).c_str(), kAboveEvents);
      if (made >= 0) {
        if (above_ >= 0 && above_ != made) ::inotify_rm_watch(inotify_, above_);
        above_ = made;
        return true;
      }
      if (errno != ENOENT && errno != ENOTDIR) return false;
    }
  }

  bool on_file() {
    file_ = ::inotify_add_watch(inotify_, lock_path_.c_str(), kFileEvents);
    if (file_ < 0) return false;
    struct stat st{};
    watched_ = ::lstat(lock_path_.c_str(), &st) == 0 ? std::pair(st.st_dev, st.st_ino) : std::pair<dev_t, ino_t>{};
    // Checked on its directory: opening the lock file would report a close of it.
    core::Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    local_ = dir.ok() && local_file_system(dir.get());
    return true;
  }

  bool names_watched_file() const {
    struct stat st{};
    return ::lstat(lock_path_.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == watched_;
  }

  const int inotify_;
  const std::filesystem::path lock_path_, directory_;
  const std::string name_;
  int file_ = -1, dir_ = -1, above_ = -1;
  int dir_draining_ = -1;  // the directory's watch, removed, whose queued closes are still read
  std::pair<dev_t, ino_t> watched_{};  // the file the file's watch is on
  bool local_ = false;
  // Whether the file, when it is found, may have come about while neither it nor its directory
  // was watched: its directory was made meanwhile, or the file's watch was lost.
  bool unwatched_ = false;
};

}  // namespace

rt::awaitable<void> watch_engine_ends(std::filesystem::path lock_path, std::function<void(bool)> watching,
                                      std::function<void()> ended, std::function<bool()> unseen) {
  core::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.ok()) {
    watching(false);
    co_return;
  }
  Watches watches(inotify.get(), std::move(lock_path));
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, inotify.release());
  bool set = false;
  for (;;) {
    const Watches::Armed armed = watches.arm();
    if (armed == Watches::Armed::Failed) {
      watching(false);
      co_return;
    }
    if (!set) watching(set = true);
    if (armed == Watches::Armed::Unwatched && unseen && unseen()) ended();
    co_await readable.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    if (watches.drain()) ended();
  }
}

}  // namespace vyx::payments::engine
