#pragma once

// The memories model: records of a text, its tags, a source label and a pinned flag, stored,
// retagged, pinned, unpinned and deleted as events on "zuzove/memories". Readers receive the
// records themselves, shared: the fold never changes a record another holder can see (it
// changes a copy and puts the copy in the map), so a list a reader holds never changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/zuzove/adapter.h"
#include "storage/zuzove/query.h"

namespace vyx::zuzove {

inline constexpr std::string_view kMemoriesChannel = "zuzove/memories";
inline constexpr std::uint8_t DISPATCH_MEMORY_STORED = 16;    // id, content, tags, source, now_ns
inline constexpr std::uint8_t DISPATCH_MEMORY_RETAGGED = 17;  // id, tags, now_ns
inline constexpr std::uint8_t DISPATCH_MEMORY_PINNED = 18;    // id, now_ns
inline constexpr std::uint8_t DISPATCH_MEMORY_UNPINNED = 19;  // id, now_ns
inline constexpr std::uint8_t DISPATCH_MEMORY_DELETED = 20;   // id

struct Memory {
  std::uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  std::uint64_t created_ns = 0;
  std::uint64_t updated_ns = 0;
  bool pinned = false;
  bool operator==(const Memory&) const = default;
};
using MemoryRef = std::shared_ptr<const Memory>;

struct MemoriesState {
  std::unordered_map<std::uint64_t, MemoryRef> memories;
  bool operator==(const MemoriesState& o) const;
};

struct MemoriesFold {
  static constexpr std::string_view kModel = "memories";
  // Folds on after its last handle goes, until closed.
  static constexpr bool kLastHandleCloses = false;
  static rezaz::RezazResult<void> apply(const rezaz::RezazEvent& ev, MemoriesState& state);
};

void encode_memories_state(const MemoriesState& s, core::Writer& w);
// `read`, when given, is set to the number of bytes the state took.
std::expected<MemoriesState, core::CodecError> decode_memories_state(ByteView bytes, std::size_t* read = nullptr);

// A list of shared records; equal when every pair is the same record or equal in all fields.
struct MemoryList {
  std::vector<MemoryRef> items;
  bool operator==(const MemoryList& o) const;
};

// A memory query; absent criteria do not filter. Tags compare exactly; an empty any_tag or
// all_tags list passes every memory. Time bounds are inclusive.
struct MemoriesFilterSpec {
  std::optional<std::string> source;
  std::optional<AsciiInsensitiveNeedle> content_contains;
  std::optional<std::string> tag;
  std::optional<std::vector<std::string>> any_tag;
  std::optional<std::vector<std::string>> all_tags;
  std::optional<bool> pinned;
  std::optional<std::uint64_t> created_after_ns;
  std::optional<std::uint64_t> created_before_ns;
  std::optional<std::uint64_t> updated_after_ns;
  std::optional<std::uint64_t> updated_before_ns;
  std::optional<OrderBy> order_by;
  std::optional<std::size_t> limit;

  bool matches(const Memory& m) const;
  MemoryList execute(const MemoriesState& state) const;
};

using MemoriesWatchStream = WatchStream<MemoryList>;

class MemoriesAdapter {
 public:
  using Core = ZuzoveAdapter<MemoriesState, MemoriesFold>;
  static constexpr std::string_view kChannel = kMemoriesChannel;

  static rt::awaitable<ZuzoveResult<MemoriesAdapter>> open_with_config(rezaz::Rezaz& rz, rezaz::RezazFileConfig config,
                                                                       std::uint64_t origin_hash);
  static rt::awaitable<ZuzoveResult<MemoriesAdapter>> open_from_snapshot_with_config(
      rezaz::Rezaz& rz, rezaz::RezazFileConfig config, std::uint64_t origin_hash, Bytes snapshot,
      std::optional<std::uint64_t> last_seq);

  ZuzoveResult<std::uint64_t> store(std::uint64_t id, std::string_view content, const std::vector<std::string>& tags,
                                    std::string_view source, std::uint64_t now_ns) const;
  ZuzoveResult<std::uint64_t> retag(std::uint64_t id, const std::vector<std::string>& tags, std::uint64_t now_ns) const;
  ZuzoveResult<std::uint64_t> pin(std::uint64_t id, std::uint64_t now_ns) const;
  ZuzoveResult<std::uint64_t> unpin(std::uint64_t id, std::uint64_t now_ns) const;
  // The model's delete.
  ZuzoveResult<std::uint64_t> remove(std::uint64_t id) const;

  SnapshotBytes snapshot() const { return core_.snapshot(encode_memories_state); }
  std::size_t count() const;
  MemoryRef get(std::uint64_t id) const;
  MemoryList list(const MemoriesFilterSpec& spec) const;
  MemoriesWatchStream watch(MemoriesFilterSpec spec = {}) const;
  std::pair<MemoryList, MemoriesWatchStream> snapshot_and_watch(MemoriesFilterSpec spec = {}) const;

  rezaz::WriteToken token(std::uint64_t seq) const { return {core_.origin_hash(), seq}; }
  const Core& core() const noexcept { return core_; }
  void close() const { core_.close(); }
  bool is_running() const { return core_.is_running(); }

 private:
  explicit MemoriesAdapter(Core c) : core_(std::move(c)) {}
  ZuzoveResult<std::uint64_t> ingest_pin(std::uint8_t dispatch, std::uint64_t id, std::uint64_t now_ns) const;
  Core core_;
};

}  // namespace vyx::zuzove
