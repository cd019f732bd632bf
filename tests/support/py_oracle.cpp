/*
 * Computes reference values by running external tools and capturing what they print. Inputs go to
 * the tool through a file in a temporary directory, or as hex text inside a generated Python
 * script. The b3sum helpers and run_python build a shell command, and run_command runs it, waits
 * for it and aborts the program if it fails. The Ed25519 helpers are short scripts on top of
 * run_python.
 */
#include "support/py_oracle.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hex.h"
#include "support/temp_dir.h"

namespace vyx::test {

namespace {

// Strips only the end of the text: "ok\r\n" becomes "ok", which lets py_ed25519_verify compare the
// output exactly.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string run_command(const std::string& command) {
  // popen hands the string to a shell, so callers must quote every variable part with
  // shell_quoted.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "oracle: cannot start `%s`\n", command.c_str());
    std::abort();
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Output is drained to its end first, so the child cannot block on a full pipe while pclose
  // waits. Any nonzero status counts as failure, be it an exit code, a signal or an error of
  // pclose.
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "oracle: `%s` failed:\n%s\n", command.c_str(), out.c_str());
    std::abort();
  }
  return trimmed(std::move(out));
}

void write_file(const std::filesystem::path& path, ByteView data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string run_python(std::string_view script) {
  TempDir dir("vyx-oracle");
  const auto path = dir.path() / "oracle.py";
  write_file(path, as_bytes(script));
  // The system interpreter, where the setup step installs the oracle packages (xxhash among
  // them); a python3 earlier on the PATH may lack them.
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3 " : "python3 ";
  // Merging stderr puts a Python traceback into the text run_command prints on failure; warnings
  // from a successful script likewise end up in the result.
  return run_command(python + shell_quoted(path.string()) + " 2>&1");
}

std::string b3sum_derive_key(std::string_view context, ByteView material) {
  TempDir dir("vyx-oracle");
  const auto path = dir.path() / "input";
  write_file(path, material);
  const std::string line =
      run_command("b3sum --no-names --derive-key " + shell_quoted(context) + " " + shell_quoted(path.string()));
  // A 32-byte digest is 64 hex digits.
  return line.substr(0, 64);
}

std::string b3sum_hash(ByteView data) {
  TempDir dir("vyx-oracle");
  const auto path = dir.path() / "input";
  write_file(path, data);
  return run_command("b3sum --no-names " + shell_quoted(path.string())).substr(0, 64);
}

std::string py_ed25519_sign(ByteView seed, ByteView message) {
  return run_python(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex('" + core::to_hex(seed) + "'))\n"
      "print(k.sign(bytes.fromhex('" + core::to_hex(message) + "')).hex())\n");
}

std::string py_ed25519_public(ByteView seed) {
  return run_python(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex('" + core::to_hex(seed) + "'))\n"
      "print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())\n");
}

bool py_ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  const std::string out = run_python(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "from cryptography.exceptions import InvalidSignature\n"
      "k = Ed25519PublicKey.from_public_bytes(bytes.fromhex('" + core::to_hex(public_key) + "'))\n"
      "try:\n"
      "    k.verify(bytes.fromhex('" + core::to_hex(signature) + "'), bytes.fromhex('" +
      core::to_hex(message) + "'))\n"
      "    print('ok')\n"
      "except InvalidSignature:\n"
      "    print('bad')\n");
  // A rejected signature still exits with 0 and prints "bad", giving false. Any other exception,
  // such as for a 31-byte key, ends the script with an error and aborts the program.
  return out == "ok";
}

}  // namespace vyx::test
