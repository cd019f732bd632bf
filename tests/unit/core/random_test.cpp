/*
 * Checks how fill_random and its aborting form behave when the system call beneath them works, is
 * interrupted, is missing or fails. Stubs take the place of the real call through test_hooks, in
 * most tests for the life of an OverrideGuard. Tests that count calls share g_calls and must zero
 * it first, so that the count shows how often the call was tried.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "core/random.h"

namespace vyx::core {
namespace {

std::atomic<int> g_calls{0};

// Restores the real system call when a test ends, whatever it did.
struct OverrideGuard {
  explicit OverrideGuard(test_hooks::GetrandomFn fn) { test_hooks::set_getrandom_override(fn); }
  ~OverrideGuard() { test_hooks::set_getrandom_override(nullptr); }
};

ssize_t interrupted_twice_then_short(void* buf, std::size_t len, unsigned) {
  const int call = g_calls++;
  // Calls 0 and 1 deliver nothing, so data starts with the third call.
  if (call < 2) {
    errno = EINTR;
    return -1;
  }
  // Hand out at most 5 bytes per call, as a large request cut short by a signal would.
  const std::size_t n = std::min<std::size_t>(len, 5);
  std::memset(buf, 0xA5, n);
  return static_cast<ssize_t>(n);
}
ssize_t missing_syscall(void*, std::size_t, unsigned) {
  ++g_calls;
  errno = ENOSYS;
  return -1;
}
ssize_t io_failure(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(Random, FillsFromTheOperatingSystem) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(random_u64("test", "why"), random_u64("test", "why"));
  ASSERT_TRUE(fill_random({}).has_value());
}

TEST(Random, RetriesInterruptsAndShortReads) {
  OverrideGuard guard(interrupted_twice_then_short);
  g_calls = 0;
  std::array<std::uint8_t, 12> out{};
  ASSERT_TRUE(fill_random(out).has_value());
  EXPECT_EQ(g_calls.load(), 5);  // two interrupts, then 5 + 5 + 2 bytes
  for (auto b : out) EXPECT_EQ(b, 0xA5);
}

TEST(Random, FallsBackToDevUrandomWithoutTheSystemCall) {
  OverrideGuard guard(missing_syscall);
  g_calls = 0;
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(fill_random(a).has_value());
  ASSERT_TRUE(fill_random(b).has_value());
  // One try per fill: the call is tried again on the second fill. The stub writes no bytes, so
  // buffers that differ must have been filled from elsewhere.
  EXPECT_EQ(g_calls.load(), 2);
  EXPECT_NE(a, b);
}

TEST(Random, ReportsOtherFailures) {
  OverrideGuard guard(io_failure);
  std::array<std::uint8_t, 8> out{};
  auto r = fill_random(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::error_code(EIO, std::system_category()));
}

TEST(Random, FailureOfTheOrAbortFormPrintsOneFatalLineAndAborts) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The abort ends the process that runs it, so it happens in a child and the parent judges how
  // the child ended.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    // Set after the fork, so only the child's copy changes and no guard is needed.
    test_hooks::set_getrandom_override(io_failure);
    std::uint8_t secret[32];
    fill_random_or_abort(secret, "EntityKeypair::generate",
                         "aborting to avoid weak ed25519 secret");
    ::_exit(0);  // not reached when the abort works
  }
  ::close(pipe_fds[1]);
  std::string err;
  char buf[512];
  // Read returns 0 only once no write end is open, which is why the parent closes its own first.
  // Draining before waitpid keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_EQ(err,
            "FATAL: EntityKeypair::generate getrandom failure (Input/output error); "
            "aborting to avoid weak ed25519 secret\n");
}

}  // namespace
}  // namespace vyx::core
