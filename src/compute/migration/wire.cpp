/*
 * Turns migration messages into bytes and back, and cuts snapshots into chunk messages and puts
 * them together again. encode writes the variant's index as the tag byte and the fields after it,
 * and decode switches on that byte, so the two must change together and the order of the variant's
 * alternatives is part of the format. Optional fields sit at the end of a message and are
 * recognised by the bytes left over, not by a flag. chunk_snapshot and join_snapshot are inverses,
 * and rechunk_snapshot runs one after the other. Failures come back as values, and no state is
 * kept between calls.
 */
#include "compute/migration/wire.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/endian.h"
#include "core/utf8.h"

namespace vyx::compute::migration {

namespace {

// Held in 64 bits so that sizes can be compared with it, and multiplied by it, without wrapping at
// 32 bits.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// 1 tag + 8 + 8 + 4 + 4 + 4 = 29 bytes, which is also the offset where the chunk's own bytes
// begin.
constexpr std::size_t kSnapshotReadyHeader = SNAPSHOT_READY_OVERHEAD;
// 1 tag + 8 origin + 2 reason code, so the reason's payload, if it has one, starts at offset 11.
constexpr std::size_t kFailedHeader = 11;

MigrationError fail(std::string text) { return MigrationError::state_failed(std::move(text)); }

// Writes no length: readers rely on the link having a fixed size, as in ReplayComplete, where 1 +
// 8 + 8 + 32 gives the 49 bytes decode asks for.
void put_link(Bytes& out, const CausalLink& l) {
  const auto b = l.to_bytes();
  out.insert(out.end(), b.begin(), b.end());
}

// Why `s` is not UTF-8, in the words the wire's error texts use.
std::string utf8_error(std::string_view s) {
  // A byte offset into the whole text. It moves by whole characters, so on failure it points at
  // the first byte of the bad sequence.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = core::first_utf8_char(s.substr(i));
    if (!c.valid) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // Only the bytes 0xc2 to 0xf4 can start a multi-byte character. If the bad sequence starts
      // with 0xe2 and runs to the end of the text, it is called incomplete; a lone 0x80 in the
      // same place is called invalid, as no further bytes could complete it.
      const bool could_continue = lead >= 0xc2 && lead <= 0xf4;
      if (i + c.length == s.size() && could_continue) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.length, i);
    }
    i += c.length;
  }
  // Reached when the text is valid or empty. read_u16_string calls this only after its own check
  // has failed.
  return {};
}

// Neither reader checks bounds: the caller must already know that 8 bytes (4 for u32_at) lie at
// `at`.
std::uint64_t u64_at(ByteView b, std::size_t at) { return core::load_le<std::uint64_t>(b.data() + at); }
std::uint32_t u32_at(ByteView b, std::size_t at) { return core::load_le<std::uint32_t>(b.data() + at); }

}  // namespace

// Compiles only while each alternative has a daemon_origin member, which a new message type must
// therefore have too.
std::uint64_t daemon_origin_of(const MigrationMessage& m) noexcept {
  return std::visit([](const auto& v) { return v.daemon_origin; }, m);
}

