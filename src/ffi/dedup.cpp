// C functions of the consumer-side stream duplicate filter: one filter behind a lock and the
// handle gate, so that any number of threads may share a handle and race its release.
#include <cstring>
#include <mutex>

#include "bus/adapter/dedup.h"
#include "core/utf8.h"
#include "ffi/gate.h"
#include "frontend/dedup_options.h"
#include "vyx/vyx.h"

// Never returned to the allocator: after vyx_redis_dedup_free it is a closed shell whose
// filter holds nothing.
struct VyxRedisDedupHandle {
  explicit VyxRedisDedupHandle(const vyx::frontend::DedupOptions& options) : filter(vyx::frontend::make_dedup(options)) {}
  std::mutex lock;
  vyx::bus::RedisStreamDedup filter;
  vyx::ffi::CallGate gate;
  vyx::ffi::ShellLink shell;
};

namespace {

// Runs `op` on the filter under the lock, or answers `closed` for a NULL or closing handle.
template <class T, class Op>
T with_filter(VyxRedisDedupHandle* h, T closed, Op op) {
  if (h == nullptr || !h->gate.enter()) return closed;
  vyx::ffi::GateHold hold(h->gate);
  std::lock_guard guard(h->lock);
  return op(h->filter);
}

}  // namespace

extern "C" {

VYX_API VyxRedisDedupHandle* vyx_redis_dedup_new(size_t capacity) {
  // Out of memory ends the process: this function has no failure result.
  // 0 is this host's way of leaving the capacity out.
  vyx::frontend::DedupOptions options;
  if (capacity != 0) options.capacity = capacity;
  auto* h = new VyxRedisDedupHandle(options);
  vyx::ffi::keep_shell(h->shell);
  return h;
}

VYX_API void vyx_redis_dedup_free(VyxRedisDedupHandle* h) {
  if (h == nullptr || !h->gate.close()) return;
  // Calls still inside after the limit keep the ids: leaking beats releasing under them.
  if (!h->gate.drain(vyx::ffi::kDrainLimit)) return;
  std::lock_guard guard(h->lock);
  h->filter = vyx::bus::RedisStreamDedup::with_capacity(1);
}

VYX_API int32_t vyx_redis_dedup_is_duplicate(VyxRedisDedupHandle* h, const char* id) {
  if (h == nullptr || id == nullptr) return VYX_ERR_NULL;
  const std::string_view text(id);
  if (!vyx::core::is_valid_utf8(text)) return VYX_ERR_NOT_UTF8;
  try {
    return with_filter<int32_t>(h, VYX_ERR_NULL, [&](auto& f) {
      return f.is_duplicate(text) ? VYX_DEDUP_DUPLICATE : VYX_DEDUP_NEW;
    });
  } catch (...) {
    return VYX_ERR_NULL;  // out of memory while recording the id
  }
}

VYX_API size_t vyx_redis_dedup_len(VyxRedisDedupHandle* h) {
  return with_filter<size_t>(h, 0, [](auto& f) { return f.len(); });
}

VYX_API size_t vyx_redis_dedup_capacity(VyxRedisDedupHandle* h) {
  return with_filter<size_t>(h, 0, [](auto& f) { return f.capacity(); });
}

VYX_API int32_t vyx_redis_dedup_is_empty(VyxRedisDedupHandle* h) {
  return with_filter<int32_t>(h, VYX_ERR_NULL,
                             [](auto& f) { return f.len() == 0 ? VYX_DEDUP_EMPTY : VYX_DEDUP_NOT_EMPTY; });
}

VYX_API void vyx_redis_dedup_clear(VyxRedisDedupHandle* h) {
  with_filter<int>(h, 0, [](auto& f) {
    f.clear();
    return 0;
  });
}

}  // extern "C"
