/*
 * Converts membership messages to and from their byte form and words the resulting errors. encode
 * checks the variable lengths first and then appends fields in wire order; decode walks the event
 * front to back, shrinking a view of the remaining bytes as it consumes each field. Each length is
 * compared with what remains before the bytes behind it are read. Decoded names, tokens and groups
 * are copied out, except that error reasons stay as views of string literals.
 */
#include "mesh/channel/membership.h"

#include <fmt/format.h>

#include "core/endian.h"
#include "core/utf8.h"

namespace vyx::mesh::channel {

namespace M = membership_layout;

std::string_view debug_text(const std::optional<AckReason>& reason) noexcept {
  if (!reason) return "None";
  switch (*reason) {
    case AckReason::Unauthorized: return "Some(Unauthorized)";
    case AckReason::UnknownChannel: return "Some(UnknownChannel)";
    case AckReason::RateLimited: return "Some(RateLimited)";
    case AckReason::TooManyChannels: return "Some(TooManyChannels)";
  }
  // Reached when the stored value is none of the enumerators, which a cast from an integer can
  // produce.
  return "None";
}

std::string message(const MembershipEncodeError& e) {
  switch (e.kind) {
    case MembershipEncodeError::Kind::QueueGroupTooLong:
      return fmt::format("queue group name too long ({} > {} bytes)", e.length, M::kMaxQueueGroupLength);
    case MembershipEncodeError::Kind::TokenTooLong:
      return fmt::format("membership token too long ({} > {} bytes)", e.length, M::kMaxTokenLength);
  }
  return "membership encode error";
}

std::string message(const MembershipDecodeError& e) {
  using K = MembershipDecodeError::Kind;
  switch (e.kind) {
    case K::Empty: return "empty membership event";
    case K::BadByte: return fmt::format("bad byte 0x{:02x}", e.byte);
    case K::Malformed: return std::string(e.reason);
    case K::Truncated: return fmt::format("truncated: need {} bytes, have {}", e.needed, e.have);
    case K::InvalidChannel: return e.channel_error ? message(*e.channel_error) : "invalid channel name";
  }
  return "membership decode error";
}

namespace {

void put_request_head(Bytes& out, std::uint8_t tag, std::uint64_t nonce, const ChannelName& name) {
  out.push_back(tag);
  core::append_le<std::uint64_t>(out, nonce);
  // One byte carries the length, so the layout depends on names of at most 255 bytes.
  out.push_back(static_cast<std::uint8_t>(name.str().size()));
  out.insert(out.end(), name.str().begin(), name.str().end());
}

// The error keeps a view of the reason, not a copy, so pass a string literal or other text that
// outlives the error.
std::unexpected<MembershipDecodeError> malformed(std::string_view reason) {
  return std::unexpected(MembershipDecodeError{MembershipDecodeError::Kind::Malformed, reason});
}
std::unexpected<MembershipDecodeError> bad_byte(std::uint8_t b) {
  return std::unexpected(MembershipDecodeError{MembershipDecodeError::Kind::BadByte, {}, b});
}
std::unexpected<MembershipDecodeError> truncated(std::size_t needed, std::size_t have) {
  return std::unexpected(MembershipDecodeError{MembershipDecodeError::Kind::Truncated, {}, 0, needed, have});
}

}  // namespace

std::expected<Bytes, MembershipEncodeError> encode(const MembershipMsg& msg) {
  Bytes out;
  if (const auto* s = std::get_if<Subscribe>(&msg)) {
    const std::size_t token_len = s->token ? s->token->size() : 0;
    // The limits are tested before anything is written, because the casts below would silently
    // drop the high bits of a larger length.
    if (token_len > M::kMaxTokenLength) {
      return std::unexpected(MembershipEncodeError{MembershipEncodeError::Kind::TokenTooLong, token_len});
    }
    if (s->queue_group && s->queue_group->size() > M::kMaxQueueGroupLength) {
      return std::unexpected(
          MembershipEncodeError{MembershipEncodeError::Kind::QueueGroupTooLong, s->queue_group->size()});
    }
    // The 2 is the token length field and the 1 is the queue group's length byte.
    out.reserve(M::kRequestHeaderSize + s->channel.str().size() + 2 + token_len +
                (s->queue_group ? 1 + s->queue_group->size() : 0));
    put_request_head(out, M::kSubscribeTag, s->nonce, s->channel);
    // The token length is written even when it is 0, since a queue group can be found only after
    // it. A token of 300 bytes (0x012C) gives the bytes 2C 01.
    out.push_back(static_cast<std::uint8_t>(token_len));
    out.push_back(static_cast<std::uint8_t>(token_len >> 8));
    if (s->token) out.insert(out.end(), s->token->begin(), s->token->end());
    if (s->queue_group) {
      out.push_back(static_cast<std::uint8_t>(s->queue_group->size()));
      out.insert(out.end(), s->queue_group->begin(), s->queue_group->end());
    }
  } else if (const auto* u = std::get_if<Unsubscribe>(&msg)) {
    put_request_head(out, M::kUnsubscribeTag, u->nonce, u->channel);
  } else {
    const auto& a = std::get<Ack>(msg);
    out.push_back(M::kAckTag);
    core::append_le<std::uint64_t>(out, a.nonce);
    out.push_back(a.accepted ? 1 : 0);
    // Reason codes start at 1, which leaves 0 to mean that no reason is given.
    out.push_back(a.reason ? static_cast<std::uint8_t>(*a.reason) : 0);
  }
  return out;
}

std::expected<MembershipMsg, MembershipDecodeError> decode(ByteView event) {
  if (event.empty()) return std::unexpected(MembershipDecodeError{MembershipDecodeError::Kind::Empty});
  const std::uint8_t tag = event[0];
  // Tags run from 0 to kAckTag, so this one comparison refuses every unknown tag.
  if (tag > M::kAckTag) return bad_byte(tag);

  if (tag == M::kAckTag) {
    // The minimum size is checked before bytes 9 and 10 are read. Excess size is checked after
    // them, so a long ack with a bad flag is reported as a bad byte.
    if (event.size() < M::kAckSize) return malformed("ack");
    if (event[9] > 1) return bad_byte(event[9]);
    if (event[10] > 4) return bad_byte(event[10]);
    if (event.size() > M::kAckSize) return malformed("trailing bytes after ack");
    Ack ack{core::load_le<std::uint64_t>(event.data() + 1), event[9] == 1, std::nullopt};
    if (event[10] != 0) ack.reason = static_cast<AckReason>(event[10]);
    return ack;
  }

  // Both request kinds share this fixed part, and the check makes reading bytes 1 to 9 valid.
  if (event.size() < M::kRequestHeaderSize) return malformed("subscribe header");
  const std::uint64_t nonce = core::load_le<std::uint64_t>(event.data() + 1);
  const std::size_t name_len = event[9];
  if (name_len == 0) return malformed("empty channel name");
  ByteView rest = event.subspan(M::kRequestHeaderSize);
  // With a name length of 20 and 12 bytes left, the error reports 20 needed and 12 present.
  if (rest.size() < name_len) return truncated(name_len, rest.size());
  const std::string_view name_text = as_text(rest.first(name_len));
  if (!core::is_valid_utf8(name_text)) return malformed("non-utf8 channel name");
  auto name = ChannelName::create(name_text);
  if (!name) {
    return std::unexpected(
        MembershipDecodeError{MembershipDecodeError::Kind::InvalidChannel, {}, 0, 0, 0, name.error()});
  }
  rest = rest.subspan(name_len);

  if (tag == M::kUnsubscribeTag) {
    if (!rest.empty()) return malformed("trailing bytes after unsubscribe");
    return Unsubscribe{std::move(*name), nonce};
  }

  Subscribe sub{std::move(*name), nonce, std::nullopt, std::nullopt};
  // A Subscribe may end right after the name, without the token length that encode writes; it then
  // has neither token nor group.
  if (rest.empty()) return sub;
  if (rest.size() == 1) return malformed("subscribe token length prefix");
  // The low byte comes first: 2C 01 is 44 + 256 = 300.
  const std::size_t token_len = std::size_t{rest[0]} | (std::size_t{rest[1]} << 8);
  rest = rest.subspan(2);
  // Length 0 leaves the token absent, so an empty token sent by encode also arrives as no token.
  if (token_len != 0) {
    if (rest.size() < token_len) return truncated(token_len, rest.size());
    sub.token = Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(token_len));
    rest = rest.subspan(token_len);
  }
  if (rest.empty()) return sub;
  const std::size_t group_len = rest[0];
  rest = rest.subspan(1);
  // A zero group length means no queue group, and it must be the last byte of the event.
  if (group_len == 0) {
    if (!rest.empty()) return malformed("trailing bytes after subscribe queue-group");
    return sub;
  }
  if (rest.size() < group_len) return truncated(group_len, rest.size());
  const std::string_view group = as_text(rest.first(group_len));
  if (!core::is_valid_utf8(group)) return malformed("non-utf8 subscribe queue-group name");
  // The group has to end exactly at the end of the event, as no field follows it.
  if (rest.size() > group_len) return malformed("trailing bytes after subscribe queue-group");
  sub.queue_group = std::string(group);
  return sub;
}

}  // namespace vyx::mesh::channel
