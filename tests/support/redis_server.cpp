#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vyx::test {

namespace {

using namespace std::chrono_literals;

// The program's path as the shell would find it on PATH, or empty.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  std::uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string resp(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const auto n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  return std::nullopt;
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const auto r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

std::unique_ptr<RedisServer> RedisServer::start(RedisServerOptions options, std::string* why) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->options_ = std::move(options);
  char tmpl[] = "/tmp/vyx-redis-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    if (why) *why = std::string("mkdtemp failed: ") + std::strerror(errno);
    return nullptr;
  }
  s->dir_ = tmpl;
  if (s->options_.unix_socket) s->socket_path_ = s->dir_ + "/redis.sock";
  if (s->options_.tcp) s->port_ = free_loopback_port();
  if (!s->launch(why)) return nullptr;
  return s;
}

RedisServer::~RedisServer() {
  stop(false);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::tcp_url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
std::string RedisServer::unix_url() const { return "unix://" + socket_path_; }

bool RedisServer::launch(std::string* why) {
  std::vector<std::string> args = {"redis-server",
                                   "--bind", "127.0.0.1",
                                   "--port", std::to_string(options_.tcp ? port_ : 0),
                                   "--dir", dir_,
                                   "--dbfilename", "dump.rdb",
                                   "--save", "",
                                   "--appendonly", "no",
                                   "--daemonize", "no",
                                   "--logfile", dir_ + "/redis.log"};
  if (options_.unix_socket) {
    args.insert(args.end(), {"--unixsocket", socket_path_, "--unixsocketperm", "700"});
  }
  args.insert(args.end(), settings_.begin(), settings_.end());
  if (options_.requirepass) args.insert(args.end(), {"--requirepass", *options_.requirepass});
  if (options_.acl_user) {
    args.insert(args.end(), {"--user", options_.acl_user->first, "on", ">" + options_.acl_user->second, "~*",
                             "&*", "+@all"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = find_program("redis-server");
  if (program.empty()) {
    if (why) *why = "redis-server could not be started (is it installed?)";
    return false;
  }
  // The server gets a process group of its own. The kernel continues every stopped process of
  // a group left orphaned (as the test's own group is when the shell job that started the run
  // ends while the run goes on), which would resume a paused server behind the test's back;
  // a group whose one process has its parent, this one, in another group is never orphaned.
  // Out of the test's group, Ctrl-C at a terminal no longer reaches the server, so it is told
  // to die with the test program instead. The kernel sends that signal when the thread that
  // forked ends, so it is asked for only from the main thread, which lives as long as the
  // program; a server started on another thread is stopped by its owner as before.
  const pid_t parent = ::getpid();
  const bool die_with_parent = ::gettid() == parent;
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (why) *why = std::string("redis-server could not be started: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Only calls that are safe between fork and exec in a threaded program.
    ::setpgid(0, 0);
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the program ended before the line above
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists whichever of the two runs first
  pid_ = pid;
  paused_ = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (why) *why = "redis-server exited at start; see " + dir_ + "/redis.log";
      return false;
    }
    if (auto pong = command_line({"PING"}); pong && *pong == "+PONG") return true;
    std::this_thread::sleep_for(10ms);
  }
  if (why) *why = "redis-server did not answer PING in time";
  stop(false);
  return false;
}

int RedisServer::connect_socket() const {
  if (!socket_path_.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

std::optional<std::string> RedisServer::command_line(const std::vector<std::string>& args) const {
  const int fd = connect_socket();
  if (fd < 0) return std::nullopt;
  // A server that hangs must not hang the test.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string out;
  if (options_.acl_user) {
    out += resp({"AUTH", options_.acl_user->first, options_.acl_user->second});
  } else if (options_.requirepass) {
    out += resp({"AUTH", *options_.requirepass});
  }
  const bool authed = !out.empty();
  out += resp(args);
  std::optional<std::string> line;
  if (write_all(fd, out)) {
    if (authed) line = read_line(fd);
    if (!authed || (line && *line == "+OK")) line = read_line(fd);
  }
  ::close(fd);
  return line;
}

bool RedisServer::stop(bool save) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGCONT);
  paused_ = false;
  (void)command_line({"SHUTDOWN", save ? "SAVE" : "NOSAVE"});
  if (!wait_exit(pid_, 10s)) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, 5s);
  }
  pid_ = -1;
  return true;
}

void RedisServer::kill(bool keep_saved) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(pid_, 5s);
  pid_ = -1;
  paused_ = false;
  if (keep_saved) return;
  std::error_code ec;
  std::filesystem::remove(dir_ + "/dump.rdb", ec);
}

void RedisServer::pause() {
  if (pid_ <= 0 || paused_) return;
  ::kill(pid_, SIGSTOP);
  // The signal only marks the stop: the server stops when it next runs, which on a loaded
  // machine can be a while. Its parent is told when it has; a report of an earlier resume is
  // passed over.
  for (;;) {
    int status = 0;
    const auto r = ::waitpid(pid_, &status, WUNTRACED | WCONTINUED);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_ && WIFCONTINUED(status)) continue;
    if (r == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
      pid_ = -1;  // it had ended, and is reaped now
      return;
    }
    break;
  }
  paused_ = true;
}

void RedisServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  paused_ = false;
}

bool RedisServer::restart(bool keep_data, std::optional<std::vector<std::string>> settings) {
  stop(keep_data);
  if (settings) settings_ = std::move(*settings);
  if (!keep_data) {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/dump.rdb", ec);
  }
  return launch(nullptr);
}

}  // namespace vyx::test
