/*
 * Exercises the signed capability announcement: its JSON wire form, what its signature covers, and
 * how strictly it and its scope lists are read back. Most tests build a record with announcement()
 * from a key made by keypair(), then sign, alter or serialise it. The signed payload is the wire
 * form without signature and hop count, so a relay can change the hop count while other changes
 * make verify() fail. The remaining tests cover socket address text, id lists with their exact
 * error messages, id comparison and the removal of reserved metadata.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "core/hex.h"
#include "core/json_record.h"
#include "mesh/capability/announcement.h"

namespace {

using namespace vyx::mesh::capability;
using vyx::mesh::identity::EntityError;
using vyx::mesh::identity::EntityId;
using vyx::mesh::identity::EntityKeypair;

std::string text(const vyx::Bytes& b) { return std::string(b.begin(), b.end()); }

// Fills the whole 32-byte seed with one value, so the same argument gives the same key each time
// and tests can name different signers by different numbers.
EntityKeypair keypair(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return EntityKeypair::from_bytes(seed);
}

// Returns an unsigned record whose hop count, address and allow lists keep their defaults. The
// tags are added with software before hardware, so the sorted output differs from the insertion
// order.
CapabilityAnnouncement announcement(const EntityKeypair& kp) {
  CapabilityAnnouncement a;
  a.node_id = kp.node_id();
  a.entity_id = kp.entity_id();
  a.version = 3;
  a.timestamp_ns = 1'700'000'000'000'000'000ULL;
  a.ttl_secs = 60;
  a.capabilities = CapabilitySet{}.add_tag("software.os=linux").add_tag("hardware.gpu").with_metadata(
      "region", "eu");
  return a;
}

TEST(CapabilityAnnouncement, UnsignedWireFormIsTheSignedPayload) {
  const EntityKeypair kp = keypair(7);
  const CapabilityAnnouncement a = announcement(kp);
  // Spelled out by hand to pin the member order, the sorted tags and the absence of white space.
  // Members left at their defaults, such as hop_count, allowed_nodes and signature, do not appear
  // at all.
  const std::string want = "{\"node_id\":" + std::to_string(kp.node_id()) + ",\"entity_id\":\"" +
                           kp.entity_id().to_hex() +
                           "\",\"version\":3,\"timestamp_ns\":1700000000000000000,\"ttl_secs\":60,"
                           "\"capabilities\":{\"tags\":[\"hardware.gpu\",\"software.os=linux\"],"
                           "\"metadata\":{\"region\":\"eu\"}}}";
  EXPECT_EQ(a.to_json(), want);
  EXPECT_EQ(text(a.to_bytes()), want);
  EXPECT_EQ(a.signed_payload(), a.to_bytes());
}

TEST(CapabilityAnnouncement, SignatureSurvivesRelaysAndNothingElse) {
  const EntityKeypair kp = keypair(7);
  CapabilityAnnouncement a = announcement(kp);
  // A record without a signature fails verification rather than passing as unsigned.
  EXPECT_FALSE(a.verify());
  ASSERT_TRUE(a.sign(kp));
  EXPECT_TRUE(a.verify());
  // The signature is inserted right after "capabilities"; nothing else differs.
  std::string payload = text(a.signed_payload());
  // In this record "capabilities" is the last member of the payload, so the position before the
  // final character is just inside the closing brace.
  payload.insert(payload.size() - 1,
                 ",\"signature\":\"" + vyx::core::to_hex(*a.signature) + "\"");
  EXPECT_EQ(a.to_json(), payload);
  // Deterministic: signing again stores the same signature.
  const auto first = a.signature;
  ASSERT_TRUE(a.sign(kp));
  EXPECT_EQ(a.signature, first);

  // A relay raises the hop count: the wire form changes, the signed payload does not.
  CapabilityAnnouncement relayed = a;
  relayed.hop_count = 3;
  EXPECT_NE(relayed.to_json().find(",\"hop_count\":3"), std::string::npos);
  EXPECT_EQ(relayed.signed_payload(), a.signed_payload());
  EXPECT_TRUE(relayed.verify());

  // Any other change breaks it.
  const auto tampered = [&](auto&& change) {
    // Each change is made to a new copy of the signed record, so every expectation below tests one
    // change alone.
    CapabilityAnnouncement t = a;
    change(t);
    return t.verify();
  };
  EXPECT_FALSE(tampered([](auto& t) { t.capabilities.metadata["region"] = "us"; }));
  EXPECT_FALSE(tampered([](auto& t) { t.ttl_secs = 61; }));
  // The list was empty and therefore missing from the payload; one entry makes the member appear,
  // which changes the signed bytes.
  EXPECT_FALSE(tampered([](auto& t) { t.allowed_nodes.push_back(9); }));
  EXPECT_FALSE(tampered([](auto& t) { t.capabilities.add_tag("hardware.gpu.vram_gb=80"); }));
  EXPECT_FALSE(tampered([](auto& t) { t.reflex_addr = ReflexAddress::v4({1, 2, 3, 4}, 5); }));
  // Flips a single bit of the signature and leaves the payload as it was.
  EXPECT_FALSE(tampered([](auto& t) { (*t.signature)[10] ^= 1; }));
  EXPECT_FALSE(tampered([](auto& t) { t.entity_id = keypair(8).entity_id(); }));
  // 32 bytes that are no curve point never verify.
  EXPECT_FALSE(tampered([](auto& t) {
    std::array<std::uint8_t, 32> bad;
    bad.fill(0xFF);
    t.entity_id = EntityId(bad);
  }));

  // Signed by another key: does not verify under entity_id.
  CapabilityAnnouncement wrong = announcement(kp);
  // Signing succeeds although the key does not belong to entity_id: sign() does not report the
  // mismatch, and it shows up only in verify().
  ASSERT_TRUE(wrong.sign(keypair(9)));
  EXPECT_FALSE(wrong.verify());
}

// A refused signing returns an error and leaves the signature unset, so the record does not end up
// looking signed.
TEST(CapabilityAnnouncement, PublicOnlyKeyPairsCannotSign) {
  const EntityKeypair kp = keypair(7);
  CapabilityAnnouncement a = announcement(kp);
  auto r = a.sign(EntityKeypair::public_only(kp.entity_id()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EntityError::PublicOnly);
  EXPECT_EQ(message(r.error()), "keypair is public-only; signing is not available");
  EXPECT_FALSE(a.signature);
}

TEST(CapabilityAnnouncement, EqualSetsInAnyInsertionOrderSignTheSame) {
  const EntityKeypair kp = keypair(1);
  CapabilityAnnouncement x = announcement(kp);
  CapabilityAnnouncement y = announcement(kp);
  x.capabilities = CapabilitySet{};
  y.capabilities = CapabilitySet{};
  for (int i = 0; i < 40; ++i) x.capabilities.add_tag("software.t" + std::to_string(i));
  // Counts from 39 down to 0, the reverse of the loop above, so both sets hold the same 40 tags
  // added in opposite orders.
  for (int i = 40; i-- > 0;) y.capabilities.add_tag("software.t" + std::to_string(i));
  EXPECT_EQ(x.signed_payload(), y.signed_payload());
  ASSERT_TRUE(x.sign(kp));
  // The signature made for x is moved to y without signing again; it verifies because both
  // payloads are the same bytes.
  y.signature = x.signature;
  EXPECT_TRUE(y.verify());
}

// Gives every optional member a value, so that one lost or altered in writing or reading breaks
// the equality, the signature check or the repeated text.
TEST(CapabilityAnnouncement, FullRecordRoundTripsThroughTheWireForm) {
  const EntityKeypair kp = keypair(3);
  CapabilityAnnouncement a = announcement(kp);
  a.hop_count = 2;
  a.reflex_addr = ReflexAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4433);
  // The second id is the largest 64-bit value. A reader that went through a double would round it
  // to 18446744073709551616.
  a.allowed_nodes = {1, 18446744073709551615ULL};
  SubnetId s;
  s.bytes[15] = 255;
  // The same subnet twice: the list keeps repeated entries, and the text check further down looks
  // for the start of the second one.
  a.allowed_subnets = {s, s};
  GroupId g;
  g.bytes[0] = 9;
  a.allowed_groups = {g};
  OwnerCertBytes cert;
  for (std::size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<std::uint8_t>(i);
  a.owner_cert = cert;
  ASSERT_TRUE(a.sign(kp));
  const std::string json = a.to_json();
  EXPECT_NE(json.find(R"("reflex_addr":"[2001:db8::1]:4433")"), std::string::npos);
  EXPECT_NE(json.find(R"("allowed_subnets":[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255],[0,)"),
            std::string::npos);
  auto back = CapabilityAnnouncement::from_json(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
  EXPECT_TRUE(back->verify());
  EXPECT_EQ(back->to_json(), json);
}

// Turns a read into one string, "ok" or the error text, so that cases can be compared or searched
// for a fragment.
std::string read_outcome(std::string_view json) {
  auto a = CapabilityAnnouncement::from_json(json);
  return a ? "ok" : a.error().to_string();
}

TEST(CapabilityAnnouncement, ReaderRefusesIncompleteOrMalformedDocuments) {
  const std::string id(64, 'a');
  // Left without its closing brace so that each case can append further members and close the
  // object itself. The 64 hex digits stand for 32 bytes, and the plain base reads as "ok" with no
  // signature, so reading does not verify.
  const std::string base = R"({"node_id":1,"entity_id":")" + id +
                           R"(","version":2,"timestamp_ns":3,"ttl_secs":4,"capabilities":{})";
  EXPECT_EQ(read_outcome(base + "}"), "ok");
  EXPECT_EQ(read_outcome(base + R"(,"hop_count":0,"unknown":[1],"signature":null})"), "ok");
  EXPECT_NE(read_outcome(base + R"(,"ttl_secs":4})").find("duplicate field `ttl_secs`"),
            std::string::npos);
  EXPECT_NE(read_outcome(R"({"node_id":1})").find("missing field `entity_id`"), std::string::npos);
  // 256 is one more than a u8 can hold.
  EXPECT_NE(read_outcome(base + R"(,"hop_count":256})").find("expected u8"), std::string::npos);
  EXPECT_NE(read_outcome(base + R"(,"signature":"00"})").find("hex"), std::string::npos);
  EXPECT_NE(read_outcome(base + R"(,"owner_cert":"00"})").find("hex"), std::string::npos);
  EXPECT_NE(read_outcome(base + R"(,"reflex_addr":"1.2.3.4"})").find("invalid socket address"),
            std::string::npos);
  EXPECT_NE(read_outcome(base + R"(,"allowed_nodes":[-1]})").find("expected u64"), std::string::npos);
  EXPECT_NE(read_outcome(R"({"node_id":1,"entity_id":"zz","version":2,"timestamp_ns":3,)"
                         R"("ttl_secs":4,"capabilities":{}})"),
            "ok");
}

// Accepted texts must print back exactly as given, so those inputs are already in the form
// to_string() writes. Ports run from 0 to 65535, IPv6 needs brackets, and the zone after % must be
// a number.
TEST(ReflexAddress, TextFormsRoundTrip) {
  const std::pair<std::string_view, bool> cases[] = {
      {"1.2.3.4:5", true},           {"[2001:db8::1]:4433", true}, {"[::ffff:1.2.3.4]:1", true},
      {"[fe80::1%3]:9", true},       {"[::]:0", true},             {"1.2.3.4", false},
      {"1.2.3.4:65536", false},      {"1.2.3:5", false},           {"[1.2.3.4]:5", false},
      {"2001:db8::1:4433", false},   {"[2001:db8::1]", false},     {"[fe80::1%x]:9", false},
      {"host:80", false},            {"1.2.3.4:+5", false},        {"", false},
      // Dotted notation is for IPv4-mapped addresses only.
      {"[::102:304]:7", true},       {"[::102:0]:7", true},        {"[::5]:7", true},
  };
  for (const auto& [text, ok] : cases) {
    const auto a = ReflexAddress::parse(text);
    ASSERT_EQ(a.has_value(), ok) << text;
    if (a) {
      EXPECT_EQ(a->to_string(), text);
    }
  }
  EXPECT_FALSE(ReflexAddress::parse(std::string_view("1.2.3.4\0x:5", 11)));
  // The dotted tail is accepted on input but not kept: bytes 1, 2, 3 and 4 become the groups 0102
  // and 0304, printed without leading zeros as 102:304.
  EXPECT_EQ(ReflexAddress::parse("[::1.2.3.4]:7")->to_string(), "[::102:304]:7");
}

// Gives "ok:" with the number of ids read, or the full error text with its position.
std::string subnet_outcome(std::string_view json) {
  auto r = vyx::core::json::read_document(json, read_subnet_ids);
  return r ? "ok:" + std::to_string(r->size()) : r.error().to_string();
}

std::string group_outcome(std::string_view json) {
  auto r = vyx::core::json::read_document(json, read_group_ids);
  return r ? "ok:" + std::to_string(r->size()) : r.error().to_string();
}

TEST(ScopeLists, ReadIdsStrictlyWithTheirMessages) {
  const std::string sixteen = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
  const std::string fifteen = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]";
  const std::string seventeen = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  EXPECT_EQ(subnet_outcome("[]"), "ok:0");
  EXPECT_EQ(subnet_outcome("[" + sixteen + "," + sixteen + "]"), "ok:2");
  // Fifteen numbers with their commas and brackets take 36 characters. After the outer bracket,
  // column 37 is the inner closing bracket, where the shortage is noticed.
  EXPECT_EQ(subnet_outcome("[" + fifteen + "]"),
            "invalid length 15, expected an array of length 16 at line 1 column 37");
  // The reader stops after sixteen numbers, so the extra one is reported as trailing characters at
  // its first digit, column 41, and not as a wrong length.
  EXPECT_EQ(subnet_outcome("[" + seventeen + "]"), "trailing characters at line 1 column 41");
  EXPECT_EQ(subnet_outcome("{}"), "invalid type: map, expected a sequence at line 1 column 2");
  EXPECT_EQ(group_outcome(R"(["00ff"])"),
            "invalid type: string \"00ff\", expected an array of length 32 at line 1 column 7");
  // The column is that of the number's last digit: two brackets and then 256 end at column 5.
  EXPECT_EQ(subnet_outcome("[[256]]"), "invalid value: integer `256`, expected u8 at line 1 column 5");
  EXPECT_EQ(subnet_outcome("[[-1]]"), "invalid value: integer `-1`, expected u8 at line 1 column 4");
  EXPECT_EQ(subnet_outcome("[[1.0]]"),
            "invalid type: floating point `1.0`, expected u8 at line 1 column 5");
  EXPECT_EQ(subnet_outcome("[[1,]]"), "trailing comma at line 1 column 5");

  auto two = vyx::core::json::read_document("[" + sixteen + "," + sixteen + "]", read_subnet_ids);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0], (*two)[1]);
  EXPECT_EQ((*two)[0].bytes[15], 255);
}

TEST(ScopeLists, IdEqualityIsAllBytesAndConstantTime) {
  SubnetId a, b;
  b.bytes[15] = 1;
  EXPECT_NE(a, b);
  SubnetId c;
  c.bytes[0] = 1;
  EXPECT_NE(a, c);
  EXPECT_EQ(a, SubnetId{});
  // Timing: a difference in the first or in the last byte costs the same work. The two are
  // timed in turn, the best of several rounds each, so that a busy moment of the machine
  // falls on both alike and scheduling noise does not decide.
  const auto once = [&](const SubnetId& other) {
    const auto start = std::chrono::steady_clock::now();
    bool sink = false;
    for (int i = 0; i < 100'000; ++i) sink ^= (a == other);
    volatile bool keep = sink;
    (void)keep;
    return std::chrono::steady_clock::now() - start;
  };
  // Starting from the largest duration lets the first measured round replace it.
  auto first = std::chrono::steady_clock::duration::max();
  auto last = first;
  for (int round = 0; round < 11; ++round) {
    // c differs from a in byte 0 and b in byte 15, so a comparison that stopped at the first
    // difference would tend to finish sooner for c.
    first = std::min(first, once(c));
    last = std::min(last, once(b));
  }
  const double ratio = static_cast<double>(first.count()) / static_cast<double>(last.count());
  // The band allows a factor of two either way: 300 against 200 microseconds gives 1.5 and passes.
  EXPECT_GT(ratio, 0.5);
  EXPECT_LT(ratio, 2.0);
}

// Keys are matched whole and by case, so "Owner" and "owner-x" stay, as does the unreserved
// "region". The tag "owner" stays too, because only metadata is touched.
TEST(ReservedMetadata, StrippingRemovesExactlyTheFiveKeys) {
  CapabilityAnnouncement a;
  for (auto k : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict", "region",
                 "Owner", "owner-x"}) {
    a.capabilities.metadata[k] = "v";
  }
  a.capabilities.add_tag("owner");
  a.strip_reserved_metadata();
  EXPECT_EQ(a.capabilities.metadata,
            (Metadata{{"Owner", "v"}, {"owner-x", "v"}, {"region", "v"}}));
  EXPECT_EQ(a.capabilities.tags.size(), 1u);
  // Stripping a record without metadata leaves it equal to a default one.
  CapabilityAnnouncement empty;
  empty.strip_reserved_metadata();
  EXPECT_EQ(empty, CapabilityAnnouncement{});
}

}  // namespace
