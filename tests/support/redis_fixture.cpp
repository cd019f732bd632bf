// vyx_redis_fixture: the private redis-server of RedisServer (redis_server.h) for tests that are
// not C++ (the C programs, pytest), so that one piece of code starts and stops every test's server.
//
//   vyx_redis_fixture [--tcp] [--requirepass <password>]
//
// Starts the server (on <dir>/redis.sock, and with --tcp also on a free loopback port) and
// prints one line:
//   ready pid=<server pid> dir=<dir> socket=<socket path> port=<port or 0> url=unix://<socket>
// or "error <reason>" and exits 1. Then it reads commands from stdin, one per line, and answers
// each with "ok":
//   pause     stop the server process (SIGSTOP): a server that does not answer
//   resume    continue it (SIGCONT)
//   kill      end it at once (SIGKILL), as a crash would: its data is gone
//   crash     end it at once (SIGKILL), keeping what it last saved (SAVE)
//   start     start it again on the same socket and port, with no data
//   start-saved    start it again loading what it last saved, as a crashed server with a
//                  persistence file comes back
//   restart-saved  shut it down saving its data and start it again loading it
//   quit      stop the server and remove its directory (also on end of input, so a test that
//             dies leaves no server behind)
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "support/redis_server.h"

int main(int argc, char** argv) {
  vyx::test::RedisServerOptions options;
  options.tcp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tcp") {
      options.tcp = true;
    } else if (arg == "--requirepass" && i + 1 < argc) {
      options.requirepass = argv[++i];
    } else {
      std::cout << "error unknown argument " << arg << std::endl;
      return 1;
    }
  }
  // A client that goes away while we answer must not kill us before the server is stopped.
  std::signal(SIGPIPE, SIG_IGN);
  // The server runs in a process group of its own, so an interrupt from the terminal reaches
  // only the test and this program: the test's end closes our input, and we stop the server.
  std::signal(SIGINT, SIG_IGN);
  std::string why;
  auto server = vyx::test::RedisServer::start(options, &why);
  if (!server) {
    std::cout << "error " << why << std::endl;
    return 1;
  }
  std::cout << "ready pid=" << server->pid() << " dir=" << server->dir()
            << " socket=" << server->socket_path() << " port=" << server->port()
            << " url=" << server->unix_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "pause") {
      server->pause();
    } else if (line == "resume") {
      server->resume();
    } else if (line == "kill") {
      server->kill();
    } else if (line == "crash") {
      server->kill(true);
    } else if (line == "start" || line == "start-saved" || line == "restart-saved") {
      if (!server->restart(line != "start")) {
        std::cout << "error redis-server did not come back" << std::endl;
        continue;
      }
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "error unknown command " << line << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  server->resume();
  server->stop(false);
  server.reset();
  std::cout << "ok" << std::endl;
  return 0;
}
