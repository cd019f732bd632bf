#include "core/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/hex.h"
#include "core/random.h"
#include "core/rt/per_process.h"

namespace vyx::core {

namespace fs = std::filesystem;

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

int Fd::close() noexcept {
  const int r = ::close(fd_);
  fd_ = -1;
  return r;
}

std::expected<void, FileError> write_all(int fd, ByteView data, const fs::path& path) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error_from_errno("write", path));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::expected<void, FileError> fsync_dir(const fs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(file_error_from_errno("open directory", dir));
  Fd guard(fd);
  if (::fsync(fd) != 0) {
    return std::unexpected(file_error_from_errno("fsync directory", dir));
  }
  return {};
}

fs::path temp_path_beside(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  constexpr std::size_t kMaxStem = 160;
  std::string name(prefix);
  const std::string stem = path.filename().string();
  name.append(stem, 0, std::min(stem.size(), kMaxStem));
  name.append(suffix);
  return path.parent_path() / name;
}

std::expected<void, FileError> write_new_file(const fs::path& path, ByteView data, unsigned mode,
                                              CreateMode how) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                    (how == CreateMode::kExclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(file_error_from_errno("create", path));
  Fd guard(fd);
  auto fail = [&](FileError e) -> std::unexpected<FileError> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask may have cleared bits that were asked for; fchmod sets the mode exactly.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    return fail(file_error_from_errno("chmod", path));
  }
  if (auto w = write_all(fd, data, path); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(file_error_from_errno("fsync", path));
  if (guard.close() != 0) return fail(file_error_from_errno("close", path));
  return {};
}

namespace {

fs::path parent_dir(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// A name no other writer picks: random where the random source works, else pid, a counter
// and the clock. O_EXCL guards the rest.
fs::path temp_path(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t tag[8];
  std::string suffix = ".tmp-";
  if (fill_random(tag)) {
    suffix += to_hex(tag);
  } else {
    suffix += std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
              std::to_string(mono_ns());
  }
  return temp_path_beside(path, ".", suffix);
}

// Writes data into a new temporary file next to path, flushed and with exactly `mode`.
// Returns its path; on failure nothing is left behind.
std::expected<fs::path, FileError> write_temp(const fs::path& path, ByteView data,
                                              unsigned mode) {
  const fs::path dir = parent_dir(path);
  const fs::path target = dir / path.filename();
  std::expected<void, FileError> written;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path tmp = temp_path(target);
    written = write_new_file(tmp, data, mode, CreateMode::kExclusive);
    if (written) return tmp;
    if (written.error().code != FileErrc::kAlreadyExists || written.error().op != "create") break;
  }
  return std::unexpected(written.error());
}

}  // namespace

std::expected<void, FileError> rename_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(file_error_from_errno("rename", to));
  return fsync_dir(parent_dir(to));
}

std::expected<void, FileError> write_atomic(const fs::path& path, ByteView data, unsigned mode) {
  auto tmp = write_temp(path, data, mode);
  if (!tmp) return std::unexpected(tmp.error());
  auto renamed = rename_durably(*tmp, path);
  if (!renamed && renamed.error().op == "rename") ::unlink(tmp->c_str());
  return renamed;
}

std::expected<void, FileError> create_owner_only(const fs::path& path, ByteView data) {
  auto tmp = write_temp(path, data, kOwnerOnlyFileMode);
  if (!tmp) return std::unexpected(tmp.error());
  // link() fails with EEXIST on anything at path, a dangling symbolic link included, and
  // never replaces: the exclusive counterpart of rename.
  const int r = ::link(tmp->c_str(), path.c_str());
  auto e = r != 0 ? std::optional(file_error_from_errno("link", path)) : std::nullopt;
  ::unlink(tmp->c_str());
  if (e) return std::unexpected(std::move(*e));
  return fsync_dir(parent_dir(path));
}

namespace {

// Walks from the root down so that each missing component is created with `mode`: exactly
// when `exact`, else less the umask.
std::expected<void, FileError> make_dirs(const fs::path& dir, unsigned mode, bool exact) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) {
      // mkdir applies the umask; an exact mode must not depend on it.
      if (exact && ::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0) {
        return std::unexpected(file_error_from_errno("chmod", current));
      }
      continue;
    }
    if (errno != EEXIST) {
      return std::unexpected(file_error_from_errno("mkdir", current));
    }
    struct stat st{};
    if (::stat(current.c_str(), &st) != 0) {
      return std::unexpected(file_error_from_errno("stat", current));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(FileError{FileErrc::kIo, current.string(), "mkdir", ENOTDIR});
    }
  }
  return {};
}

}  // namespace

std::expected<void, FileError> create_private_dir(const fs::path& dir) {
  return make_dirs(dir, kOwnerOnlyDirMode, true);
}

std::expected<void, FileError> create_dirs(const fs::path& dir) { return make_dirs(dir, 0777, false); }

namespace {

bool only_decimal_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

std::size_t remove_gone(const fs::path& dir, const PidInName& pid_in) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  const pid_t self = ::getpid();
  const uid_t me = ::geteuid();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(listing)) {
    const auto pid = pid_in(e->d_name);
    if (!pid || *pid == self) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to signal: alive
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

// True the first time this process asks for `key`: a child that fork() made looks again, with
// a lock of its own.
bool first_in_process(const std::string& key) {
  struct Done {
    std::mutex mu;
    std::set<std::string> keys;
  };
  static rt::PerProcess<Done> done;
  Done& d = done.get();
  std::lock_guard lock(d.mu);
  return d.keys.insert(key).second;
}

}  // namespace