// An alternative without a lambda here is a compile error. Doubled braces are how fmt prints one
// brace. The to_target, orchestrator and settle fields are not printed, so messages that differ
// only in those look alike.
std::string debug_string(const MigrationMessage& m) {
  return std::visit(
      Overload{
          [](const msg::TakeSnapshot& v) {
            return fmt::format("TakeSnapshot {{ daemon_origin: {}, target_node: {} }}", v.daemon_origin, v.target_node);
          },
          [](const msg::SnapshotReady& v) {
            return fmt::format(
                "SnapshotReady {{ daemon_origin: {}, seq_through: {}, chunk_index: {}, total_chunks: {}, snapshot_bytes: "
                "[{} bytes] }}",
                v.daemon_origin, v.seq_through, v.chunk_index, v.total_chunks, v.snapshot_bytes.size());
          },
          [](const msg::RestoreComplete& v) {
            if (v.wanted) {
              // The first number counts ranges, not chunks: "2 of 500" means two ranges, of
              // whatever length, in a snapshot of 500 chunks, and "0 of 500" is the question
              // itself.
              return fmt::format("RestoreComplete {{ daemon_origin: {}, restored_seq: {}, wanted: {} of {} }}",
                                 v.daemon_origin, v.restored_seq, v.wanted->ranges.size(), v.wanted->total_chunks);
            }
            return fmt::format("RestoreComplete {{ daemon_origin: {}, restored_seq: {} }}", v.daemon_origin, v.restored_seq);
          },
          [](const msg::ReplayComplete& v) {
            return fmt::format("ReplayComplete {{ daemon_origin: {}, replayed_seq: {}, .. }}", v.daemon_origin, v.replayed_seq);
          },
          [](const msg::CutoverNotify& v) {
            if (!v.answer) {
              return fmt::format("CutoverNotify {{ daemon_origin: {}, target_node: {} }}", v.daemon_origin, v.target_node);
            }
            // A missing `asked` prints as 0, the same as one that holds 0.
            return fmt::format("CutoverNotify {{ daemon_origin: {}, target_node: {}, answer: {}, asked: {} }}",
                               v.daemon_origin, v.target_node, *v.answer, v.asked.value_or(0));
          },
          [](const msg::CleanupComplete& v) { return fmt::format("CleanupComplete {{ daemon_origin: {} }}", v.daemon_origin); },
          [](const msg::MigrationFailed& v) {
            return fmt::format("MigrationFailed {{ daemon_origin: {}, reason: {} }}", v.daemon_origin, message(v.reason));
          },
          [](const msg::BufferedEvents& v) {
            return fmt::format("BufferedEvents {{ daemon_origin: {}, events: [{} events] }}", v.daemon_origin, v.events.size());
          },
          [](const msg::ActivateTarget& v) { return fmt::format("ActivateTarget {{ daemon_origin: {} }}", v.daemon_origin); },
          [](const msg::ActivateAck& v) {
            return fmt::format("ActivateAck {{ daemon_origin: {}, replayed_seq: {} }}", v.daemon_origin, v.replayed_seq);
          },
      },
      m);
}

