#include "transport/pieces.h"

#include <algorithm>
#include <cstring>

#include "core/endian.h"

namespace vyx::transport {

namespace poff = piece_offset;

namespace {
// How many delivered messages a session remembers, per session: far more than a reliable
// window keeps in flight, so a resend of any piece still unacknowledged is known.
constexpr std::size_t kDoneMemory = 1024;
// How often a new message looks for stalled ones.
constexpr std::chrono::seconds kExpiryEvery{1};
}  // namespace

std::size_t PieceAssembly::Partial::held_bytes() const noexcept {
  return std::size_t{total_len} + 4 + entries_charged;
}

std::size_t PieceAssembly::charge_for(std::size_t total, std::size_t piece_data) noexcept {
  // The entries of its pieces, cut as this one is, or as the narrowest path cuts them.
  const std::size_t cut = std::max(piece_data, MIN_MAX_EVENT_SIZE - PIECE_HEADER_SIZE);
  return total + 4 + (total + cut - 1) / cut * kPieceBookkeeping;
}

PieceRoom piece_room(ByteView piece) noexcept {
  const PieceHeader head = read_piece_header(piece.data());
  const std::size_t end = std::size_t{head.offset} + (piece.size() - PIECE_HEADER_SIZE);
  return {head.offset == 0 ? PieceAssembly::charge_for(head.total_len) : 0, end == head.total_len};
}

std::vector<SharedBytes> cut_into_pieces(ByteView event, std::uint32_t message_id, std::size_t piece_data) {
  std::vector<SharedBytes> out;
  if (piece_data == 0) piece_data = MAX_PIECE_DATA;
  const std::size_t total = event.size();
  out.reserve((total + piece_data - 1) / piece_data);
  for (std::size_t at = 0; at < total; at += piece_data) {
    const std::size_t n = std::min(piece_data, total - at);
    SharedBytes::Block block = std::make_shared_for_overwrite<std::uint8_t[]>(PIECE_HEADER_SIZE + n);
    std::uint8_t* p = block.get();
    core::store_le<std::uint32_t>(p + poff::kMessageId, message_id);
    core::store_le<std::uint32_t>(p + poff::kTotalLen, static_cast<std::uint32_t>(total));
    core::store_le<std::uint32_t>(p + poff::kOffset, static_cast<std::uint32_t>(at));
    std::memcpy(p + poff::kData, event.data() + at, n);
    out.emplace_back(std::move(block), 0, PIECE_HEADER_SIZE + n);
  }
  return out;
}

PieceAssembly::PieceAssembly(std::shared_ptr<PieceBudget> budget) : PieceAssembly(std::move(budget), Limits{}) {}

PieceAssembly::PieceAssembly(std::shared_ptr<PieceBudget> budget, Limits limits)
    : budget_(budget ? std::move(budget) : std::make_shared<PieceBudget>()), limits_(limits) {}

PieceAssembly::~PieceAssembly() {
  {
    std::lock_guard lock(budget_->waiting_mu);
    std::erase_if(budget_->waiting, [&](const PieceBudget::Waiting& w) { return w.session == this; });
  }
  budget_->held.fetch_sub(held_ + held_unreliable_, std::memory_order_relaxed);
  budget_->held_unreliable.fetch_sub(held_unreliable_, std::memory_order_relaxed);
}

bool PieceAssembly::charge_locked(std::size_t bytes, bool reliable) {
  std::size_t& held = reliable ? held_ : held_unreliable_;
  const std::size_t max = reliable ? limits_.max_session_bytes : limits_.max_unreliable_session_bytes;
  if (held + bytes > max || budget_->held.load(std::memory_order_relaxed) + bytes > budget_->max_bytes) {
    return false;
  }
  if (!reliable && budget_->held_unreliable.load(std::memory_order_relaxed) + bytes > budget_->max_unreliable_bytes()) {
    return false;
  }
  held += bytes;
  budget_->held.fetch_add(bytes, std::memory_order_relaxed);
  if (!reliable) budget_->held_unreliable.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

bool PieceAssembly::admit_locked(const Key& key, std::size_t bytes, bool reliable, MonoInstant now) {
  std::lock_guard lock(budget_->waiting_mu);
  auto& waiting = budget_->waiting;
  std::erase_if(waiting, [&](const PieceBudget::Waiting& w) { return now - w.seen >= PieceBudget::kWaitingForgotten; });
  const auto self = std::find_if(waiting.begin(), waiting.end(), [&](const PieceBudget::Waiting& w) {
    return w.session == this && w.stream_id == key.first && w.message_id == key.second;
  });
  const std::size_t& mine = reliable ? held_ : held_unreliable_;
  if (mine + bytes > (reliable ? limits_.max_session_bytes : limits_.max_unreliable_session_bytes)) {
    // It waits for its own session's room now: the node's kept for it would lie idle.
    if (self != waiting.end()) waiting.erase(self);
    return false;
  }
  const std::size_t kept = !waiting.empty() && waiting.begin() != self ? waiting.front().bytes : 0;
  if (budget_->held.load(std::memory_order_relaxed) + bytes + kept > budget_->max_bytes) {
    if (!reliable) return false;
    if (self != waiting.end()) {
      self->seen = now;
    } else if (waiting.size() < PieceBudget::kMostWaiting) {
      waiting.push_back({this, key.first, key.second, bytes, now});
    }
    return false;
  }
  if (!charge_locked(bytes, reliable)) return false;
  if (self != waiting.end()) waiting.erase(self);
  return true;
}

void PieceAssembly::drop_locked(std::map<Key, Partial>::iterator it) {
  const std::size_t bytes = it->second.held_bytes();
  (it->second.reliable ? held_ : held_unreliable_) -= bytes;
  budget_->held.fetch_sub(bytes, std::memory_order_relaxed);
  if (!it->second.reliable) budget_->held_unreliable.fetch_sub(bytes, std::memory_order_relaxed);
  partial_.erase(it);
}

void PieceAssembly::remember_done_locked(const Key& key) {
  if (done_.size() < kDoneMemory) {
    done_.push_back(key);
    return;
  }
  done_[done_next_] = key;
  done_next_ = (done_next_ + 1) % kDoneMemory;
}

bool PieceAssembly::is_done_locked(const Key& key) const {
  for (const Key& k : done_) {
    if (k == key) return true;
  }
  return false;
}

std::size_t PieceAssembly::expire_locked(MonoInstant now) {
  std::size_t n = 0;
  for (auto it = partial_.begin(); it != partial_.end();) {
    auto next = std::next(it);
    if (now - it->second.last >= limits_.timeout) {
      drop_locked(it);
      ++n;
    }
    it = next;
  }
  if (n) budget_->timed_out.fetch_add(n, std::memory_order_relaxed);
  return n;
}

PieceAssembly::Fill PieceAssembly::fill_locked(Partial& p, std::uint32_t offset, ByteView data) {
  const std::uint32_t end = offset + static_cast<std::uint32_t>(data.size());
  // The held pieces the new one meets, in offset order: from the one it starts in, if any.
  auto first = p.pieces.upper_bound(offset);
  if (first != p.pieces.begin() && std::prev(first)->first + std::prev(first)->second > offset) --first;
  // What it shares with them must be their bytes; what lies between them, and past the last,
  // are the gaps it fills.
  std::size_t gaps = 0;
  std::uint32_t at = offset;
  for (auto h = first; h != p.pieces.end() && h->first < end; ++h) {
    if (h->first > at) ++gaps;
    const std::uint32_t from = std::max(at, h->first);
    const std::uint32_t to = std::min(end, h->first + h->second);
    if (std::memcmp(p.buffer.get() + 4 + from, data.data() + (from - offset), to - from) != 0) return Fill::kRefused;
    at = h->first + h->second;
  }
  if (at < end) ++gaps;
  if (gaps == 0) return Fill::kRepeat;
  // Each gap filled is an entry, and costs it as well as its bytes: a sender of tiny pieces
  // would otherwise hold many times the bound in entries. What the message was charged for at
  // its first piece pays for the first of them.
  const std::size_t entries = (p.pieces.size() + gaps) * kPieceBookkeeping;
  if (entries > p.entries_charged) {
    if (!charge_locked(entries - p.entries_charged, p.reliable)) return Fill::kRefused;
    p.entries_charged = entries;
  }
  at = offset;
  for (auto h = first; at < end; ++h) {
    const bool meets = h != p.pieces.end() && h->first < end;
    const std::uint32_t gap_end = meets ? h->first : end;
    if (gap_end > at) {
      p.pieces.emplace_hint(h, at, gap_end - at);
      std::memcpy(p.buffer.get() + 4 + at, data.data() + (at - offset), gap_end - at);
      p.received += gap_end - at;
    }
    if (!meets) break;
    at = std::max(at, h->first + h->second);
  }
  return Fill::kFilled;
}

PieceAssembly::Result PieceAssembly::add(std::uint64_t stream_id, ByteView piece, MonoInstant now,
                                         std::uint64_t sequence, bool reliable) {
  auto refuse = [&] {
    budget_->refused.fetch_add(1, std::memory_order_relaxed);
    return Result{Outcome::kRefused, {}};
  };
  if (piece.size() < PIECE_HEADER_SIZE) return refuse();
  const auto [message_id, total, offset] = read_piece_header(piece.data());
  const std::size_t n = piece.size() - PIECE_HEADER_SIZE;
  // A message that fits one packet of the narrowest path never comes in pieces; an empty piece
  // says nothing.
  if (total <= MIN_MAX_EVENT_SIZE || total > MAX_MESSAGE_SIZE || n == 0 || offset >= total || n > total - offset) {
    return refuse();
  }
  const Key key{stream_id, message_id};
  std::lock_guard lock(mu_);
  auto it = partial_.find(key);
  if (it == partial_.end()) {
    if (is_done_locked(key)) return {Outcome::kDuplicate, {}};
    const std::size_t bytes = std::size_t{total} + 4;
    // A new message is the moment to let go of those whose senders stopped half-way: at most
    // once a second, since the look walks every message held (a sender starting a new message
    // in every packet would otherwise cost the receive thread a walk per packet).
    if (!partial_.empty() && now >= next_expiry_) {
      (void)expire_locked(now);
      next_expiry_ = now + kExpiryEvery;
    }
    const std::size_t entries = charge_for(total, n) - bytes;
    if (!admit_locked(key, bytes + entries, reliable, now)) {
      budget_->refused.fetch_add(1, std::memory_order_relaxed);
      return Result{Outcome::kNoRoom, {}};
    }
    Partial p;
    p.entries_charged = entries;
    p.stream_id = stream_id;
    p.reliable = reliable;
    p.buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes);
    core::store_le<std::uint32_t>(p.buffer.get(), total);
    p.total_len = total;
    it = partial_.emplace(key, std::move(p)).first;
  }
  Partial& p = it->second;
  if (p.total_len != total) {
    drop_locked(it);
    return refuse();
  }
  const bool brings_head = offset == 0 && (p.pieces.empty() || p.pieces.begin()->first != 0);
  switch (fill_locked(p, offset, piece.subspan(PIECE_HEADER_SIZE))) {
    case Fill::kFilled:
      break;
    case Fill::kRepeat:
      return {Outcome::kDuplicate, {}};
    case Fill::kRefused:
      drop_locked(it);
      return refuse();
  }
  p.last = now;
  if (brings_head) p.head_sequence = sequence;
  if (p.received < p.total_len) {
    return {Outcome::kIncomplete, {},
            PiecePlace{brings_head, std::nullopt, !brings_head ? p.head_sequence : std::nullopt}};
  }
  Result done{Outcome::kComplete, SharedBytes(std::move(p.buffer), 0, std::size_t{p.total_len} + 4)};
  if (!brings_head) done.place.head_sequence = p.head_sequence;
  drop_locked(it);
  remember_done_locked(key);
  budget_->completed.fetch_add(1, std::memory_order_relaxed);
  return done;
}

std::size_t PieceAssembly::expire(MonoInstant now) {
  std::lock_guard lock(mu_);
  return expire_locked(now);
}

std::size_t PieceAssembly::bytes_held() const {
  std::lock_guard lock(mu_);
  return held_ + held_unreliable_;
}

std::size_t PieceAssembly::messages_held() const {
  std::lock_guard lock(mu_);
  return partial_.size();
}

std::optional<PieceSendBudget::Hold> PieceSendBudget::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_acquire);
  do {
    if (!fits(held, bytes)) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel));
  return Hold(shared_from_this(), bytes);
}

void PieceSendBudget::give_back(std::size_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_acq_rel);
  wake_waiters();
}

void PieceSendBudget::Hold::release() noexcept {
  if (budget_ && bytes_ != 0) budget_->give_back(bytes_);
  bytes_ = 0;
  budget_.reset();
}

}  // namespace vyx::transport