std::optional<pid_t> pid_of_digits(std::string_view digits) {
  if (digits.empty() || digits.front() == '0') return std::nullopt;  // never written with a leading zero
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::size_t remove_files_of_gone_processes(const fs::path& dir, std::string_view prefix, bool then_sequence) {
  return remove_gone(dir, [&](std::string_view name) -> std::optional<pid_t> {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    if (then_sequence) {  // "<pid>.<n>"
      const auto dot = digits.find('.');
      if (dot == std::string_view::npos || !only_decimal_digits(digits.substr(dot + 1))) return std::nullopt;
      digits = digits.substr(0, dot);
    }
    return pid_of_digits(digits);
  });
}

void remove_files_of_gone_processes_once(const fs::path& prefix, bool then_sequence) {
  if (!first_in_process(prefix.native())) return;
  (void)remove_files_of_gone_processes(prefix.parent_path(), prefix.filename().native(), then_sequence);
}

void remove_files_of_gone_writers_once(const fs::path& dir, const PidInName& pid_in) {
  // A prefix never ends in "/", so the two kinds of key stay apart.
  if (!first_in_process(dir.native() + "/")) return;
  (void)remove_gone(dir, pid_in);
}

std::expected<OpenFile, FileError> open_regular_file(const fs::path& path,
                                                     const ReadOptions& options) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; it is refused below as non-regular.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (options.no_follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && options.no_follow) {
      return std::unexpected(FileError{FileErrc::kSymlinkRefused, path.string(), "open", ELOOP});
    }
    // A Unix socket (or a device without its driver): no file to read either.
    if (errno == ENXIO) return std::unexpected(FileError{FileErrc::kNotRegularFile, path.string()});
    return std::unexpected(file_error_from_errno("open", path));
  }
  Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(file_error_from_errno("fstat", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileError{FileErrc::kNotRegularFile, path.string()});
  }
  if (options.require_owner_only || options.require_owner_write_only) {
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(FileError{FileErrc::kWrongOwner, path.string(), {}, 0, st.st_uid,
                                       ::geteuid()});
    }
    if (st.st_mode & (options.require_owner_only ? 077u : 022u)) {
      return std::unexpected(
          FileError{FileErrc::kInsecureMode, path.string(), {}, 0, st.st_mode & 07777u});
    }
  }
  if (static_cast<std::uint64_t>(st.st_size) > options.max_size) {
    return std::unexpected(FileError{FileErrc::kTooLarge, path.string(), {}, 0, options.max_size});
  }
  return OpenFile{std::move(guard), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<Fd, FileError> open_lock_file(const fs::path& path, unsigned mode, bool no_follow) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (no_follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && no_follow) {
      return std::unexpected(FileError{FileErrc::kSymlinkRefused, path.string(), "open", ELOOP});
    }
    // A FIFO without a reader (or a socket, or a device without its driver) opened for writing
    // without blocking.
    if (errno == ENXIO) return std::unexpected(FileError{FileErrc::kNotRegularFile, path.string()});
    return std::unexpected(file_error_from_errno("open", path));
  }
  Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(file_error_from_errno("fstat", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{FileErrc::kNotRegularFile, path.string()});
  // Whoever can open a lock file can take its lock and hold it for as long as they like, so
  // one left open to group or others (an older build made them 0666 before the umask) loses
  // the bits `mode` does not give. Only an empty file of ours: a lock file is never written,
  // and a link followed to anything else leaves that file as it is. A failure to do so keeps
  // the lock usable, as before.
  const auto loose = static_cast<mode_t>(st.st_mode & 077 & ~mode);
  if (loose != 0 && st.st_size == 0 && st.st_uid == ::geteuid()) {
    (void)::fchmod(fd, static_cast<mode_t>(st.st_mode & 07777 & ~loose));
  }
  return guard;
}

std::expected<Bytes, FileError> read_file(const fs::path& path, const ReadOptions& options) {
  auto opened = open_regular_file(path, options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_open_file(*opened, path, options);
}

std::expected<Bytes, FileError> read_open_file(const OpenFile& opened, const fs::path& path,
                                               const ReadOptions& options) {
  const int fd = opened.fd.get();
  const auto too_large = [&] {
    return std::unexpected(FileError{FileErrc::kTooLarge, path.string(), {}, 0, options.max_size});
  };

  // The size is a hint only: the file may change while it is read (or report 0, as /proc
  // files do), so read to the end and keep enforcing the limit.
  Bytes out(static_cast<std::size_t>(opened.size) + 1);  // +1: room to see the end
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // One byte past the limit is enough to tell that the file is too large.
      const std::uint64_t grown = used + std::max<std::size_t>(used / 2, 16384);
      const std::uint64_t cap = options.max_size == UINT64_MAX ? UINT64_MAX : options.max_size + 1;
      out.resize(static_cast<std::size_t>(std::min(grown, cap)));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error_from_errno("read", path));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > options.max_size) return too_large();
  }
  out.resize(used);
  return out;
}

}  // namespace vyx::core
