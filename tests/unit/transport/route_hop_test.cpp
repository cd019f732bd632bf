/*
 * Checks the route-hop tag and the key derivation against Python's hashlib, so an error shared by
 * the C++ code's own compute and verify paths still shows up. Inputs are passed to the snippet
 * mostly as hex, and the printed digest is compared as text. A separate test changes one tag input
 * at a time and expects verification to refuse it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "transport/noise.h"
#include "transport/route_hop.h"
#include "test_util.h"

namespace vyx::transport {
namespace {

using testing::hex;

// Runs a Python snippet with Debian's interpreter and returns its standard output, trimmed.
std::string python(const std::string& code) {
  // The shell sees the code inside single quotes, so snippets must use double quotes for their own
  // strings.
  const std::string cmd = "/usr/bin/python3 -c '" + code + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty result also follows when a snippet fails before printing, and it then fails the
  // caller's comparison with a digest.
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(RouteHop, TagMatchesAnIndependentBlake2s) {
  const auto key = testing::key_of(0x10);
  std::array<std::uint8_t, route_hop::kRoutingHeaderSize> rt{};
  rt[0] = 'R';
  rt[1] = 'T';
  for (std::size_t i = 2; i < rt.size(); ++i) rt[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t sid = 0x1122334455667788ull, seq = 42;
  // 0: the smallest message (57 bytes); 6, 7, 8: around the first block boundary.
  for (std::size_t n : {0u, 6u, 7u, 8u, 71u, 1000u}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto tag = route_hop::compute_tag(key, sid, seq, rt, payload);
    // The tag is the first 16 bytes of a 32-byte digest. Asking for digest_size=16 would give
    // different bytes, because BLAKE2s mixes the output length into its initial state. Both
    // integers are packed as little-endian 64-bit values.
    const std::string expected = python(
        "import hashlib,struct\n"
        "m=b\"vyx.subnet.route-hop.v1\"+struct.pack(\"<QQ\"," + std::to_string(sid) + "," + std::to_string(seq) +
        ")+bytes.fromhex(\"" + hex(rt) + "\")+bytes.fromhex(\"" + hex(payload) + "\")\n"
        "assert len(m)==57+" + std::to_string(n) + "\n"
        "print(hashlib.blake2s(m,key=bytes.fromhex(\"" + hex(key) + "\"),digest_size=32).hexdigest()[:32])");
    EXPECT_EQ(hex(tag), expected) << "payload " << n;
    EXPECT_TRUE(route_hop::verify_tag(key, sid, seq, rt, payload, tag));
  }
}

TEST(RouteHop, TagBindsSessionPositionHeaderAndKey) {
  const auto key = testing::key_of(0x10);
  std::array<std::uint8_t, route_hop::kRoutingHeaderSize> rt{'R', 'T'};
  const Bytes payload = {1, 2, 3};
  const auto tag = route_hop::compute_tag(key, 1, 2, rt, payload);
  EXPECT_FALSE(route_hop::verify_tag(key, 9, 2, rt, payload, tag));
  EXPECT_FALSE(route_hop::verify_tag(key, 1, 3, rt, payload, tag));
  EXPECT_FALSE(route_hop::verify_tag(testing::key_of(0x11), 1, 2, rt, payload, tag));
  // Flips one bit in every header byte in turn, so a byte left out of the hash would be noticed.
  for (std::size_t i = 0; i < rt.size(); ++i) {
    auto changed = rt;
    changed[i] ^= 1;  // e.g. the hop count a relay raises
    EXPECT_FALSE(route_hop::verify_tag(key, 1, 2, changed, payload, tag)) << i;
  }
  EXPECT_FALSE(route_hop::verify_tag(key, 1, 2, rt, Bytes{1, 2, 4}, tag));
  // A correct but shortened tag must be refused, even though its 15 bytes all match.
  EXPECT_FALSE(route_hop::verify_tag(key, 1, 2, rt, payload, ByteView(tag).first(15)));
}

TEST(DeriveKey, MatchesTheTwoStepKeyedBlake2s) {
  const auto ikm = testing::key_of(0x20);
  for (std::string label : {"initiator-tx", "initiator-rx", "route-hop-tx-v1", "route-hop-rx-v1", ""}) {
    const auto out = derive_key(ikm, as_bytes(label));
    // The input key first keys a hash of a fixed string, and that digest then keys the hash of the
    // label.
    const std::string expected = python(
        "import hashlib\n"
        "prk=hashlib.blake2s(b\"vyx-kdf-v1\",key=bytes.fromhex(\"" + hex(ikm) + "\")).digest()\n"
        "print(hashlib.blake2s(b\"" + label + "\",key=prk).hexdigest())");
    EXPECT_EQ(hex(out.view()), expected) << label;
  }
}

}  // namespace
}  // namespace vyx::transport
