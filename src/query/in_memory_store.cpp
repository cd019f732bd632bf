/*
 * Keeps each origin's payloads in a chain of blocks sorted by seq, so a lookup is one binary
 * search over the blocks and another inside the block found. Both searches rely on seqs rising
 * strictly within a block and from one block to the next, and on a block having a last entry to
 * compare. The store's methods hold the one mutex while they look up and use a chain; the chain
 * code itself takes no lock.
 */
#include "query/in_memory_store.h"

#include <algorithm>

namespace vyx::query {

namespace {

// A block splits in two when an insertion takes it past this many entries.
constexpr std::size_t kBlockEntries = 1024;

}  // namespace

// The first block whose last seq is not below `seq`, or blocks_.size() when `seq` is past every
// entry. With blocks ending at 10 and 20, seq 11 gives 1 and seq 21 gives 2. The block need not
// hold `seq` itself.
std::size_t InMemoryStore::Chain::block_for(SeqNum seq) const noexcept {
  return static_cast<std::size_t>(
      std::partition_point(blocks_.begin(), blocks_.end(),
                           [&](const std::vector<Entry>& b) { return b.back().seq < seq; }) -
      blocks_.begin());
}

void InMemoryStore::Chain::insert_or_assign(SeqNum seq, SharedPayload payload) {
  // A seq past the last entry needs no search, and a full last block stays full while a new one
  // starts, so in-order appends never split or shift entries.
  if (blocks_.empty() || blocks_.back().back().seq < seq) {
    if (blocks_.empty() || blocks_.back().size() >= kBlockEntries) {
      blocks_.emplace_back().reserve(kBlockEntries);
    }
    blocks_.back().push_back({seq, std::move(payload)});
    return;
  }
  std::vector<Entry>& block = blocks_[block_for(seq)];
  auto at = std::lower_bound(block.begin(), block.end(), seq,
                             [](const Entry& e, SeqNum s) { return e.seq < s; });
  if (at != block.end() && at->seq == seq) {
    at->payload = std::move(payload);
    return;
  }
  block.insert(at, {seq, std::move(payload)});
  if (block.size() > kBlockEntries) {
    // The index is taken before blocks_ grows, since that insertion can invalidate `block`. At
    // 1025 entries the lower 512 stay and the upper 513 move to the block right after.
    const std::size_t b = static_cast<std::size_t>(&block - blocks_.data());
    std::vector<Entry> upper(std::make_move_iterator(block.begin() + kBlockEntries / 2),
                             std::make_move_iterator(block.end()));
    block.resize(kBlockEntries / 2);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
  }
}

const InMemoryStore::Entry* InMemoryStore::Chain::find(SeqNum seq) const noexcept {
  const std::size_t b = block_for(seq);
  if (b == blocks_.size()) return nullptr;
  const auto& block = blocks_[b];
  auto at = std::lower_bound(block.begin(), block.end(), seq,
                             [](const Entry& e, SeqNum s) { return e.seq < s; });
  return at != block.end() && at->seq == seq ? &*at : nullptr;
}

// Visits the entries from `start` up to but not including `end`, in ascending order, and returns
// how many; an empty or reversed range gives 0.
template <class Visit>
std::size_t InMemoryStore::Chain::each_in(SeqNum start, SeqNum end, Visit&& visit) const {
  std::size_t n = 0;
  if (!(start < end)) return n;
  for (std::size_t b = block_for(start); b < blocks_.size(); ++b) {
    const auto& block = blocks_[b];
    auto it = block.begin();
    // Only the first block can begin below `start`.
    if (it->seq < start) {
      it = std::lower_bound(block.begin(), block.end(), start,
                            [](const Entry& e, SeqNum s) { return e.seq < s; });
    }
    for (; it != block.end(); ++it) {
      if (!(it->seq < end)) return n;
      visit(*it);
      ++n;
    }
  }
  return n;
}

// The pointer leads into chains_, so callers hold mutex_ until they are done with it.
const InMemoryStore::Chain* InMemoryStore::chain(std::uint64_t origin) const {
  auto it = chains_.find(origin);
  return it == chains_.end() ? nullptr : &it->second;
}

void InMemoryStore::append(std::uint64_t origin, SeqNum seq, Bytes payload) {
  auto shared = std::make_shared<const Bytes>(std::move(payload));
  std::lock_guard lock(mutex_);
  chains_[origin].insert_or_assign(seq, std::move(shared));
}

std::size_t InMemoryStore::chain_count() const {
  std::lock_guard lock(mutex_);
  return chains_.size();
}

std::optional<SeqNum> InMemoryStore::latest_seq(std::uint64_t origin) const {
  std::lock_guard lock(mutex_);
  const Chain* c = chain(origin);
  if (c == nullptr || c->empty()) return std::nullopt;
  return c->last();
}

std::optional<Bytes> InMemoryStore::read_one(std::uint64_t origin, SeqNum seq) const {
  std::lock_guard lock(mutex_);
  const Chain* c = chain(origin);
  if (c == nullptr) return std::nullopt;
  const Entry* e = c->find(seq);
  if (e == nullptr) return std::nullopt;
  return *e->payload;
}

std::vector<std::pair<SeqNum, Bytes>> InMemoryStore::read_range(std::uint64_t origin, SeqNum start,
                                                                SeqNum end) const {
  std::vector<std::pair<SeqNum, Bytes>> out;
  std::lock_guard lock(mutex_);
  if (const Chain* c = chain(origin)) {
    c->each_in(start, end, [&](const Entry& e) { out.emplace_back(e.seq, *e.payload); });
  }
  return out;
}

std::vector<std::pair<SeqNum, SharedPayload>> InMemoryStore::share_range(std::uint64_t origin,
                                                                         SeqNum start,
                                                                         SeqNum end) const {
  std::vector<std::pair<SeqNum, SharedPayload>> out;
  std::lock_guard lock(mutex_);
  if (const Chain* c = chain(origin)) {
    // A counting pass sizes the vector exactly; the lock spans both passes, so the count still
    // holds.
    out.reserve(c->each_in(start, end, [](const Entry&) {}));
    // Copies the pointer, not the bytes, so a result keeps its payload even after the entry is
    // reassigned.
    c->each_in(start, end, [&](const Entry& e) { out.emplace_back(e.seq, e.payload); });
  }
  return out;
}

}  // namespace vyx::query
