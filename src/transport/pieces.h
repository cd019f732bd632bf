// Events larger than one datagram. Such an event travels as numbered pieces, each the one event
// of a packet of its own whose flags carry kFlagPiece, on the stream the whole event would have
// taken; the packets are sealed, counted, credited and (on a reliable stream) resent like any
// other. The receiver gathers the pieces of each message per session and hands the event on
// whole, once, when its last byte has arrived; a message that stays incomplete is dropped after
// a time-out. Only peers that announce kPiecesTag are sent pieces: toward any other peer an
// event past one packet is refused before anything leaves.
//
// The one event of a piece packet:
//   u32 message_id | u32 total_len | u32 offset | data[...]
// `message_id` numbers the sender's messages on the session, `total_len` is the whole event's
// length (more than fits one packet of the session, at most MAX_MESSAGE_SIZE) and `offset` where the data
// lies in it. The pieces a message is cut into never overlap; their data covers the event
// exactly. A held piece resent cut smaller (refit.h) may overlap a copy of it that arrived: the
// receiver takes each byte once, and an overlap whose bytes differ spoils the message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/endian.h"
#include "core/rt/notify.h"
#include "transport/header.h"
#include "transport/mono_clock.h"
#include "transport/path_mtu.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// The packet flag of a piece packet (bit 0x02 of the header's flags byte).
inline constexpr std::uint8_t kFlagPiece = 0x02;
// The capability tag of a node that takes pieces.
inline constexpr std::string_view kPiecesTag = "vyx.transport.pieces@1";

// The handshake payload bytes by which a node shows that it takes pieces: the whole payload of
// a direct first message, after the initiator's id in a routed one. A responder answers with the
// mark only an initiator that showed it.
inline constexpr std::array<std::uint8_t, 4> kPiecesMark = {'V', 'Y', 'P', '1'};
// Whether `payload` carries the mark at `at`.
inline bool shows_pieces_mark(ByteView payload, std::size_t at = 0) noexcept {
  if (payload.size() < at + kPiecesMark.size()) return false;
  for (std::size_t i = 0; i < kPiecesMark.size(); ++i) {
    if (payload[at + i] != kPiecesMark[i]) return false;
  }
  return true;
}

namespace piece_offset {
inline constexpr std::size_t kMessageId = 0;
inline constexpr std::size_t kTotalLen = 4;
inline constexpr std::size_t kOffset = 8;
inline constexpr std::size_t kData = 12;
}  // namespace piece_offset
inline constexpr std::size_t PIECE_HEADER_SIZE = piece_offset::kData;

// The header of a piece: its message, the message's whole length, and where its data lies.
struct PieceHeader {
  std::uint32_t message_id = 0;
  std::uint32_t total_len = 0;
  std::uint32_t offset = 0;
};
// The header at the front of `piece`, which holds at least PIECE_HEADER_SIZE bytes.
inline PieceHeader read_piece_header(const std::uint8_t* piece) noexcept {
  return {core::load_le<std::uint32_t>(piece + piece_offset::kMessageId),
          core::load_le<std::uint32_t>(piece + piece_offset::kTotalLen),
          core::load_le<std::uint32_t>(piece + piece_offset::kOffset)};
}

// The most data of one piece in a full-size packet.
inline constexpr std::size_t MAX_PIECE_DATA = MAX_EVENT_SIZE - PIECE_HEADER_SIZE;  // 8092
// The largest event carried in pieces: room for the largest call frame with a 4 MiB body.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 8 * 1024 * 1024;

// The largest event one packet carries on the narrowest path a session is fitted to: a
// datagram of MIN_PATH_DATAGRAM bytes behind a routing header. A smaller event never travels in
// pieces.
inline constexpr std::size_t MIN_MAX_EVENT_SIZE =
    MIN_PATH_DATAGRAM - ROUTE_PREFIX_SIZE - HEADER_SIZE - TAG_SIZE - 4;  // 1126

// Whether an event of this size must travel in pieces, in packets that carry events of at most
// `max_event` bytes (a session's max_event()).
constexpr bool needs_pieces(std::size_t event_size, std::size_t max_event = MAX_EVENT_SIZE) noexcept {
  return event_size > max_event;
}

