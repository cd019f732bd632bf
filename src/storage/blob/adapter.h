#pragma once

// The one interface behind which every blob store plugs in (the file-system store, the mesh
// store, adapters around host code), and the process-wide registry that finds them by id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/rt/join_handle.h"
#include "core/sharded_map.h"
#include "crypto/xxh3.h"
#include "storage/blob/blob_ref.h"
#include "storage/blob/error.h"

namespace vyx::blob {

// A stream of content pieces, each a byte buffer or an error. `next` gives nothing once the
// stream has ended. Dropping the stream tells its producer to stop. Used by one task at a time.
class BlobStream {
 public:
  virtual ~BlobStream() = default;
  virtual rt::awaitable<std::optional<BlobResult<Bytes>>> next() = 0;
};
using BlobStreamPtr = std::unique_ptr<BlobStream>;

// A stream over items already in memory, yielded in order.
BlobStreamPtr stream_of(std::vector<BlobResult<Bytes>> items);

// What `stat` answers.
struct BlobStat {
  std::uint64_t size = 0;
  std::optional<Encoding> encoding;          // absent for a Small reference
  std::optional<std::uint64_t> modified_ms;  // Unix milliseconds, where the store keeps it
  bool operator==(const BlobStat&) const = default;
};

// A blob store. Owned through shared_ptr by the registry, by callers that looked it up and by
// operations in flight; one adapter serves many threads at once, so implementations are safe
// for concurrent use. Asynchronous operations run on the runtime; a reference or content view
// passed to one must stay valid until the operation completes (awaiting it directly does this).
class BlobAdapter {
 public:
  virtual ~BlobAdapter() = default;

  virtual std::string adapter_id() const = 0;
  // URI schemes this adapter serves; the empty list accepts every scheme.
  virtual std::vector<std::string> accepted_schemes() const { return {}; }
  virtual rt::awaitable<BlobResult<void>> store(const BlobRef& ref, ByteView content) = 0;
  virtual rt::awaitable<BlobResult<Bytes>> fetch(const BlobRef& ref) = 0;
  // Bytes [start, end) of the content.
  virtual rt::awaitable<BlobResult<Bytes>> fetch_range(const BlobRef& ref, std::uint64_t start,
                                                       std::uint64_t end) = 0;
  virtual rt::awaitable<BlobResult<bool>> exists(const BlobRef& ref) = 0;
  // Default: one item, the whole content from `fetch`.
  virtual rt::awaitable<BlobResult<BlobStreamPtr>> fetch_stream(const BlobRef& ref);
  // Default: gathers the stream in memory (at most 16 GiB) and calls `store`.
  virtual rt::awaitable<BlobResult<void>> store_stream(const BlobRef& ref, BlobStreamPtr stream,
                                                       std::optional<std::uint64_t> size_hint);
  // Default: success, nothing is done.
  virtual rt::awaitable<BlobResult<void>> remove(const BlobRef& ref);
  // Default: success, nothing is done. The greedy cache calls it for blobs it expects to be read.
  virtual rt::awaitable<BlobResult<void>> prefetch(const BlobRef& ref);
  // Default: what the reference alone says (no lookup).
  virtual rt::awaitable<BlobResult<BlobStat>> stat(const BlobRef& ref);
  // Default: the empty list. No store of the system lists anything yet.
  virtual rt::awaitable<BlobResult<std::vector<BlobRef>>> list();
  // Whether the adapter holds its blobs only in process memory (lost at exit). Default false.
  virtual bool is_ephemeral() const { return false; }

 protected:
  BlobAdapter() = default;
};

// The BlobStat a reference alone gives: its size, its encoding (none for Small), no time.
BlobStat stat_from_ref(const BlobRef& ref);

namespace detail {
// The default store_stream's gathering step, with the cap as a parameter so that its limit can
// be exercised without 16 GiB of memory.
rt::awaitable<BlobResult<Bytes>> gather_stream(BlobStream& stream,
                                               std::optional<std::uint64_t> size_hint,
                                               std::uint64_t cap);
}  // namespace detail

enum class BlobAdapterRegistryErrc : std::uint8_t { AlreadyRegistered };

struct BlobAdapterRegistryError {
  BlobAdapterRegistryErrc code = BlobAdapterRegistryErrc::AlreadyRegistered;
  std::string id;
  std::string message() const;  // "blob adapter id already registered: <id>"
};

// Adapter ids (compared byte for byte) to shared adapters. Concurrent: lookups share a part's
// lock, (un)registration holds one part's lock exclusively, and no lock is held while an adapter
// operation runs. Removing an entry does not stop operations in flight.
class BlobAdapterRegistry {
 public:
  // Keyed by the adapter's own id, read once. A taken id leaves the earlier adapter in place.
  std::expected<void, BlobAdapterRegistryError> register_adapter(
      std::shared_ptr<BlobAdapter> adapter);
  std::shared_ptr<BlobAdapter> get(std::string_view id) const;
  // A snapshot in no fixed order, taken part by part.
  std::vector<std::string> ids() const;
  // The adapter removed, or null when none was registered under `id`.
  std::shared_ptr<BlobAdapter> unregister(std::string_view id);

 private:
  // Transparent hashing: lookups by string_view need no temporary key.
  core::ShardedMap<std::string, std::shared_ptr<BlobAdapter>, crypto::FastHash, std::equal_to<>>
      map_;
};

// The process-wide registry, created empty on first use and alive until the process ends.
BlobAdapterRegistry& global_registry();

}  // namespace vyx::blob
