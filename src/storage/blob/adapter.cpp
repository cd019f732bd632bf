/*
 * Gives blob adapters their default operations and keeps a registry of adapters by id. The
 * defaults bridge whole-blob and streamed transfer: fetch_stream wraps the result of fetch as a
 * one-item stream, while store_stream gathers its stream into one buffer and hands that to store,
 * so the whole blob is held in memory either way. The registry gives out shared pointers, so an
 * adapter already obtained outlives its removal from the map.
 */
#include "storage/blob/adapter.h"

#include <fmt/format.h>

#include <deque>

namespace vyx::blob {

namespace {

constexpr std::uint64_t kStreamReserveCap = 16777216;  // at most 16 MiB reserved from a hint

// Yields the items in their given order, then nothing. An error item is delivered like any other
// and does not end the stream; stopping is up to the consumer.
class VectorStream final : public BlobStream {
 public:
  explicit VectorStream(std::vector<BlobResult<Bytes>> items)
      : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}

  rt::awaitable<std::optional<BlobResult<Bytes>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    BlobResult<Bytes> item = std::move(items_.front());
    items_.pop_front();
    co_return std::optional<BlobResult<Bytes>>(std::move(item));
  }

 private:
  std::deque<BlobResult<Bytes>> items_;
};

}  // namespace

BlobStreamPtr stream_of(std::vector<BlobResult<Bytes>> items) {
  return std::make_unique<VectorStream>(std::move(items));
}

// Answers from the reference alone, so a result does not show that the blob is stored anywhere.
BlobStat stat_from_ref(const BlobRef& ref) {
  if (const auto* s = ref.as_small()) return {s->size, std::nullopt, std::nullopt};
  if (const auto* m = ref.as_manifest()) return {m->total_size, m->encoding, std::nullopt};
  const auto* t = ref.as_tree();
  return {t->total_size, t->encoding, std::nullopt};
}

rt::awaitable<BlobResult<BlobStreamPtr>> BlobAdapter::fetch_stream(const BlobRef& ref) {
  auto content = co_await fetch(ref);
  if (!content) co_return std::unexpected(std::move(content.error()));
  std::vector<BlobResult<Bytes>> items;
  items.emplace_back(std::move(*content));
  co_return stream_of(std::move(items));
}

namespace detail {

rt::awaitable<BlobResult<Bytes>> gather_stream(BlobStream& stream,
                                               std::optional<std::uint64_t> size_hint,
                                               std::uint64_t cap) {
  Bytes buffer;
  // The hint only sizes the first allocation: 0 or a value above the limit is ignored, and the
  // buffer then grows as chunks arrive.
  if (size_hint && *size_hint >= 1 && *size_hint <= kStreamReserveCap) {
    buffer.reserve(static_cast<std::size_t>(*size_hint));
  }
  std::uint64_t total = 0;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const std::uint64_t n = (*item)->size();
    // Saturates instead of wrapping: with total at UINT64_MAX - 5 and n = 10, a plain sum would
    // wrap to 4 and pass the cap test.
    total = total > UINT64_MAX - n ? UINT64_MAX : total + n;
    // Tested before the copy, so the chunk that crosses the cap is never appended; a total equal
    // to the cap passes.
    if (total > cap) {
      co_return std::unexpected(BlobError::backend(
          fmt::format("store_stream: accumulated {} bytes exceeds {} cap", total, cap)));
    }
    buffer.insert(buffer.end(), (*item)->begin(), (*item)->end());
  }
  co_return buffer;
}

}  // namespace detail

rt::awaitable<BlobResult<void>> BlobAdapter::store_stream(const BlobRef& ref, BlobStreamPtr stream,
                                                          std::optional<std::uint64_t> size_hint) {
  auto gathered = co_await detail::gather_stream(*stream, size_hint, kBlobSizeCap);
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  co_return co_await store(ref, *gathered);
}

// Reports success without touching storage, so success from this default does not mean the blob is
// gone.
rt::awaitable<BlobResult<void>> BlobAdapter::remove(const BlobRef&) {
  co_return BlobResult<void>{};
}

rt::awaitable<BlobResult<void>> BlobAdapter::prefetch(const BlobRef&) {
  co_return BlobResult<void>{};
}

rt::awaitable<BlobResult<BlobStat>> BlobAdapter::stat(const BlobRef& ref) {
  co_return stat_from_ref(ref);
}

rt::awaitable<BlobResult<std::vector<BlobRef>>> BlobAdapter::list() {
  co_return std::vector<BlobRef>{};
}

std::string BlobAdapterRegistryError::message() const {
  return fmt::format("blob adapter id already registered: {}", id);
}

std::expected<void, BlobAdapterRegistryError> BlobAdapterRegistry::register_adapter(
    std::shared_ptr<BlobAdapter> adapter) {
  std::string id = adapter->adapter_id();
  // try_emplace leaves its argument unmoved when the id is taken, so the refused adapter still
  // belongs to the parameter and the registered one stays.
  const bool inserted = map_.write(
      id, [&](auto& map) { return map.try_emplace(id, std::move(adapter)).second; });
  // A refused adapter is released here, after the part's lock: its destructor may do anything.
  if (!inserted) {
    return std::unexpected(
        BlobAdapterRegistryError{BlobAdapterRegistryErrc::AlreadyRegistered, std::move(id)});
  }
  return {};
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::get(std::string_view id) const {
  // The pointer is copied inside the callback, so the caller holds its own share before a later
  // unregister can drop the map's.
  return map_.read(id, [](const std::shared_ptr<BlobAdapter>* adapter) {
    return adapter == nullptr ? nullptr : *adapter;
  });
}

std::vector<std::string> BlobAdapterRegistry::ids() const {
  std::vector<std::string> out;
  map_.for_each_shard([&](const auto& map) {
    for (const auto& [id, adapter] : map) out.push_back(id);
  });
  return out;
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::unregister(std::string_view id) {
  return map_.write(id, [&](auto& map) -> std::shared_ptr<BlobAdapter> {
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    // Moved out before the erase, so the adapter's destructor cannot run inside the callback.
    auto adapter = std::move(it->second);
    map.erase(it);
    return adapter;
  });
}

BlobAdapterRegistry& global_registry() {
  // Never destroyed: adapters may still be in use by threads that outlive static destruction.
  static BlobAdapterRegistry* registry = new BlobAdapterRegistry();
  return *registry;
}

}  // namespace vyx::blob
