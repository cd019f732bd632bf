/*
 * Keeps blobs in a map keyed by the encoded reference, so two references share content only when
 * their encodings are equal. Range reads go through the full fetch and therefore share its
 * counter, its forced answer and its not-found error.
 */
#pragma once

// A minimal adapter for the tests of the interface defaults and of payload dispatch: required
// operations only, content kept in memory, calls counted, answers that can be made to lie.

#include <atomic>
#include <map>
#include <mutex>

#include "storage/blob/adapter.h"

namespace vyx::blob::test {

class MemoryAdapter final : public BlobAdapter {
 public:
  explicit MemoryAdapter(std::string id, std::vector<std::string> schemes = {})
      : id_(std::move(id)), schemes_(std::move(schemes)) {}

  std::string adapter_id() const override { return id_; }
  std::vector<std::string> accepted_schemes() const override { return schemes_; }

  rt::awaitable<BlobResult<void>> store(const BlobRef& ref, ByteView content) override {
    ++stores;
    std::lock_guard lock(mutex_);
    // Storing again under the same reference replaces the earlier bytes.
    blobs_[ref.encode()] = Bytes(content.begin(), content.end());
    co_return BlobResult<void>{};
  }
  rt::awaitable<BlobResult<Bytes>> fetch(const BlobRef& ref) override {
    // Counted before the lookup, so a fetch that ends in not_found counts too.
    ++fetches;
    std::lock_guard lock(mutex_);
    if (answer) co_return *answer;
    auto it = blobs_.find(ref.encode());
    if (it == blobs_.end()) co_return std::unexpected(BlobError::not_found(ref.uri()));
    co_return it->second;
  }
  rt::awaitable<BlobResult<Bytes>> fetch_range(const BlobRef& ref, std::uint64_t start,
                                               std::uint64_t end) override {
    // No lock is taken here, because fetch locks the same non-recursive mutex itself.
    auto all = co_await fetch(ref);
    if (!all) co_return all;
    co_return Bytes(all->begin() + static_cast<std::ptrdiff_t>(start),
                    all->begin() + static_cast<std::ptrdiff_t>(end));
  }
  rt::awaitable<BlobResult<bool>> exists(const BlobRef& ref) override {
    std::lock_guard lock(mutex_);
    co_return blobs_.contains(ref.encode());
  }

  // Reads the map directly, past the counters and the forced answer, so a test sees what was
  // really stored; nullopt means nothing was.
  std::optional<Bytes> stored(const BlobRef& ref) const {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(ref.encode());
    return it == blobs_.end() ? std::nullopt : std::optional<Bytes>(it->second);
  }

  std::atomic<int> stores{0};
  std::atomic<int> fetches{0};
  // When set, every fetch returns these bytes.
  std::optional<Bytes> answer;

 private:
  std::string id_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::map<Bytes, Bytes> blobs_;
};

}  // namespace vyx::blob::test
