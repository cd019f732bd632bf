// The pin store's watch: an inotify instance on the pin file's directory, read by a thread of
// its own that turns each event about the pin file into a Changed signal and each error into
// Failed, and PinWatcher::next, which settles a burst, reloads and diffs the approved set.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/file_io.h"
#include "core/rt/time.h"
#include "sdk/pins/pin_store.h"

namespace vyx::sdk::pins {

namespace fs = std::filesystem;

namespace {

// Creation, a write closed, both halves of a rename and deletion: every way a save, a
// removal or an editor puts the file in place or takes it away. Opening and reading are left
// out, or every reload (this watcher's own included) would wake the watcher again.
constexpr std::uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

struct PinWatcher::Notifier {
  core::Fd inotify{-1};
  core::Fd stop{-1};  // an eventfd: written once to end the thread
  std::thread thread;

  ~Notifier() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);
      thread.join();
    }
  }

  // Until stopped or failed. The sender goes with the thread, which closes the queue.
  static void run(int inotify_fd, int stop_fd, std::string name, rt::Sender<WatchSignal> signals) {
    pthread_setname_np(pthread_self(), "vyx-pin-watch");
    alignas(inotify_event) std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buf;
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        (void)signals.try_send(WatchSignal::Failed);
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        (void)signals.try_send(WatchSignal::Failed);
        return;
      }
      const ssize_t n = ::read(inotify_fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        (void)signals.try_send(WatchSignal::Failed);
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_IGNORED) {
          // The watch is gone (its directory was removed): nothing more will come.
          (void)signals.try_send(WatchSignal::Failed);
          return;
        }
        // An event without a name concerns the directory itself or the queue (an overflow
        // lost events): it counts for the pin file.
        const std::string_view event_name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        if (event_name.empty() || event_name == name) {
          if (!signals.try_send(WatchSignal::Changed)) return;  // the watcher is gone
        }
      }
    }
  }
};

PinWatcher::PinWatcher(fs::path path, std::unique_ptr<Notifier> notifier, rt::Receiver<WatchSignal> signals,
                       rt::Sender<WatchSignal> poke)
    : path_(std::move(path)), poke_(std::move(poke)), notifier_(std::move(notifier)), signals_(std::move(signals)) {}

ApprovedSet PinWatcher::approved() const {
  std::lock_guard lock(*baseline_mu_);
  return approved_;
}

void PinWatcher::rewind(ApprovedSet before) {
  {
    std::lock_guard lock(*baseline_mu_);
    approved_ = std::move(before);
    recheck_ = true;
  }
  if (poke_) (void)poke_->try_send(WatchSignal::Changed);
}
PinWatcher::PinWatcher(PinWatcher&&) noexcept = default;
PinWatcher& PinWatcher::operator=(PinWatcher&&) noexcept = default;
PinWatcher::~PinWatcher() = default;

PinChange diff_approved(const ApprovedSet& before, const ApprovedSet& after) {
  PinChange change;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(change.added),
                      consent::DisplayOrder{});
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(change.removed),
                      consent::DisplayOrder{});
  return change;
}

bool PinWatcher::drain_burst() {
  bool failed = false;
  while (auto s = signals_->try_recv()) failed |= *s == WatchSignal::Failed;
  return failed;
}

rt::awaitable<std::optional<PinChange>> PinWatcher::next() {
  while (!ended_) {
    bool recheck = false;
    {
      std::lock_guard lock(*baseline_mu_);
      recheck = std::exchange(recheck_, false);
    }
    if (!recheck) {
      auto signal = co_await signals_->recv();
      if (!signal || *signal == WatchSignal::Failed || drain_burst()) break;
    }
    co_await rt::sleep(kQuietPeriod);  // a save alone raises several events
    if (drain_burst()) break;
    // Named before the wait: g++ 12 destroys some temporaries of a co_await expression twice.
    auto reload = PinStore::load(path_);
    auto store = co_await std::move(reload);
    if (!store) continue;  // replaced by hand and not valid yet: the next event tells more
    const auto ids = store->ids_in(PinState::Approved);
    ApprovedSet now(ids.begin(), ids.end());
    PinChange change;
    {
      std::lock_guard lock(*baseline_mu_);
      change = diff_approved(approved_, now);
      approved_ = std::move(now);
    }
    if (change.added.empty() && change.removed.empty()) continue;
    co_return change;
  }
  ended_ = true;
  notifier_.reset();
  co_return std::nullopt;
}

rt::awaitable<PinResult<Subscription>> PinStore::snapshot_and_watch(fs::path path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto made = core::create_dirs(dir); !made) {
    const auto& e = made.error();
    co_return std::unexpected(
        PinStoreError{PinStoreErrc::Io, dir.string(), e.sys_errno != 0 ? errno_text(e.sys_errno) : core::message(e)});
  }
  const std::string name = path.filename().string();
  auto [tx, rx] = rt::unbounded_channel<WatchSignal>();
  rt::Sender<WatchSignal> poke = tx;  // rewind's wake-up; the notifier thread holds the other
  auto notifier = std::make_unique<PinWatcher::Notifier>();
  auto init_failed = [&](int err) {
    return PinStoreError{PinStoreErrc::Io, dir.string(), "pin watcher init: " + errno_text(err)};
  };
  notifier->inotify = core::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notifier->inotify.ok()) co_return std::unexpected(init_failed(errno));
  notifier->stop = core::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!notifier->stop.ok()) co_return std::unexpected(init_failed(errno));
  std::error_code cwd_error;
  const fs::path watched = dir.is_absolute() ? dir : fs::current_path(cwd_error) / dir;
  if (cwd_error) co_return std::unexpected(PinStoreError{PinStoreErrc::Io, dir.string(), "pin watch: " + cwd_error.message()});
  if (::inotify_add_watch(notifier->inotify.get(), watched.c_str(), kEvents | IN_ONLYDIR) < 0) {
    co_return std::unexpected(PinStoreError{PinStoreErrc::Io, dir.string(), "pin watch: " + errno_text(errno)});
  }
  try {
    notifier->thread = std::thread(&PinWatcher::Notifier::run, notifier->inotify.get(), notifier->stop.get(), name,
                                   std::move(tx));
  } catch (const std::system_error& e) {
    co_return std::unexpected(init_failed(e.code().value()));
  }
  PinWatcher watcher(path, std::move(notifier), std::move(rx), std::move(poke));
  // Only now, with the watch in place: a change landing meanwhile raises a later signal.
  auto first_load = load(path);
  auto store = co_await std::move(first_load);
  if (!store) co_return std::unexpected(std::move(store.error()));
  Subscription sub{store->ids_in(PinState::Approved), std::move(watcher)};
  sub.watcher.approved_ = ApprovedSet(sub.approved.begin(), sub.approved.end());  // not shared yet
  co_return sub;
}

}  // namespace vyx::sdk::pins