// The pieces of `event` (larger than one packet, at most MAX_MESSAGE_SIZE), each an event of at
// most PIECE_HEADER_SIZE + `piece_data` bytes, in offset order.
std::vector<SharedBytes> cut_into_pieces(ByteView event, std::uint32_t message_id,
                                         std::size_t piece_data = MAX_PIECE_DATA);

// What a piece of a message on a reliable stream asks of its sender's PieceSendBudget: the
// first piece of a message takes the room the receiver may charge for the whole message
// (PieceAssembly::charge_for, at the narrowest cut) before it leaves, and the packet of the
// last piece hands that room to its stream, which gives it back once the peer acknowledged it.
struct PieceRoom {
  std::size_t take = 0;  // none for a piece that does not start its message
  bool ends_message = false;
};
// The PieceRoom of `piece`, one piece packet's event (at least PIECE_HEADER_SIZE bytes).
PieceRoom piece_room(ByteView piece) noexcept;

// The bytes every session's assembly of one node holds together, and what the node's stats
// report of them. Shared by the sessions of a node.
// The messages of fire-and-forget streams hold at most half of it between them: their senders
// cannot know what became of them, and those that lost a piece hold their room until they time
// out. Holding it all, they would leave no room for the reliable messages of any peer for that
// long, whose senders count only their own session's bound.
// A reliable message refused for want of the node's room waits its turn: the first of them to
// be refused has its room kept for it as others' come back, and a new message of another is
// taken in only past it. Without the turn, whichever first piece came just after room came back
// took it: a sender whose resends had backed off lost to senders of fresh messages for as long
// as those kept coming (past 30 s through a lossy relay, twelve senders each on 24 streams at
// once). The turn lasts only while its sender asks (resends the piece): one that stops, or
// whose session goes, or whose own session's room is what it lacks, leaves it to the next.
struct PieceBudget {
  std::size_t max_bytes = 256u * 1024 * 1024;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> held_unreliable{0};  // of `held`, by the messages of fire-and-forget streams
  std::size_t max_unreliable_bytes() const noexcept { return max_bytes / 2; }
  // A reliable message waiting for the node's room: whose (a session's assembly), which, and
  // how much.
  struct Waiting {
    const void* session = nullptr;
    std::uint64_t stream_id = 0;
    std::uint32_t message_id = 0;
    std::size_t bytes = 0;
    MonoInstant seen{};  // when its sender last asked (a first piece refused)
  };
  // A waiting message not asked for this long is forgotten: its sender gave it up, or went. A
  // sender that still wants it resends at least once per its longest time-out (2 s).
  static constexpr std::chrono::seconds kWaitingForgotten{3};
  static constexpr std::size_t kMostWaiting = 1024;
  std::mutex waiting_mu;
  std::vector<Waiting> waiting;  // in the order they were first refused
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> timed_out{0};  // messages dropped incomplete after the time-out
  std::atomic<std::uint64_t> refused{0};    // malformed, oversize, or over a memory bound
};

// Where the packet of a piece stands in its message, for a receiver that hands a stream's
// packets on in sequence order: a message's event belongs at the place of its head piece
// (offset 0), which is always the lowest sequence of its pieces (pieces are numbered in offset
// order, and a held piece cut smaller keeps its own number for its first part).
struct PiecePlace {
  // The packet brought the head of a message still incomplete: it stands for the whole
  // message, and what comes after it on the stream waits until the message completes.
  bool head_waits = false;
  // The packet completed a message whose head came in the earlier packet of this sequence:
  // the event belongs there, and this packet carries nothing of its own.
  std::optional<std::uint64_t> head_sequence;
  // The packet brought a further piece of a message still incomplete, whose head came in the
  // packet of this sequence (none while the head has not come).
  std::optional<std::uint64_t> piece_of;
  // Of a head that waits: the start of its message's event, as far as the head brought it, by
  // which the receiver can tell whether the message is wanted still (set by the packet intake).
  SharedBytes head_start;
};

