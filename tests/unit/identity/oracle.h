#pragma once

// Independent reference values for the byte layouts under test: Python's hashlib and struct
// (run as a child process) and libsodium called directly, never the code under test.

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vyx::test {

// Runs a Python 3 program and returns what it printed, without the trailing newline.
inline std::string run_python(const std::string& program) {
  char path[] = "/tmp/vyx-oracle-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  close(fd);
  {
    std::ofstream out(path);
    out << program;
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + path + " 2>&1";
  std::string result;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    pclose(p);
  }
  unlink(path);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
template <class C>
std::string hex(const C& c) {
  return hex(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
}

inline std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(v(s[i]) * 16 + v(s[i + 1])));
  return out;
}

// Keyed BLAKE2s-256 from Python's hashlib, as hex.
inline std::string py_blake2s_keyed(std::string_view key, const std::string& message_hex) {
  return run_python("import hashlib\nprint(hashlib.blake2s(bytes.fromhex('" + message_hex + "'), key=" +
                    "bytes.fromhex('" + hex(key) + "'), digest_size=32).hexdigest())\n");
}

// The Ed25519 public key of a seed, straight from libsodium.
inline std::array<std::uint8_t, 32> sodium_public_key(const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

inline bool sodium_verify(const std::uint8_t* sig, const std::uint8_t* msg, std::size_t n, const std::uint8_t* pk) {
  return crypto_sign_ed25519_verify_detached(sig, msg, n, pk) == 0;
}

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(fill + i * 7);
  return s;
}

}  // namespace vyx::test