namespace wire {

// The checks here cover what the length fields can hold and the number of wanted ranges. decode is
// stricter, for example on chunk length and total_chunks, so a message can be encoded here and
// still be refused by the receiver.
std::expected<Bytes, MigrationError> encode(const MigrationMessage& m) {
  Bytes out;
  out.reserve(128);
  out.push_back(static_cast<std::uint8_t>(m.index()));
  using core::append_le;
  // The lambdas return nothing, so a failing one sets this and leaves early. The half-written
  // `out` is then dropped in favour of the error.
  std::optional<MigrationError> error;
  std::visit(Overload{
                 [&](const msg::TakeSnapshot& v) {
                   append_le(out, v.daemon_origin);
                   append_le(out, v.target_node);
                   // Written only when true: 18 bytes with it, 17 without, and decode reads the
                   // shorter form as false.
                   if (v.to_target) out.push_back(1);
                 },
                 [&](const msg::SnapshotReady& v) {
                   // Tested before the cast below, which would otherwise cut a length of
                   // 4294967296 down to 0.
                   if (v.snapshot_bytes.size() > kU32Max) {
                     error = fail(fmt::format("snapshot_bytes length {} exceeds u32::MAX", v.snapshot_bytes.size()));
                     return;
                   }
                   append_le(out, v.daemon_origin);
                   append_le(out, v.seq_through);
                   append_le(out, v.chunk_index);
                   append_le(out, v.total_chunks);
                   append_le(out, static_cast<std::uint32_t>(v.snapshot_bytes.size()));
                   out.insert(out.end(), v.snapshot_bytes.data(), v.snapshot_bytes.data() + v.snapshot_bytes.size());
                   // Comes after the payload, so the reader has to use the length field to find
                   // it.
                   if (v.orchestrator) append_le(out, *v.orchestrator);
                 },
                 [&](const msg::RestoreComplete& v) {
                   append_le(out, v.daemon_origin);
                   append_le(out, v.restored_seq);
                   // Stopping at 17 bytes is what marks a plain report of a restore.
                   if (!v.wanted) return;
                   if (v.wanted->ranges.size() > kMaxWantedRanges) {
                     error = fail(fmt::format("wanted ranges {} exceed {}", v.wanted->ranges.size(), kMaxWantedRanges));
                     return;
                   }
                   append_le(out, v.wanted->total_chunks);
                   append_le(out, static_cast<std::uint16_t>(v.wanted->ranges.size()));
                   for (const auto& r : v.wanted->ranges) {
                     append_le(out, r.first);
                     append_le(out, r.count);
                   }
                   // The place goes before the count, the reverse of their order in the struct.
                   // With `parts` 0 neither byte is written, and decode leaves both at 0.
                   if (v.wanted->parts) {
                     out.push_back(v.wanted->part);
                     out.push_back(v.wanted->parts);
                   }
                 },
                 [&](const msg::ReplayComplete& v) {
                   append_le(out, v.daemon_origin);
                   append_le(out, v.replayed_seq);
                   put_link(out, v.target_head);
                 },
                 [&](const msg::CutoverNotify& v) {
                   append_le(out, v.daemon_origin);
                   append_le(out, v.target_node);
                   if (v.answer) append_le(out, *v.answer);
                   // `asked` without `answer` must not be written: the message would be 25 bytes
                   // long and decode would take the value for an answer.
                   if (v.answer && v.asked) append_le(out, *v.asked);
                 },
                 [&](const msg::CleanupComplete& v) { append_le(out, v.daemon_origin); },
                 [&](const msg::MigrationFailed& v) {
                   append_le(out, v.daemon_origin);
                   // The enum's numeric values go on the wire, and decode casts them back, so
                   // renumbering them changes the format.
                   append_le(out, static_cast<std::uint16_t>(v.reason.code));
                   using C = MigrationFailureReason::Code;
                   // Which codes carry a payload, and in what shape, must agree with decode's
                   // switch. The settle byte follows directly, so a mismatch would make the reader
                   // look for it in the wrong place.
                   if (v.reason.code == C::StateFailed || v.reason.code == C::IdentityTransportFailed) {
                     if (v.reason.text.size() > 0xffff) {
                       error = fail(fmt::format("failure reason message length {} exceeds u16::MAX", v.reason.text.size()));
                       return;
                     }
                     append_le(out, static_cast<std::uint16_t>(v.reason.text.size()));
                     out.insert(out.end(), v.reason.text.begin(), v.reason.text.end());
                   } else if (v.reason.code == C::NotReadyTimeout) {
                     out.push_back(v.reason.attempts);
                   }
                   // None is expressed by leaving the byte out.
                   if (v.settle != msg::Settle::None) out.push_back(static_cast<std::uint8_t>(v.settle));
                 },
                 [&](const msg::BufferedEvents& v) {
                   if (v.events.size() > kU32Max) {
                     error = fail(fmt::format("events length {} exceeds u32::MAX", v.events.size()));
                     return;
                   }
                   append_le(out, v.daemon_origin);
                   append_le(out, static_cast<std::uint32_t>(v.events.size()));
                   for (const auto& e : v.events) {
                     if (e.payload.size() > kU32Max) {
                       error = fail(fmt::format("event payload length {} exceeds u32::MAX", e.payload.size()));
                       return;
                     }
                     // Each event takes 32 + 4 + payload + 8 bytes. The smallest, with an empty
                     // payload, is the 44 that decode uses to bound the count.
                     put_link(out, e.link);
                     append_le(out, static_cast<std::uint32_t>(e.payload.size()));
                     out.insert(out.end(), e.payload.data(), e.payload.data() + e.payload.size());
                     append_le(out, e.received_at);
                   }
                 },
                 [&](const msg::ActivateTarget& v) { append_le(out, v.daemon_origin); },
                 [&](const msg::ActivateAck& v) {
                   append_le(out, v.daemon_origin);
                   append_le(out, v.replayed_seq);
                 },
             },
             m);
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// Reads the tag, checks the minimum length for that message, then reads at fixed offsets. Extra
// bytes after the known fields are not an error.
std::expected<MigrationMessage, MigrationError> decode(ByteView b) {
  if (b.empty()) return std::unexpected(fail("empty message"));
  const std::uint8_t tag = b[0];
  const std::size_t n = b.size();
  // Once this returns nothing, the fixed offsets below `size` can be read without further checks.
  auto need = [&](std::size_t size, std::string_view name) -> std::optional<MigrationError> {
    if (n < size) return fail(fmt::format("truncated {}", name));
    return std::nullopt;
  };
  switch (tag) {
    case 0:
      if (auto e = need(17, "TakeSnapshot")) return std::unexpected(*e);
      // The length test must come first, since a 17-byte message has no b[17]. Any value other
      // than 1 reads as false.
      return msg::TakeSnapshot{u64_at(b, 1), u64_at(b, 9), n >= 18 && b[17] == 1};
    case 1: {
      if (auto e = need(kSnapshotReadyHeader, "SnapshotReady")) return std::unexpected(*e);
      const std::uint32_t index = u32_at(b, 17);
      const std::uint32_t total = u32_at(b, 21);
      const std::uint32_t len = u32_at(b, 25);
      if (total == 0) return std::unexpected(fail("SnapshotReady: total_chunks must be >= 1"));
      if (total > MAX_TOTAL_CHUNKS) {
        return std::unexpected(
            fail(fmt::format("SnapshotReady: total_chunks {} exceeds MAX_TOTAL_CHUNKS ({})", total, MAX_TOTAL_CHUNKS)));
      }
      // Indices start at 0, so a total of 3 allows 0, 1 and 2.
      if (index >= total) {
        return std::unexpected(fail(fmt::format("SnapshotReady: chunk_index {} out of range for total_chunks {}", index, total)));
      }
      if (len > MAX_SNAPSHOT_CHUNK_SIZE) {
        return std::unexpected(fail(
            fmt::format("SnapshotReady: chunk len {} exceeds MAX_SNAPSHOT_CHUNK_SIZE ({})", len, MAX_SNAPSHOT_CHUNK_SIZE)));
      }
      // Cannot wrap, because `need` has already shown that n is at least 29.
      if (n - kSnapshotReadyHeader < len) return std::unexpected(fail("truncated snapshot payload"));
      const std::size_t after = kSnapshotReadyHeader + len;
      // With a 5-byte chunk `after` is 34, so a 42-byte message holds an orchestrator at 34 to 41.
      // With fewer than 8 bytes left there is none, and the rest is ignored.
      return msg::SnapshotReady{u64_at(b, 1), u64_at(b, 9), index, total,
                                SharedBytes::copy_of(b.subspan(kSnapshotReadyHeader, len)),
                                n - after >= 8 ? std::optional(u64_at(b, after)) : std::nullopt};
    }
    case 2: {
      if (auto e = need(17, "RestoreComplete")) return std::unexpected(*e);
      msg::RestoreComplete m{u64_at(b, 1), u64_at(b, 9)};
      // The chunk question or answer; a tail too short for what it declares is not one.
      if (n >= 23) {
        const std::size_t count = core::load_le<std::uint16_t>(b.data() + 21);
        // The count is limited before the bytes are compared. A tail that fails either test does
        // not fail the message, which is returned without `wanted`.
        if (count <= kMaxWantedRanges && n - 23 >= 8 * count) {
          msg::ChunksWanted w{u32_at(b, 17), {}};
          w.ranges.reserve(count);
          for (std::size_t i = 0; i < count; ++i) w.ranges.push_back({u32_at(b, 23 + 8 * i), u32_at(b, 27 + 8 * i)});
          // With two ranges the pair sits at offsets 39 and 40. It is taken only if there are
          // ranges, since a question has no parts, and only if the place is below the count;
          // otherwise both stay 0.
          if (const std::size_t at = 23 + 8 * count; count > 0 && n >= at + 2 && b[at] < b[at + 1]) {
            w.part = b[at];
            w.parts = b[at + 1];
          }
          m.wanted = std::move(w);
        }
      }
      return m;
    }
    case 3:
      if (auto e = need(49, "ReplayComplete")) return std::unexpected(*e);
      return msg::ReplayComplete{u64_at(b, 1), u64_at(b, 9), CausalLink::from_bytes(b.data() + 17)};
    case 4:
      if (auto e = need(17, "CutoverNotify")) return std::unexpected(*e);
      // A length of 25 to 32 gives only `answer`, and 33 or more gives `asked` too.
      return msg::CutoverNotify{u64_at(b, 1), u64_at(b, 9), n >= 25 ? std::optional(u64_at(b, 17)) : std::nullopt,
                                n >= 33 ? std::optional(u64_at(b, 25)) : std::nullopt};
    case 5:
      if (auto e = need(9, "CleanupComplete")) return std::unexpected(*e);
      return msg::CleanupComplete{u64_at(b, 1)};
    case 6: {
      if (n < kFailedHeader) return std::unexpected(fail("truncated MigrationFailed header"));
      const std::uint16_t code = core::load_le<std::uint16_t>(b.data() + 9);
      using C = MigrationFailureReason::Code;
      MigrationFailureReason reason;
      // Each branch must leave this just past the reason's payload, because the settle byte is
      // looked for there.
      std::size_t at = kFailedHeader;
      switch (code) {
        case 0: case 1: case 2: case 4:
          reason = MigrationFailureReason::of(static_cast<C>(code));
          break;
        case 3:
        case 5: {
          // Moves `at` past the prefix and the text: with a 5-byte message, from 11 to 18.
          auto text = read_u16_string(b, at, code == 3 ? "StateFailed message" : "IdentityTransportFailed message");
          if (!text) return std::unexpected(text.error());
          reason = {static_cast<C>(code), std::move(*text), 0};
          break;
        }
        case 6:
          if (n < kFailedHeader + 1) return std::unexpected(fail("truncated NotReadyTimeout attempts field"));
          reason = MigrationFailureReason::not_ready_timeout(b[kFailedHeader]);
          at = kFailedHeader + 1;
          break;
        // The length of an unknown reason's payload cannot be known, so nothing after it could be
        // located either.
        default:
          return std::unexpected(fail(fmt::format("unknown MigrationFailureReason code {}", code)));
      }
      msg::Settle settle = msg::Settle::None;
      // An absent byte, or one other than 1 or 2, leaves None and is not an error.
      if (n > at && (b[at] == 1 || b[at] == 2)) settle = static_cast<msg::Settle>(b[at]);
      return msg::MigrationFailed{u64_at(b, 1), std::move(reason), settle};
    }
    case 7: {
      if (n < kBufferedEventsHeader) return std::unexpected(fail("truncated BufferedEvents"));
      const std::uint32_t count = u32_at(b, 9);
      const std::size_t remaining = n - kBufferedEventsHeader;
      // Limits the count by the bytes that really arrived, before anything is reserved for it: 100
      // remaining bytes hold at most 100 / 44 = 2 events, so a count of 3 is refused at once.
      const std::size_t max_possible = remaining / kMinBufferedEvent;
      if (count > kMaxBufferedEvents || count > max_possible) {
        return std::unexpected(fail(fmt::format(
            "BufferedEvents: count {} exceeds bound (remaining={}, min_event_size={}, max_possible={}, hard_cap={})", count,
            remaining, kMinBufferedEvent, max_possible, kMaxBufferedEvents)));
      }
      msg::BufferedEvents out{u64_at(b, 1), {}};
      out.events.reserve(count);
      std::size_t at = kBufferedEventsHeader;
      for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never passes n, since it advances only over bytes already checked, so this
        // subtraction cannot wrap. The count check does not replace it: one large payload can use
        // up the room of later events.
        if (n - at < CausalLink::kSize + 4) return std::unexpected(fail("truncated buffered event"));
        const CausalLink link = CausalLink::from_bytes(b.data() + at);
        const std::uint32_t len = u32_at(b, at + CausalLink::kSize);
        at += CausalLink::kSize + 4;
        if (len > MAX_SNAPSHOT_CHUNK_SIZE) {
          return std::unexpected(
              fail(fmt::format("buffered event payload {} exceeds per-event cap {}", len, MAX_SNAPSHOT_CHUNK_SIZE)));
        }
        // The 8 extra bytes are received_at, so the read after the payload is covered as well.
        if (n - at < static_cast<std::size_t>(len) + 8) return std::unexpected(fail("truncated event payload"));
        auto payload = SharedBytes::copy_of(b.subspan(at, len));
        at += len;
        out.events.push_back({std::move(payload), link, u64_at(b, at)});
        at += 8;
      }
      return out;
    }
    case 8:
      if (auto e = need(9, "ActivateTarget")) return std::unexpected(*e);
      return msg::ActivateTarget{u64_at(b, 1)};
    case 9:
      if (auto e = need(17, "ActivateAck")) return std::unexpected(*e);
      return msg::ActivateAck{u64_at(b, 1), u64_at(b, 9)};
    default:
      return std::unexpected(fail(fmt::format("unknown message type: {}", tag)));
  }
}

}  // namespace wire

