#pragma once

// Damaged forms of a local file a component reads at start, and a way to read one in a child
// process under a time and memory limit, so that a hang, a crash or a read without bound shows
// as such instead of taking the test program with it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx::test {

enum class Damage {
  kMissing,
  kEmpty,
  kGarbage,
  kTruncated,
  kLinkToPasswd,
  kLinkToZero,
  kFifo,
  kDirectory,
  kSparse64GiB,
  kMode0666,
  kOwnedByNobody,
};

struct DamageForm {
  Damage damage;
  const char* name;
};

inline const std::vector<DamageForm>& damage_forms() {
  static const std::vector<DamageForm> forms = {
      {Damage::kMissing, "missing"},
      {Damage::kEmpty, "empty"},
      {Damage::kGarbage, "garbage"},
      {Damage::kTruncated, "truncated"},
      {Damage::kLinkToPasswd, "a symbolic link to /etc/passwd"},
      {Damage::kLinkToZero, "a symbolic link to /dev/zero"},
      {Damage::kFifo, "a FIFO"},
      {Damage::kDirectory, "a directory"},
      {Damage::kSparse64GiB, "a 64 GiB sparse file"},
      {Damage::kMode0666, "mode 0666"},
      {Damage::kOwnedByNobody, "owned by nobody"},
  };
  return forms;
}

// Replaces `path` (which holds `good`, the file's sound content) with its damaged form; false
// when this process cannot make that form (owning by another account needs root).
inline bool damage_file(const std::filesystem::path& path, std::string_view good, Damage damage) {
  namespace fs = std::filesystem;
  const auto write = [&](std::string_view bytes, unsigned mode) {
    fs::remove_all(path);
    { std::ofstream(path, std::ios::binary) << bytes; }
    ::chmod(path.c_str(), mode);
  };
  switch (damage) {
    case Damage::kMissing: fs::remove_all(path); return true;
    case Damage::kEmpty: write("", 0600); return true;
    case Damage::kGarbage: {
      std::string junk;
      for (std::size_t i = 0; i < std::max<std::size_t>(good.size(), 64); ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
      write(junk, 0600);
      return true;
    }
    case Damage::kTruncated: write(good.substr(0, good.size() / 2), 0600); return true;
    case Damage::kLinkToPasswd: fs::remove_all(path); fs::create_symlink("/etc/passwd", path); return true;
    case Damage::kLinkToZero: fs::remove_all(path); fs::create_symlink("/dev/zero", path); return true;
    case Damage::kFifo: fs::remove_all(path); return ::mkfifo(path.c_str(), 0600) == 0;
    case Damage::kDirectory: fs::remove_all(path); fs::create_directory(path); ::chmod(path.c_str(), 0700); return true;
    case Damage::kSparse64GiB: {
      write(good, 0600);
      return ::truncate(path.c_str(), std::int64_t{64} << 30) == 0;
    }
    case Damage::kMode0666: write(good, 0600); return ::chmod(path.c_str(), 0666) == 0;
    case Damage::kOwnedByNobody:
      write(good, 0600);
      return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
  }
  return false;
}

// How a read in a child process ended: `text` is what it returned when it ended by itself.
struct ChildOutcome {
  bool returned = false;
  int signal = 0;  // the signal that ended it (SIGALRM: out of time)
  std::string text;
};

// Runs `read` in a child process that may run for `limit` and grow its address space by at most
// `extra_bytes`; the child sends back what `read` returns.
inline ChildOutcome read_in_child(const std::function<std::string()>& read, std::chrono::seconds limit,
                                  std::size_t extra_bytes = std::size_t{1} << 30) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::size_t mapped_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoull(line.substr(7));
    }
    const rlim_t cap = mapped_kib * 1024 + extra_bytes;
    const rlimit as{cap, cap};
    ::setrlimit(RLIMIT_AS, &as);
    ::alarm(static_cast<unsigned>(limit.count()));
    std::string text;
    try {
      text = read();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutcome out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace vyx::test
