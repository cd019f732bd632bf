#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyx::test {

struct RedisServerOptions {
  bool unix_socket = true;  // listen on <dir>/redis.sock
  bool tcp = true;          // listen on 127.0.0.1:<free port>
  std::optional<std::string> requirepass;
  // An ACL user with every permission: name and password.
  std::optional<std::pair<std::string, std::string>> acl_user;
};

// A private redis-server for one test: its own temporary directory, a Unix socket and/or a
// free loopback port, no persistence of its own. stop and restart keep the socket path and
// the port, so clients can reconnect to "the same server"; restart(true) saves the data on
// the way down and loads it again, as a server restart with durable storage would.
// The directory is removed when the object is destroyed.
class RedisServer {
 public:
  // Starts the server and waits until it answers PING; nullptr (with the reason in *why)
  // when redis-server is missing or does not come up.
  static std::unique_ptr<RedisServer> start(RedisServerOptions options = {}, std::string* why = nullptr);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& dir() const noexcept { return dir_; }
  const std::string& socket_path() const noexcept { return socket_path_; }
  std::uint16_t port() const noexcept { return port_; }
  bool running() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  // Stops and continues the process (SIGSTOP, SIGCONT): a server that does not answer. pause
  // returns once the process has stopped; a paused server stays stopped until resume (or stop,
  // kill, restart).
  void pause();
  void resume();

  // "redis://127.0.0.1:<port>" and "unix://<socket>", without credentials.
  std::string tcp_url() const;
  std::string unix_url() const;

  // Ends the process at once (SIGKILL), as a crash would: its data is gone, and so is what it
  // last saved unless keep_saved (then restart(true) loads that older copy).
  void kill(bool keep_saved = false);
  // Shuts the server down (SHUTDOWN SAVE when save, else NOSAVE), waiting for the process.
  bool stop(bool save = false);
  // Starts it again on the same socket and port, with `settings` ("--name", "value", ...) on
  // its command line from now on when given.
  bool restart(bool keep_data = true, std::optional<std::vector<std::string>> settings = std::nullopt);
  // Sends one command over the Unix socket (or TCP) after authenticating and returns the raw
  // first line of the reply ("+PONG", ":3", "$5", ...); nullopt when it cannot talk to it.
  std::optional<std::string> command_line(const std::vector<std::string>& args) const;

 private:
  RedisServer() = default;
  bool launch(std::string* why);
  int connect_socket() const;

  RedisServerOptions options_;
  std::vector<std::string> settings_;
  std::string dir_;
  std::string socket_path_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace vyx::test