// `at` must not be beyond the end of `bytes`, or the subtraction wraps. On an error it may already
// have moved past the prefix or the text, so a caller should not go on reading from it.
std::expected<std::string, MigrationError> read_u16_string(ByteView b, std::size_t& at, std::string_view field) {
  if (b.size() - at < 2) return std::unexpected(fail(fmt::format("truncated {} length prefix", field)));
  const std::uint16_t len = core::load_le<std::uint16_t>(b.data() + at);
  at += 2;
  if (b.size() - at < len) return std::unexpected(fail(fmt::format("truncated {} body", field)));
  std::string text(as_text(b.subspan(at, len)));
  at += len;
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(fail(fmt::format("{} is not valid UTF-8: {}", field, utf8_error(text))));
  }
  return text;
}

// Gives at least one chunk: an empty snapshot becomes chunk 0 of 1 with no bytes, which keeps
// total_chunks at the minimum of 1 that decode demands.
std::expected<std::vector<MigrationMessage>, MigrationError> chunk_snapshot(std::uint64_t daemon_origin,
                                                                            ByteView snapshot,
                                                                            std::uint64_t seq_through,
                                                                            std::size_t chunk_size) {
  // A size of 0 becomes 1, which also keeps the division below from dividing by zero.
  const std::size_t size = std::clamp<std::size_t>(chunk_size, 1, MAX_SNAPSHOT_CHUNK_SIZE);
  const std::size_t n = snapshot.size();
  std::vector<MigrationMessage> out;
  if (n <= size) {
    out.emplace_back(msg::SnapshotReady{daemon_origin, seq_through, 0, 1, SharedBytes::copy_of(snapshot)});
    return out;
  }
  // Rounds up: 15000 bytes at 7000 each give (15000 + 6999) / 7000 = 3 chunks.
  const std::uint64_t count = (n + size - 1) / size;
  // Tests only that the index fits its 32-bit field. MAX_TOTAL_CHUNKS is not applied here;
  // rechunk_snapshot compares the result with it.
  if (count > kU32Max) return std::unexpected(MigrationError::snapshot_too_large(n, size * kU32Max));
  // One shared block for all chunks; each message holds a window onto it.
  const SharedBytes whole = SharedBytes::copy_of(snapshot);
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t from = i * size;
    // Only the last chunk can be shorter: of 15000 bytes, chunk 2 starts at 14000 and takes the
    // remaining 1000.
    const std::size_t len = std::min(size, n - from);
    out.emplace_back(msg::SnapshotReady{daemon_origin, seq_through, static_cast<std::uint32_t>(i),
                                        static_cast<std::uint32_t>(count), whole.slice(from, len)});
  }
  return out;
}

