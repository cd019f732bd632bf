#pragma once

// Independent reference values for byte-exact tests: python3 with the `cryptography` package
// for Ed25519 (and anything else a short script can compute) and the `b3sum` tool for BLAKE3
// key derivation. Each call starts a process, so tests use them for a handful of values, not
// in loops. A failing tool aborts the test program with the command's output on stderr.

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vyx::test {

// Runs `script` with python3 and returns what it printed on standard output, trailing
// whitespace removed.
std::string run_python(std::string_view script);

// `b3sum --derive-key CONTEXT` over `material`: 64 lowercase hexadecimal digits.
std::string b3sum_derive_key(std::string_view context, ByteView material);
// Plain BLAKE3 of `data` by `b3sum`.
std::string b3sum_hash(ByteView data);

// Ed25519 through python3-cryptography: the signature (128 hex digits) of `message` under the
// key whose 32-byte seed is given, and the public key (64 hex digits) of a seed.
std::string py_ed25519_sign(ByteView seed, ByteView message);
std::string py_ed25519_public(ByteView seed);
// Whether python3-cryptography accepts `signature` over `message` under `public_key`.
bool py_ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace vyx::test
