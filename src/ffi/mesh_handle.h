// The frame of the mesh functions, shared with every C family that takes a VyxMeshHandle: the
// slot tables behind mesh and stream handles, the call that holds a handle open, the node
// reference cells, the blocking rule with its runtime, and the out-parameter writers.
//
// Handles are not addresses. A VyxMeshHandle or VyxStreamHandle pointer is an opaque token
// naming a slot of a process-wide table and the generation that slot had when the handle was
// made: (generation << 32) | (index << 4) | kind. Releasing a handle empties its slot and
// moves the slot on to the next generation, so the slot is reused by a later handle while the
// released token keeps naming the old generation and is refused (VYX_ERR_CLOSING) from then
// on, from any thread, also while the release itself is running. A token of one kind passed
// where the other kind is expected, or one that names no slot at all, is refused the same way.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bus/error.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "ffi/common.h"
#include "ffi/gate.h"
#include "ffi/mesh_cell.h"
#include "mesh/node/node_error.h"
#include "mesh/node/stream_types.h"
#include "mesh/node/units.h"
#include "vyx/vyx.h"

namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::mesh::channel {
class ChannelConfigRegistry;
}

namespace vyx::ffi::mesh {

using NodeRef = std::shared_ptr<vyx::mesh::node::MeshNode>;
using RegistryRef = std::shared_ptr<vyx::mesh::channel::ChannelConfigRegistry>;

// What one mesh handle holds. `released` is stopped once the handle's release has begun: a
// call that waits on a peer for long (a blob fetch) waits until it stops, so that the release
// ends the wait rather than waiting it out; a call that waits on its node alone is waited for.
struct MeshRecord {
  NodeRef node;
  RegistryRef channel_configs;
  std::shared_ptr<rt::TaskGroup> released;

  void on_release() noexcept {
    if (released) released->stop();
  }
};

// What one stream handle holds: its own node reference (the stream outlives the mesh handle)
// and the stream as the node opened it.
struct StreamRecord {
  NodeRef node;
  vyx::mesh::node::streams::Stream stream;
};

// A table of slots that are allocated in chunks, never freed and never moved, so that a slot
// can be read by any thread that holds a token for it without a lock.
template <class Payload, std::uintptr_t Kind>
class SlotTable {
 public:
  struct Slot {
    std::atomic<std::uint32_t> generation{1};
    CallGate gate;
    Payload payload;  // set before the token is handed out; emptied once the slot drained
  };

  // A slot holding `payload` and its token.
  void* insert(Payload payload) {
    Slot* slot = nullptr;
    std::uint32_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
      } else {
        index = count_.load(std::memory_order_relaxed);
        if (index >= kChunkSlots * kChunks) std::abort();  // 16 million live handles
        if (index % kChunkSlots == 0) {
          chunks_[index / kChunkSlots].store(new Slot[kChunkSlots], std::memory_order_release);
        }
        count_.store(index + 1, std::memory_order_release);
      }
      slot = at(index);
      slot->payload = std::move(payload);
    }
    const std::uint64_t generation = slot->generation.load(std::memory_order_seq_cst);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>((generation << 32) | (std::uint64_t{index} << 4) | Kind));
  }

  // The slot a token names, counted in; nullptr (nothing counted) for a token that names no
  // live handle of this table.
  Slot* enter(const void* token) noexcept {
    Slot* slot = lookup(token);
    if (slot == nullptr || !slot->gate.enter()) return nullptr;
    // The count is in before the generation is read: a release that moves the slot on first
    // waits for this call to leave, so the generation cannot change under a call that saw it.
    if (slot->generation.load(std::memory_order_seq_cst) != generation_of(token)) {
      slot->gate.leave();
      return nullptr;
    }
    return slot;
  }

  // Closes the handle, tells the calls inside (a payload's on_release, where it has one),
  // waits (at most the drain limit) for them, then empties the slot for reuse. With calls
  // still inside after the limit, the slot stays closed for the rest of the process and keeps
  // its payload for them. A second or racing release, and one with a stale token, return at
  // once.
  void release(const void* token) noexcept {
    Slot* slot = enter(token);
    if (slot == nullptr) return;
    const bool mine = slot->gate.close();
    if (mine) {
      if constexpr (requires { slot->payload.on_release(); }) slot->payload.on_release();
    }
    slot->gate.leave();
    if (!mine || !slot->gate.drain(kDrainLimit)) return;
    Payload emptied = std::move(slot->payload);
    slot->payload = Payload{};
    slot->generation.fetch_add(1, std::memory_order_seq_cst);
    slot->gate.reopen();
    {
      std::lock_guard lock(mutex_);
      free_.push_back(index_of(token));
    }
    // The references go last, outside every lock: dropping a node may take a while.
    emptied = Payload{};
  }

 private:
  static constexpr std::uint32_t kChunkSlots = 1024;
  static constexpr std::uint32_t kChunks = 16384;

  static std::uint32_t generation_of(const void* token) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(token) >> 32);
  }
  static std::uint32_t index_of(const void* token) noexcept {
    return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(token) >> 4) & 0xFFF'FFFF);
  }
  Slot* at(std::uint32_t index) const noexcept {
    return chunks_[index / kChunkSlots].load(std::memory_order_acquire) + index % kChunkSlots;
  }
  Slot* lookup(const void* token) const noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(token);
    if ((bits & 0xF) != Kind) return nullptr;
    const std::uint32_t index = index_of(token);
    if (index >= count_.load(std::memory_order_acquire)) return nullptr;
    return at(index);
  }

  std::mutex mutex_;                    // taken by insert and by the end of a release
  std::vector<std::uint32_t> free_;     // emptied slots, guarded by mutex_
  std::atomic<std::uint32_t> count_{0};  // slots ever handed out
  std::array<std::atomic<Slot*>, kChunks> chunks_{};
};

