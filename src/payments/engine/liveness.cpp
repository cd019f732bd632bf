#include "payments/engine/liveness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <limits>

namespace vyx::payments::engine {

bool local_file_system(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0xEF53:       // ext2, ext3, ext4
    case 0x58465342:   // xfs
    case 0x9123683E:   // btrfs
    case 0x01021994:   // tmpfs
    case 0x858458F6:   // ramfs
    case 0xF2F52010:   // f2fs
    case 0x2FC12FC1:   // zfs
    case 0x794C7630:   // overlayfs
      return true;
    default: return false;
  }
}

namespace {

constexpr std::uint64_t kLastOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - 1;

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void Liveness::ensure() {
  std::lock_guard lock(mutex_);
  if (fd_.ok() && same_file(fd_.get(), lock_path_)) return;
  fd_ = core::Fd(-1);
  if (started_ns_ > kLastOffset) return;
  // Read only: a descriptor open for writing, kept for the engine's life, would keep its file
  // system from being made read-only. Not made here: the store makes it with its first change,
  // which asks this engine again before it saves. Never blocking on a FIFO planted at the path.
  core::Fd fd(::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st{};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !local_file_system(fd.get())) return;
  struct flock mark{};
  mark.l_type = F_RDLCK;
  mark.l_whence = SEEK_SET;
  mark.l_start = static_cast<off_t>(started_ns_);
  mark.l_len = 1;
  if (::fcntl(fd.get(), F_OFD_SETLK, &mark) == 0) fd_ = std::move(fd);
}

bool Liveness::taking_part() const {
  std::lock_guard lock(mutex_);
  return fd_.ok() && same_file(fd_.get(), lock_path_);
}

bool Liveness::another_may_hold(std::uint64_t claimed_at_ns) const {
  std::lock_guard lock(mutex_);
  if (!fd_.ok()) return true;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = static_cast<off_t>(std::min(claimed_at_ns, kLastOffset) + 1);
  if (::fcntl(fd_.get(), F_OFD_GETLK, &probe) != 0) return true;
  // This engine's own lock never conflicts with a probe through its own open file.
  return probe.l_type != F_UNLCK;
}

Liveness::Held::Held(std::shared_ptr<Liveness> owner, std::uint64_t at_ns) : owner_(std::move(owner)), at_ns_(at_ns) {
  if (!owner_) return;
  owner_->ensure();
  std::lock_guard lock(owner_->mutex_);
  owner_->held_.insert(at_ns_);
}

Liveness::Held::~Held() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->held_.erase(owner_->held_.find(at_ns_));
  }
  owner_->ended_.send_modify([](std::uint64_t& n) { ++n; });
}

bool Liveness::holds(std::uint64_t claimed_at_ns) const {
  std::lock_guard lock(mutex_);
  return held_.contains(claimed_at_ns);
}

}  // namespace vyx::payments::engine