// The messages of one session being gathered. Thread-safe.
// The messages of reliable streams and those of fire-and-forget ones are held within bounds of
// their own: a sender counts what it has in flight on reliable streams (PieceSendBudget) and
// sends no first piece past the bound, but cannot know what became of fire-and-forget pieces,
// and the messages they leave incomplete would otherwise take the room of reliable ones until
// they time out.
class PieceAssembly {
 public:
  struct Limits {
    // For the messages of reliable streams: what a sender's PieceSendBudget counts.
    std::size_t max_session_bytes = 32u * 1024 * 1024;
    // For the messages of fire-and-forget streams.
    std::size_t max_unreliable_session_bytes = 32u * 1024 * 1024;
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  };
  enum class Outcome : std::uint8_t {
    kIncomplete,  // kept; more pieces to come
    kComplete,    // `framed` holds the whole event
    kDuplicate,   // every byte of it held already, or a piece of a message already delivered
    kRefused,     // malformed, over a limit, or other bytes where held ones lie: the message is dropped
    // The first piece of a new message while the bounds have no room for it: nothing is kept.
    // A reliable stream does not take its packet in, so that the sender sends it again once the
    // messages held have completed or expired (taken in, the piece would be acknowledged and the
    // message lost).
    kNoRoom,
  };
  struct Result {
    Outcome outcome = Outcome::kIncomplete;
    // For kComplete: the event behind its u32 little-endian length, as a packet's plaintext
    // of one event frames it.
    SharedBytes framed;
    PiecePlace place;
  };

  // What each piece a message holds counts against the bounds besides its data (its entry in
  // the message's map of pieces). A new message is charged from its first piece for the entries
  // of as many pieces as it takes cut like that one (cut no smaller than the narrowest path's),
  // so that the messages taken in never lack room for their own entries.
  static constexpr std::size_t kPieceBookkeeping = 64;
  // What a new message of `total` bytes is charged at its first piece, of `piece_data` bytes:
  // its buffer and the entries of its pieces cut as that one is (at the narrowest path's size
  // when smaller). With `piece_data` 0, the most it may be charged, whichever piece comes first.
  static std::size_t charge_for(std::size_t total, std::size_t piece_data = 0) noexcept;

  explicit PieceAssembly(std::shared_ptr<PieceBudget> budget);
  PieceAssembly(std::shared_ptr<PieceBudget> budget, Limits limits);
  ~PieceAssembly();
  PieceAssembly(const PieceAssembly&) = delete;
  PieceAssembly& operator=(const PieceAssembly&) = delete;

  // Takes the event of one piece packet received on `stream_id` with sequence `sequence`, a
  // reliable packet or (`reliable` false) a fire-and-forget one. A message is held within the
  // bound of the packet that brought its first piece to arrive.
  Result add(std::uint64_t stream_id, ByteView piece, MonoInstant now, std::uint64_t sequence = 0,
             bool reliable = true);
  // Drops the messages whose last piece came longer than the time-out ago; returns how many.
  std::size_t expire(MonoInstant now);
  std::size_t bytes_held() const;
  std::size_t messages_held() const;

 private:
  struct Partial {
    // What the message counts against the bounds: its buffer and an entry per piece held.
    std::size_t held_bytes() const noexcept;
    std::uint64_t stream_id = 0;
    bool reliable = true;  // the bound it is held within
    SharedBytes::Block buffer;  // 4 + total_len bytes: the length, then the event
    std::uint32_t total_len = 0;
    std::uint32_t received = 0;
    std::size_t entries_charged = 0;                 // bytes charged for entries, from the first piece
    std::map<std::uint32_t, std::uint32_t> pieces;  // offset -> length
    MonoInstant last{};
    std::optional<std::uint64_t> head_sequence;  // of the packet that brought offset 0
  };
  using Key = std::pair<std::uint64_t, std::uint32_t>;  // stream id, message id

  enum class Fill : std::uint8_t {
    kFilled,   // the piece brought bytes the message lacked
    kRepeat,   // every byte of it is held already
    kRefused,  // it differs from the bytes held where it overlaps them, or passes a bound
  };
  // Copies the piece's `data`, from `offset` on, into the gaps of `p` that it covers. A sender
  // resending a piece cut smaller for a path that shrank cannot know whether its first copy
  // arrived (the acknowledgement may be on its way): the parts then overlap it, or it overlaps
  // the parts when it arrives after them, with the same bytes.
  Fill fill_locked(Partial& p, std::uint32_t offset, ByteView data);
  // Counts `bytes` against the session's bound for reliable (or fire-and-forget) messages and
  // the node's bound; false, counting nothing, when either would be passed.
  bool charge_locked(std::size_t bytes, bool reliable);
  // charge_locked for a new message `key`, in its turn among those waiting for the node's room
  // (PieceBudget): past the room of the first of them unless it is that one. A reliable one the
  // node has no room for takes its place among them (or keeps it); one its session has no room
  // for leaves it.
  bool admit_locked(const Key& key, std::size_t bytes, bool reliable, MonoInstant now);
  void drop_locked(std::map<Key, Partial>::iterator it);
  void remember_done_locked(const Key& key);
  bool is_done_locked(const Key& key) const;
  std::size_t expire_locked(MonoInstant now);

