/*
 * Random bytes are gathered in a loop that asks the kernel for whatever is still missing, so short
 * results add up to a full buffer. When the system call does not exist, the rest is read from a
 * device file. The aborting variant and the 64-bit number are built on that loop. The one piece of
 * shared state is an atomic function pointer, read on each attempt, that can replace the system
 * call.
 */
#include "core/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/abort.h"

namespace vyx::core {

namespace {

std::atomic<test_hooks::GetrandomFn> g_override{nullptr};

ssize_t call_getrandom(void* buf, std::size_t len) noexcept {
  if (auto fn = g_override.load(std::memory_order_acquire)) return fn(buf, len, 0);
  return ::getrandom(buf, len, 0);
}

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

std::expected<void, std::error_code> fill_from_urandom(std::uint8_t* p, std::size_t n) noexcept {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    // End of file leaves errno unset and would repeat forever, so it is reported as EIO.
    if (got == 0) {
      ::close(fd);
      return std::unexpected(std::error_code(EIO, std::system_category()));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out) noexcept {
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    const ssize_t got = call_getrandom(p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      // p and n have already moved past the bytes obtained, so only the remainder is read from the
      // device.
      if (errno == ENOSYS) return fill_from_urandom(p, n);
      return std::unexpected(last_error());
    }
    if (got == 0) return std::unexpected(std::error_code(EIO, std::system_category()));
    // Large requests may be cut short by a signal; the bytes so far are still good.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

void fill_random_or_abort(std::span<std::uint8_t> out, std::string_view what,
                          std::string_view why) noexcept {
  auto r = fill_random(out);
  if (r) return;
  std::string what_failed;
  what_failed.append(what).append(" getrandom failure (");
  what_failed.append(r.error().message()).append("); ").append(why);
  fatal(what_failed);
}

std::uint64_t random_u64(std::string_view what, std::string_view why) noexcept {
  std::uint8_t buf[8];
  fill_random_or_abort(buf, what, why);
  std::uint64_t v = 0;
  // buf[0] ends up as the lowest byte whatever the host's byte order: 01 02 followed by zeros
  // gives 0x0201.
  for (int i = 7; i >= 0; --i) v = v << 8 | buf[i];
  return v;
}

namespace test_hooks {
GetrandomFn set_getrandom_override(GetrandomFn fn) noexcept {
  return g_override.exchange(fn, std::memory_order_acq_rel);
}
}  // namespace test_hooks

}  // namespace vyx::core
