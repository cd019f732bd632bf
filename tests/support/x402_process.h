#pragma once

// tests/support/x402_server.py as a child process, for C++ tests and benchmarks: started with
// the given arguments (for example "--tls", or "--demands" and a JSON object of demands), its
// port and CA file read from the first line it prints, killed when the object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vyx::test {

class X402Process {
 public:
  // `script` is the path of x402_server.py.
  X402Process(const std::string& script, std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) std::abort();
    // {"port": P, "ca": "/tmp/.../x402-ca.pem"} or {"port": P, "ca": null}
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(':') + 1)));
    const auto ca = line.find("\"ca\": \"");
    if (ca != std::string::npos) ca_ = line.substr(ca + 7, line.find('"', ca + 7) - ca - 7);
  }
  ~X402Process() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  X402Process(const X402Process&) = delete;
  X402Process& operator=(const X402Process&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca() const { return ca_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_;
};

}  // namespace vyx::test
