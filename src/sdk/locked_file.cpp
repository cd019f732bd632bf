#include "sdk/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/bytes.h"

namespace vyx::sdk {

namespace fs = std::filesystem;

fs::path sidecar_lock_path(const fs::path& path) {
  fs::path p = path;
  p += ".lock";
  return p;
}

std::string os_text(int err) { return std::strerror(err); }

std::string file_error_text(const core::FileError& e) {
  return e.sys_errno != 0 ? os_text(e.sys_errno) : core::message(e);
}

std::expected<std::optional<Bytes>, StoreReadError> read_store_file(const fs::path& path) {
  core::ReadOptions options;
  options.no_follow = true;
  options.require_owner_write_only = true;
  auto bytes = core::read_file(path, options);
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  const core::FileError& e = bytes.error();
  if (auto problem = core::untrusted_problem(e)) return std::unexpected(StoreReadError{true, std::move(*problem)});
  if (e.code == core::FileErrc::kNotFound) return std::optional<Bytes>{};
  return std::unexpected(StoreReadError{false, file_error_text(e)});
}

std::expected<SidecarLock, std::string> SidecarLock::acquire(const fs::path& store) {
  if (const fs::path dir = store.parent_path(); !dir.empty()) {
    if (auto made = core::create_dirs(dir); !made) return std::unexpected(file_error_text(made.error()));
  }
  const fs::path lock_path = sidecar_lock_path(store);
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_text(errno));
  core::Fd held(fd);
  // A blocking lock: the kernel wakes us when the holder lets go.
  while (::flock(held.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_text(errno));
  }
  return SidecarLock(std::move(held));
}

std::expected<void, std::string> replace_store_file(const fs::path& path, std::string_view text) {
  fs::path temp = path;
  temp.replace_extension("tmp." + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  const ByteView bytes = as_bytes(text);
  if (auto w = core::write_new_file(temp, bytes, core::kOwnerOnlyFileMode, core::CreateMode::kExclusive); !w) {
    return std::unexpected(file_error_text(w.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_text(err));
  }
  fs::path dir = path.parent_path();
  (void)core::fsync_dir(dir.empty() ? fs::path(".") : dir);
  return {};
}

}  // namespace vyx::sdk
