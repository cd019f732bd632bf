// vyx_b3file FILE...: the BLAKE3 digest of each file, one hex line each, as a whole process
// for bench_blob to time beside `b3sum --num-threads 1` on the same file.
//
// A file is mapped and hashed in one call: a file in the page cache then reaches the hasher
// without a copy, and the hasher sees the whole input at once, so it never splits a subtree
// at a piece boundary. Where mapping fails (a pipe, an empty file) it is read in 1 MiB
// pieces, whole chunks each, which the hasher also takes without holding any back.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/blake3.h"

namespace {

using vyx::crypto::Blake3Hasher;

bool hash_by_reading(int fd, Blake3Hasher& hasher) {
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    filled += static_cast<std::size_t>(r);
    if (r == 0 || filled == buf.size()) {
      hasher.update(vyx::ByteView(buf.data(), filled));
      if (r == 0) return true;
      filled = 0;
    }
  }
}

bool hash_file(const char* path, Blake3Hasher& hasher) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      hasher.update(vyx::ByteView(static_cast<const std::uint8_t*>(map), size));
      ::munmap(map, size);
      ok = true;
    }
  }
  if (!ok) ok = hash_by_reading(fd, hasher);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    Blake3Hasher hasher;
    if (!hash_file(argv[i], hasher)) {
      std::fprintf(stderr, "vyx_b3file: %s: %s\n", argv[i], std::strerror(errno));
      rc = 1;
      continue;
    }
    const auto digest = hasher.finalize();
    char hex[65];
    for (std::size_t j = 0; j < digest.size(); ++j) std::snprintf(hex + 2 * j, 3, "%02x", digest[j]);
    std::printf("%s\n", hex);
  }
  return rc;
}