// A lone empty chunk joins to an empty value, which is different from no value. The input is not
// reordered; sorting is done on pointers into it.
std::optional<Bytes> join_snapshot(const std::vector<MigrationMessage>& chunks) {
  std::vector<const msg::SnapshotReady*> order;
  order.reserve(chunks.size());
  for (const auto& m : chunks) {
    const auto* c = std::get_if<msg::SnapshotReady>(&m);
    if (!c) return std::nullopt;
    order.push_back(c);
  }
  if (order.empty()) return std::nullopt;
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->chunk_index < b->chunk_index; });
  const msg::SnapshotReady& head = *order.front();
  // Catches a missing or surplus chunk. A duplicate that makes up the number passes here and is
  // caught by the index test in the loop: indices 0, 1, 1 of 3 fail at i = 2.
  if (head.total_chunks != order.size()) return std::nullopt;
  Bytes joined;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto* c = order[i];
    // After sorting, chunk i must sit at position i. The other fields keep chunks of different
    // daemons, sequence points or cuts from being mixed into one snapshot.
    if (c->chunk_index != i || c->daemon_origin != head.daemon_origin || c->seq_through != head.seq_through ||
        c->total_chunks != head.total_chunks) {
      return std::nullopt;
    }
    joined.insert(joined.end(), c->snapshot_bytes.data(), c->snapshot_bytes.data() + c->snapshot_bytes.size());
  }
  return joined;
}

