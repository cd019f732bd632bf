// The frame of the log and model functions: the handle shell (a shared reference to a core
// object behind the call gate, never returned to the allocator), the runtime those functions
// block on, their JSON reading and writing, and the stream handles shared by tails and watches.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/rt/block_on.h"
#include "core/rt/mutex.h"
#include "core/rt/per_process.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "ffi/common.h"
#include "ffi/gate.h"
#include "vyx/vyx.h"

namespace vyx::ffi {

// A handle over one shared core object. The release drops the reference once no call is
// inside (or gives up after the drain limit, leaving the object alive); the shell stays
// allocated and refuses every later call with VYX_ERR_CLOSING.
template <class T>
struct Shell {
  explicit Shell(std::shared_ptr<T> v) : inner(std::move(v)) { keep_shell(link); }
  std::shared_ptr<T> inner;
  CallGate gate;
  ShellLink link;
  std::uint64_t forks = rt::fork_generation();  // of the process that made the handle
};

// False, with vyx_last_error saying why, in a child made by fork() after a handle was made: the
// object behind it stays the parent's (a model's write took the seq the parent wrote next and
// damaged its log; its locks may be held by a parent thread for good).
inline bool in_own_process(std::uint64_t forks) noexcept {
  if (rt::fork_generation() == forks) return true;
  set_last_error("this handle belongs to the process that made it, not to a child made by fork(): a handle made "
                 "before the fork cannot be used in the child");
  return false;
}

template <class T>
void release_shell(Shell<T>* h) noexcept {
  if (h == nullptr || !h->gate.close()) return;
  if (!h->gate.drain(kDrainLimit)) return;  // calls still inside keep the object
  h->inner.reset();
}

// A call counted into a shell; `ok` is false (nothing counted) when the shell is closing.
template <class T>
struct Entered {
  explicit Entered(Shell<T>* h) noexcept : shell(h), ok(in_own_process(h->forks) && h->gate.enter()) {}
  ~Entered() {
    if (ok) shell->gate.leave();
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  T& operator*() const noexcept { return *shell->inner; }
  T* operator->() const noexcept { return shell->inner.get(); }
  Shell<T>* shell;
  bool ok;
};

// The release of a handle whose calls may wait without a limit (a tail's or watch's next, a
// model's waits): its free ends the waits of the calls still inside it, which then answer
// VYX_ERR_CLOSING, rather than holding the free for its whole drain limit and waiting on after
// it. A group without members: its stop signal is the release. It goes with the handle's
// object once no call is inside, as the shell stays allocated.
struct StreamRelease {
  StreamRelease();
  // Only while a call is inside (the free resets it once none is).
  rt::StopSignal signal() const { return group->signal(); }
  std::optional<rt::TaskGroup> group;
};

template <class T>
struct WaitingShell : Shell<T> {
  using Shell<T>::Shell;
  StreamRelease release;
};

template <class T>
void release_waiting_shell(WaitingShell<T>* h) noexcept {
  if (h == nullptr || !h->gate.close()) return;
  h->release.group->stop();
  if (!h->gate.drain(kDrainLimit)) return;  // calls still inside keep the object
  h->inner.reset();
  h->release.group.reset();
}

// The runtime every blocking log and model function waits on: built by the first caller,
// never shut down. A blocking function called from a thread inside any runtime of the library
// ends the process after the FATAL line.
const rt::Handle& zuzove_runtime();
void refuse_inside_runtime() noexcept;

template <class T>
T run_blocking(rt::awaitable<T> op) {
  refuse_inside_runtime();
  return rt::block_on(zuzove_runtime(), std::move(op), {});
}

// A NUL-terminated argument as UTF-8 text; nullopt when it is not.
std::optional<std::string_view> utf8_arg(const char* p) noexcept;

// A JSON record: an object whose known keys are picked out (null counts as absent, a key given
// twice is refused), or an array of the values in field order with at most `fields.size()` and
// at least `min_array` elements. VYX_ERR_NOT_UTF8 or VYX_ERR_INVALID on failure.
struct JsonRecord {
  core::json::Document doc;
  std::vector<std::optional<core::json::Value>> values;
};
std::expected<JsonRecord, int32_t> read_record(const char* text, std::span<const char* const> fields,
                                               std::size_t min_array);

// Typed reads of a present value; VYX_ERR_INVALID on a type or range mismatch.
std::expected<std::uint64_t, int32_t> json_u64(const core::json::Value& v, std::uint64_t max = UINT64_MAX);
std::expected<bool, int32_t> json_bool(const core::json::Value& v);
std::expected<std::string_view, int32_t> json_text(const core::json::Value& v);
std::expected<double, int32_t> json_number(const core::json::Value& v);
std::expected<std::vector<std::string>, int32_t> json_texts(const core::json::Value& v);
std::expected<std::vector<std::uint64_t>, int32_t> json_u64s(const core::json::Value& v);

// Stores a copy of `json` through the out parameters (VYX_OK), or null and 0 with
// VYX_ERR_INTERNAL when it holds a NUL byte.
int32_t write_json_out(std::string_view json, char** out_json, size_t* out_len) noexcept;

// Appends `s` to `out` as a JSON string.
void append_json_text(std::string& out, std::string_view s);

}  // namespace vyx::ffi
