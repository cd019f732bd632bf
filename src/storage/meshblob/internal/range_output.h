#pragma once

// The output buffer of one range read, filled out of order.
//
// A read assembles its range from chunks taken in content order. Appending them one after
// another to a freshly reserved buffer makes the one reading task pay for every page fault and
// every byte copied, which for a large range costs more than reading and checking the chunks on
// many threads. A RangeOutput instead sizes its buffer on the blocking pool (with Prefault
// faulting it in ahead) while the first chunks are still being read, gives each chunk its place
// as the read takes it, and copies the chunks into their places on the blocking pool, a few at
// a time. Chunks taken before the buffer is sized wait for it without holding up the read.
// Small ranges are sized at once and copied in place, on the calling task.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "storage/meshblob/internal/prefault.h"
#include "storage/rezaz/event.h"

namespace vyx::meshblob::detail {

class RangeOutput {
 public:
  // Copies into the buffer running at once.
  static constexpr std::size_t kCopies = 4;

  // An output of `size` bytes, in `reuse`'s memory when it already holds at least that many
  // bytes (they are written over; nothing is zeroed or faulted in), else in a buffer sized as
  // described above (`reuse`'s capacity counts).
  explicit RangeOutput(std::size_t size, Bytes reuse = {});
  RangeOutput(const RangeOutput&) = delete;
  RangeOutput& operator=(const RangeOutput&) = delete;
  // An output neither finished nor abandoned (its read was cancelled) leaves its jobs to end
  // on their own; they hold the buffer and the payloads they copy.
  ~RangeOutput();

  // Places bytes [from, to) of `payload` after everything placed before.
  rt::awaitable<void> put(const rezaz::Payload& payload, std::size_t from, std::size_t to);
  // Every byte placed, in a buffer as long as the bytes placed (which is `size` when the read
  // covered its range).
  rt::awaitable<Bytes> finish();
  // Waits for the jobs of a read that failed; the bytes are dropped.
  rt::awaitable<void> abandon();

 private:
  struct Copy {
    rezaz::Payload payload;
    std::size_t from = 0, to = 0, at = 0;
  };
  struct Buffer {
    Bytes bytes;
  };
  // Starts the copies waiting for the buffer once it is sized.
  rt::awaitable<void> start_ready();
  rt::awaitable<void> start(Copy copy);
  rt::awaitable<void> settle();

  std::shared_ptr<Buffer> buffer_ = std::make_shared<Buffer>();
  std::size_t placed_ = 0;
  std::optional<rt::Handle> runtime_;
  std::optional<Prefault> prefault_;
  std::optional<rt::JoinHandle<void>> sizing_;  // until the buffer is sized
  std::vector<Copy> waiting_;                  // taken before it was
  std::deque<rt::JoinHandle<void>> copies_;
};

}  // namespace vyx::meshblob::detail
