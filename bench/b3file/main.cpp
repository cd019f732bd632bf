// vyx_b3file FILE...: the BLAKE3 digest of each file, one hex line each, as a whole process
// for bench_blob to time beside `b3sum --num-threads 1` on the same files.
//
// A small file is read into one buffer that serves every file and hashed in one call: mapping
// a file and unmapping it again costs more than copying a few pages, and a tree of small files
// pays that once per file. A large file is mapped and hashed in one call: a file in the page
// cache then reaches the hasher without a copy, and the hasher sees the whole input at once,
// so it never splits a subtree at a piece boundary. Where mapping fails (a pipe, an empty file)
// or the mapped file is cut shorter under it, it is read in 1 MiB pieces, whole chunks each,
// which the hasher also takes without holding any back.

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>

#include "crypto/blake3.h"

namespace {

using vyx::crypto::Blake3Hasher;

// Files up to this size are read rather than mapped.
constexpr std::size_t kReadUpTo = std::size_t{64} << 10;
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Reads `fd` to its end in pieces of `buf`, handing each full piece (and the last) to the
// hasher.
bool hash_by_reading(int fd, std::uint8_t* buf, Blake3Hasher& hasher) {
  std::size_t filled = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf + filled, kPiece - filled);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    filled += static_cast<std::size_t>(r);
    if (r == 0 || filled == kPiece) {
      hasher.update(vyx::ByteView(buf, filled));
      if (r == 0) return true;
      filled = 0;
    }
  }
}

// Reads exactly `size` bytes into `buf`; false when the file ends sooner or the read fails.
bool read_exactly(int fd, std::uint8_t* buf, std::size_t size) {
  for (std::size_t filled = 0; filled < size;) {
    const ssize_t r = ::read(fd, buf + filled, size - filled);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    filled += static_cast<std::size_t>(r);
  }
  return true;
}

// A file cut shorter while it is mapped faults (SIGBUS) where the hasher reads past its new
// end. The fault is caught and the file read again from its start instead.
sigjmp_buf g_mapped_fault;
volatile sig_atomic_t g_hashing_mapped = 0;

void on_bus_error(int sig) {
  if (g_hashing_mapped) siglongjmp(g_mapped_fault, 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// False when the mapping faulted; the hasher is then back to the empty input.
bool hash_mapped(const std::uint8_t* data, std::size_t size, Blake3Hasher& hasher) {
  if (sigsetjmp(g_mapped_fault, 1) != 0) {
    g_hashing_mapped = 0;
    hasher.reset();
    return false;
  }
  g_hashing_mapped = 1;
  hasher.update(vyx::ByteView(data, size));
  g_hashing_mapped = 0;
  return true;
}

// A regular file is hashed at the size it had when opened, read or mapped; anything else (and
// a file that shrank meanwhile) is read to its end.
bool hash_file(const char* path, std::uint8_t* buf, Blake3Hasher& hasher) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size <= kReadUpTo) {
      ok = read_exactly(fd, buf, size);
      if (ok) {
        hasher.update(vyx::ByteView(buf, size));
      } else if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return false;
      }
    } else if (void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0); map != MAP_FAILED) {
      ok = hash_mapped(static_cast<const std::uint8_t*>(map), size, hasher);
      ::munmap(map, size);
      if (!ok && ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return false;
      }
    }
  }
  if (!ok) ok = hash_by_reading(fd, buf, hasher);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction bus {};
  bus.sa_handler = on_bus_error;
  ::sigemptyset(&bus.sa_mask);
  ::sigaction(SIGBUS, &bus, nullptr);
  int rc = 0;
  // Not cleared: a small file touches only the pages it fills.
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 1; i < argc; ++i) {
    Blake3Hasher hasher;
    if (!hash_file(argv[i], buf.get(), hasher)) {
      std::fprintf(stderr, "vyx_b3file: %s: %s\n", argv[i], std::strerror(errno));
      rc = 1;
      continue;
    }
    const auto digest = hasher.finalize();
    std::array<char, 2 * std::tuple_size_v<decltype(digest)> + 1> line;
    for (std::size_t j = 0; j < digest.size(); ++j) {
      line[2 * j] = kHex[digest[j] >> 4];
      line[2 * j + 1] = kHex[digest[j] & 0xf];
    }
    line.back() = '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return rc;
}