using MeshTable = SlotTable<MeshRecord, 0x5>;
using StreamTable = SlotTable<StreamRecord, 0x9>;
MeshTable& mesh_table() noexcept;
StreamTable& stream_table() noexcept;

// A call inside a mesh handle: true when the handle is open, and then its node and registry
// stay referenced until the call leaves. Every C function that takes a VyxMeshHandle, of any
// family, enters through this.
class MeshCall {
 public:
  explicit MeshCall(const VyxMeshHandle* handle) noexcept : slot_(mesh_table().enter(handle)) {}
  ~MeshCall() {
    if (slot_ != nullptr) slot_->gate.leave();
  }
  MeshCall(const MeshCall&) = delete;
  MeshCall& operator=(const MeshCall&) = delete;

  explicit operator bool() const noexcept { return slot_ != nullptr; }
  vyx::mesh::node::MeshNode& node() const noexcept { return *slot_->payload.node; }
  const NodeRef& node_ref() const noexcept { return slot_->payload.node; }
  const RegistryRef& channel_configs() const noexcept { return slot_->payload.channel_configs; }
  // Stopped once the handle's release has begun (see MeshRecord).
  rt::StopSignal released() const { return slot_->payload.released->signal(); }
  // Stopped once the node's shutdown has begun.
  rt::StopSignal shut_down() const;

 private:
  MeshTable::Slot* slot_;
};

// The same for a stream handle.
class StreamCall {
 public:
  explicit StreamCall(const VyxStreamHandle* handle) noexcept : slot_(stream_table().enter(handle)) {}
  ~StreamCall() {
    if (slot_ != nullptr) slot_->gate.leave();
  }
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  explicit operator bool() const noexcept { return slot_ != nullptr; }
  const StreamRecord& record() const noexcept { return slot_->payload; }

 private:
  StreamTable::Slot* slot_;
};

// ---- the blocking rule ----

// The runtime every blocking mesh function (and the blob, directory and discovery client
// functions) waits on: the interface runtime of the C families, built by the first caller.
const rt::Handle& runtime();

// Ends the process with the FATAL line when the calling thread is inside any runtime of the
// library (a worker or blocking thread of one, or a thread inside its block_on or entered
// scope): blocking there could starve or deadlock that runtime.
void refuse_inside_runtime() noexcept;

// Runs `op` to completion on the interface runtime, blocking the calling thread.
template <class T>
T block_on(rt::awaitable<T> op) {
  refuse_inside_runtime();
  return rt::block_on(runtime(), std::move(op), {});
}
// The same for an operation that seldom waits: the calling thread drives it itself.
template <class T>
T block_on_here(rt::awaitable<T> op) {
  refuse_inside_runtime();
  return rt::block_on_here(runtime(), std::move(op), {});
}

// What ended a wait of block_on_until_gone that did not finish.
enum class Gone : std::uint8_t {
  kReleased,  // the handle's release began (vyx_mesh_free)
  kShutDown,  // the node's shutdown began
};

// block_on for an operation that waits on a peer, inside `call`: cut short (cancelled, then
// waited for) once the handle's release or the node's shutdown begins, whichever comes first.
template <class T>
std::expected<T, Gone> block_on_until_gone(const MeshCall& call, rt::awaitable<T> op) {
  refuse_inside_runtime();
  const rt::StopSignal released = call.released();
  const rt::StopSignal shut_down = call.shut_down();
  auto run = [](rt::StopSignal released, rt::awaitable<T> op) -> rt::awaitable<std::expected<T, Gone>> {
    auto inner = co_await released.until_stopped(std::move(op));
    if (!inner) co_return std::unexpected(Gone::kReleased);
    co_return std::move(*inner);
  };
  auto outer = rt::block_on(runtime(), shut_down.until_stopped(run(released, std::move(op))), {});
  if (!outer) return std::unexpected(released.stop_requested() ? Gone::kReleased : Gone::kShutDown);
  return std::move(*outer);
}

// ---- out-parameters ----

// Hands `text` to the caller as a NUL-terminated copy and its length: VYX_OK;
// VYX_ERR_NULL when either pointer is NULL; VYX_ERR_INTERNAL when the text holds a NUL byte.
// Nothing is written on failure.
std::int32_t write_string_out(std::string_view text, char** out, std::size_t* out_len) noexcept;

// A NUL-terminated argument as UTF-8 text, or nothing.
std::optional<std::string_view> utf8(const char* p) noexcept;

// A peer's Noise static key from exactly 64 hexadecimal digits of either case:
// VYX_ERR_NOT_UTF8, or VYX_ERR_MESH_CONNECTION for any other text.
std::expected<vyx::mesh::node::Key32, std::int32_t> parse_peer_pubkey_hex(const char* text);

// VYX_ERR_MESH_CONNECTION for a connection error of the node, VYX_ERR_MESH for any other.
std::int32_t node_error_code(const bus::AdapterError& e) noexcept;
// The same for the node's own error, by the kind of its bus error.
std::int32_t node_error_code(const vyx::mesh::node::NodeError& e);

// True once the node's shutdown has begun, with vyx_last_error set to "MeshNode has been shut
// down". The functions whose node operation would still report success after it, having sent
// nothing (a publish, an announcement, an island record), answer VYX_ERR_CLOSING then.
bool refused_as_shut_down(const MeshCall& call);

}  // namespace vyx::ffi::mesh
