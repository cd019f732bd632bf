/*
 * Pins down how channel names are validated and hashed, and how subscribe, unsubscribe and ack
 * messages are laid out on the wire. Names go through ChannelName::create first, and the hashes
 * and messages are then built from accepted names. Encoding is checked by round trip and against
 * literal bytes, while decoding is fed hand-built buffers that each break one rule. Error texts
 * and kinds are compared exactly, so rewording a message fails here.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include "mesh/channel/channel_name.h"
#include "mesh/channel/membership.h"

namespace vyx::mesh::channel {
namespace {

std::uint64_t reference_xxh3(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

TEST(ChannelName, ValidationTable) {
  struct Case {
    std::string name;
    std::optional<std::string> error;  // message, or accepted
  };
  const std::string max(255, 'a');
  // The first offending character from the left decides the message. In "abC$D" that is 'C', which
  // has its own lowercase-only text, while in "ab$C" it is '$'. A non-ASCII character is quoted
  // whole, as both bytes of its UTF-8 form. Length 255 is accepted and 256 refused, and a leading
  // dot is fine as long as the segment is not just "." or "..".
  const Case cases[] = {
      {"a", std::nullopt},
      {max, std::nullopt},
      {"a/b.c/-_9", std::nullopt},
      {".hidden/x", std::nullopt},
      {"a/b.c", std::nullopt},
      {"", "channel name is empty"},
      {std::string(256, 'a'), "channel name too long (256 > 255)"},
      {"/a", "invalid channel name format: must not start or end with '/'"},
      {"a/", "invalid channel name format: must not start or end with '/'"},
      {"a//b", "invalid channel name format: must not contain '//'"},
      {"a/./b", "invalid channel name format: segment \".\" is reserved"},
      {"..", "invalid channel name format: segment \"..\" is reserved"},
      {"a/..", "invalid channel name format: segment \"..\" is reserved"},
      {"abC$D", "invalid channel name format: uppercase character 'C' not allowed \xE2\x80\x94 channel names are lowercase only"},
      {"ab$C", "invalid character '$' in channel name"},
      {"caf\xC3\xA9", "invalid character '\xC3\xA9' in channel name"},
      {"a b", "invalid character ' ' in channel name"},
  };
  for (const Case& c : cases) {
    auto r = ChannelName::create(c.name);
    if (!c.error) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a name.
      ASSERT_TRUE(r) << c.name << ": " << message(r.error());
      EXPECT_EQ(r->str(), c.name);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(message(r.error()), *c.error);
    }
  }
  EXPECT_EQ(ChannelName::create(std::string(256, 'a')).error().length, 256u);
  EXPECT_EQ(message(ChannelError{ChannelError::Kind::AlreadyExists, 0, "x.y"}), "channel 'x.y' already exists");
}

TEST(ChannelId, HashesAreXxh3WithoutSeed) {
  for (std::string_view name : {"a", "sensors/temp", "svc.requests"}) {
    const ChannelId id(*ChannelName::create(name));
    EXPECT_EQ(id.hash(), reference_xxh3(name));
    // The cast keeps the low 16 bits, so different channels can share a hint.
    EXPECT_EQ(id.hint(), static_cast<std::uint16_t>(reference_xxh3(name)));
    EXPECT_EQ(ChannelId(*ChannelName::create(name)), id);
  }
  // Channel and group are joined with '#' and hashed as one string, which gives a group a hash of
  // its own, apart from its channel's.
  EXPECT_EQ(queue_group_hash("jobs", "workers"), reference_xxh3("jobs#workers"));
}

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

TEST(Membership, RoundTrips) {
  const ChannelName ch = *ChannelName::create("jobs");
  const MembershipMsg msgs[] = {
      Subscribe{ch, 0x0102030405060708ULL, std::nullopt, std::nullopt},
      Subscribe{ch, 9, Bytes{1, 2, 3}, std::nullopt},
      Subscribe{ch, 9, Bytes{1, 2, 3}, std::string("workers")},
      Subscribe{ch, 9, std::nullopt, std::string(255, 'g')},
      Unsubscribe{ch, 77},
      Ack{5, true, std::nullopt},
      Ack{5, false, AckReason::TooManyChannels},
  };
  for (const MembershipMsg& m : msgs) {
    auto wire = encode(m);
    ASSERT_TRUE(wire);
    auto back = decode(*wire);
    ASSERT_TRUE(back) << message(back.error());
    // Equality also covers the optional parts, so a missing token or group must come back as
    // missing and not as an empty value.
    EXPECT_EQ(*back, m);
  }
  // The documented layouts, byte for byte.
  Bytes sub = bytes_of({0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 4});
  append(sub, "jobs");
  sub.push_back(0);
  sub.push_back(0);
  // The bytes are tag 0x00, the 64-bit number little-endian, a one-byte name length, the name, and
  // a two-byte token length of zero. That makes 1 + 8 + 1 + 4 + 2 = 16. Without a queue group
  // nothing follows the token length.
  EXPECT_EQ(*encode(msgs[0]), sub);
  EXPECT_EQ(encode(msgs[0])->size(), 12u + 4u);
  // An ack is always 11 bytes in this form: tag 0x02, the 64-bit number, the accepted flag and the
  // reason, here 4 for TooManyChannels.
  EXPECT_EQ(*encode(msgs[6]), bytes_of({0x02, 5, 0, 0, 0, 0, 0, 0, 0, 0x00, 4}));

  // Refusals are reported with the reason's debug form, which callers match.
  EXPECT_EQ(debug_text(std::nullopt), "None");
  EXPECT_EQ(debug_text(AckReason::Unauthorized), "Some(Unauthorized)");
  EXPECT_EQ(debug_text(AckReason::UnknownChannel), "Some(UnknownChannel)");
  EXPECT_EQ(debug_text(AckReason::RateLimited), "Some(RateLimited)");
  EXPECT_EQ(debug_text(AckReason::TooManyChannels), "Some(TooManyChannels)");
}

TEST(Membership, QueueGroupNamesThatDoNotFitAreRefused) {
  // Cutting a 300-byte name to 255 bytes would silently join a different group.
  const Subscribe too_long{*ChannelName::create("jobs"), 1, std::nullopt, std::string(300, 'q')};
  auto r = encode(too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MembershipEncodeError::Kind::QueueGroupTooLong);
  EXPECT_EQ(message(r.error()), "queue group name too long (300 > 255 bytes)");
  // The token length travels in two bytes, so 65535 is the largest that fits, and this token is
  // one byte over.
  const Subscribe big_token{*ChannelName::create("jobs"), 1, Bytes(65'536, 1), std::nullopt};
  EXPECT_EQ(message(encode(big_token).error()), "membership token too long (65536 > 65535 bytes)");
}

TEST(Membership, DecodingRules) {
  // The buffer stops right after the name, and the cases below append what follows it. On its own
  // it is still a valid subscribe without token or group.
  Bytes head = bytes_of({0x00, 1, 0, 0, 0, 0, 0, 0, 0, 4});
  append(head, "jobs");
  auto with = [&](std::initializer_list<int> tail) {
    Bytes b = head;
    for (int x : tail) b.push_back(static_cast<std::uint8_t>(x));
    return b;
  };
  using K = MembershipDecodeError::Kind;
  struct Case {
    Bytes wire;
    std::optional<K> error;
    std::string_view reason = {};
  };
  Bytes unsub = head;
  // The header and name are shared by both messages, so changing the tag alone turns this into an
  // unsubscribe.
  unsub[0] = 0x01;
  Bytes unsub_trailing = unsub;
  unsub_trailing.push_back(0);
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue it.
  Bytes bad_utf8 = bytes_of({0x00, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0xC3, 0x28});
  Bytes upper = bytes_of({0x01, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'A'});
  Bytes group_bad_utf8 = with({0, 0, 2, 0xC3, 0x28});
  const Case cases[] = {
      {Bytes{}, K::Empty},
      {bytes_of({0x03}), K::BadByte},
      {bytes_of({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 1}), K::Malformed, "ack"},
      {bytes_of({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}), K::BadByte},
      {bytes_of({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5}), K::BadByte},
      {bytes_of({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0}), K::Malformed, "trailing bytes after ack"},
      {bytes_of({0x00, 0, 0, 0, 0, 0, 0, 0, 0}), K::Malformed, "subscribe header"},
      {bytes_of({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}), K::Malformed, "empty channel name"},
      {bytes_of({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 5, 'a'}), K::Truncated},
      {bad_utf8, K::Malformed, "non-utf8 channel name"},
      {upper, K::InvalidChannel},
      {unsub, std::nullopt},
      {unsub_trailing, K::Malformed, "trailing bytes after unsubscribe"},
      {head, std::nullopt},                              // no token length at all
      {with({0}), K::Malformed, "subscribe token length prefix"},
      {with({5, 0, 1}), K::Truncated},
      {with({0, 0, 0}), std::nullopt},                   // group length 0 and the last byte
      {with({0, 0, 0, 7}), K::Malformed, "trailing bytes after subscribe queue-group"},
      {with({0, 0, 3, 'a'}), K::Truncated},
      {group_bad_utf8, K::Malformed, "non-utf8 subscribe queue-group name"},
      {with({0, 0, 1, 'a', 'b'}), K::Malformed, "trailing bytes after subscribe queue-group"},
  };
  // An empty reason in the table means that only the error kind is compared.
  for (const Case& c : cases) {
    auto r = decode(c.wire);
    if (!c.error) {
      EXPECT_TRUE(r) << message(r.error());
      continue;
    }
    ASSERT_FALSE(r) << "accepted " << c.wire.size() << " bytes";
    EXPECT_EQ(r.error().kind, *c.error) << message(r.error());
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().reason, c.reason);
    }
  }
  // The prefix 5, 0 announces five token bytes and one is there, which the error reports as needed
  // and have.
  auto trunc = decode(with({5, 0, 1}));
  EXPECT_EQ(trunc.error().needed, 5u);
  EXPECT_EQ(trunc.error().have, 1u);
  // A group length of 0 decodes as no group at all, not as a group with an empty name.
  auto plain = decode(with({0, 0, 0}));
  EXPECT_FALSE(std::get<Subscribe>(*plain).queue_group);
  EXPECT_FALSE(std::get<Subscribe>(*decode(head)).token);
  EXPECT_EQ(decode(upper).error().channel_error->kind, ChannelError::Kind::InvalidFormat);
}

}  // namespace
}  // namespace vyx::mesh::channel