  std::shared_ptr<PieceBudget> budget_;
  Limits limits_;
  mutable std::mutex mu_;
  std::map<Key, Partial> partial_;
  std::size_t held_ = 0;             // by the messages of reliable streams
  std::size_t held_unreliable_ = 0;  // by those of fire-and-forget streams
  // When a new message next looks for stalled ones to let go.
  MonoInstant next_expiry_{};
  // The messages delivered lately, so that a resent piece of one is not taken as a new message.
  std::vector<Key> done_;
  std::size_t done_next_ = 0;
};

// The sending side of the receiver's bound: the messages this node sent one session's peer in
// pieces on reliable streams that the peer may still hold unfinished, within what its assembly
// holds for a session. A message takes its room (the most the receiver charges for it) before
// its first piece leaves, and its Hold goes once the peer acknowledged every piece of it (or
// its stream gave them up): the first piece of a message the receiver has no room for is left
// unacknowledged, and a packet held past its resends would be given up. Thread-safe.
class PieceSendBudget : public std::enable_shared_from_this<PieceSendBudget> {
 public:
  // Room taken for one message; given back when dropped.
  class Hold {
   public:
    Hold() = default;
    Hold(std::shared_ptr<PieceSendBudget> budget, std::size_t bytes) noexcept
        : budget_(std::move(budget)), bytes_(bytes) {}
    Hold(Hold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Hold() { release(); }
    std::size_t bytes() const noexcept { return bytes_; }
    PieceSendBudget* budget() const noexcept { return budget_.get(); }

   private:
    void release() noexcept;
    std::shared_ptr<PieceSendBudget> budget_;
    std::size_t bytes_ = 0;
  };

  explicit PieceSendBudget(std::size_t max_bytes = PieceAssembly::Limits{}.max_session_bytes) noexcept
      : max_bytes_(max_bytes) {}
  // Room for `bytes` (a message larger than the whole budget takes it whole, once nothing else
  // holds any); none when the messages in flight leave too little.
  std::optional<Hold> try_take(std::size_t bytes);
  // Whether try_take(bytes) would find room now.
  bool has_room(std::size_t bytes) const noexcept { return fits(held(), bytes); }
  std::size_t held() const noexcept { return held_.load(std::memory_order_acquire); }
  std::size_t max_bytes() const noexcept { return max_bytes_; }
  // Raised whenever room comes back; a rise with nobody waiting leaves one permit.
  rt::Notify& released() noexcept { return released_; }
  // Wakes the sends waiting for room to look at their stream again: it closed, or its session
  // was replaced or its peer declared failed, and no room may ever come back to them.
  void wake_waiters() {
    released_.notify_waiters();
    released_.notify_one();
  }
  // A stream holding room saw the peer acknowledge more of it: the messages ahead still move.
  // A send waiting for room counts its bound from the latest such progress.
  void note_progress(std::chrono::steady_clock::time_point at) noexcept {
    progress_ns_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point last_progress() const noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progress_ns_.load(std::memory_order_relaxed)));
  }
  // When a send waiting for room gives up: `stall` after the latest progress of the messages
  // ahead, and not before its own `deadline`.
  std::chrono::steady_clock::time_point stalled_at(std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::steady_clock::duration stall) const noexcept {
    return std::max(deadline, last_progress() + stall);
  }

 private:
  bool fits(std::size_t held, std::size_t bytes) const noexcept { return held == 0 || held + bytes <= max_bytes_; }
  void give_back(std::size_t bytes) noexcept;
  std::size_t max_bytes_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::chrono::steady_clock::rep> progress_ns_{0};
  rt::Notify released_;
};

}  // namespace vyx::transport