// Returns the chunks as they came whenever it cannot or need not cut them, so the caller gets no
// sign of failure and must check sizes itself if it depends on them.
std::vector<MigrationMessage> rechunk_snapshot(std::vector<MigrationMessage> chunks, std::size_t chunk_size) {
  std::size_t largest = 0;
  for (const auto& m : chunks) {
    const auto* c = std::get_if<msg::SnapshotReady>(&m);
    if (!c) return chunks;
    largest = std::max(largest, c->snapshot_bytes.size());
  }
  // Only chunks that are too large cause a new cut; small ones are never merged. A size of 0 means
  // no change here, whereas chunk_snapshot would treat it as 1.
  if (chunks.empty() || chunk_size == 0 || largest <= chunk_size) return chunks;
  const auto joined = join_snapshot(chunks);
  if (!joined) return chunks;
  // The first in the vector, which need not be chunk 0. join_snapshot has shown that all share
  // origin and sequence, but it does not compare orchestrators. The reference points into
  // `chunks`, which must stay intact until the orchestrator has been copied.
  const auto& head = std::get<msg::SnapshotReady>(chunks.front());
  auto cut = chunk_snapshot(head.daemon_origin, *joined, head.seq_through, chunk_size);
  // decode refuses totals above this limit, so the old chunks are kept: 1,000,000 bytes cut to 1
  // byte each would need 1,000,000 chunks, more than 700,000.
  if (!cut || cut->size() > MAX_TOTAL_CHUNKS) return chunks;
  // Chunks a source sends to the target itself name the orchestrator the target answers.
  if (head.orchestrator) {
    // chunk_snapshot leaves this field empty, so it has to be set again on each new chunk.
    for (auto& m : *cut) std::get<msg::SnapshotReady>(m).orchestrator = head.orchestrator;
  }
  return std::move(*cut);
}

}  // namespace vyx::compute::migration
