/*
 * Hands out consecutive places in one buffer and copies payload slices into them. An empty
 * runtime_ after construction marks the small case, where each slice is copied on the spot.
 * Otherwise slices collect in waiting_ until the sizing job has ended, and then go out as jobs on
 * the blocking pool.
 */
#include "storage/meshblob/internal/range_output.h"

#include <cstring>

namespace vyx::meshblob::detail {

RangeOutput::RangeOutput(std::size_t size, Bytes reuse) : runtime_(rt::Runtime::current()) {
  buffer_->bytes = std::move(reuse);
  if (!runtime_ || size < Prefault::kMinBytes) {
    runtime_.reset();
    buffer_->bytes.resize(size);
    return;
  }
  if (buffer_->bytes.size() >= size) {
    buffer_->bytes.resize(size);
    return;
  }
  buffer_->bytes.reserve(size);
  // The reserve has to come first, because Prefault works on the capacity beyond the size. The
  // resize in the job below then stays within that capacity and does not move the memory being
  // faulted in.
  prefault_.emplace(buffer_->bytes);
  sizing_ = runtime_->spawn_blocking([b = buffer_, size] { b->bytes.resize(size); });
}

RangeOutput::~RangeOutput() = default;

rt::awaitable<void> RangeOutput::put(const rezaz::Payload& payload, std::size_t from, std::size_t to) {
  // The place is fixed before the first suspension, so places follow the order of the calls:
  // slices of 100 and 50 bytes land at 0 and 100 whichever copy ends first.
  Copy copy{payload, from, to, placed_};
  placed_ += to - from;
  if (to == from) co_return;
  if (!runtime_) {
    std::memcpy(buffer_->bytes.data() + copy.at, copy.payload.data() + from, to - from);
    co_return;
  }
  if (sizing_ && sizing_->is_finished()) co_await start_ready();
  if (sizing_) {
    waiting_.push_back(std::move(copy));
    co_return;
  }
  co_await start(std::move(copy));
}

rt::awaitable<void> RangeOutput::start_ready() {
  co_await sizing_->wait();
  sizing_.reset();
  // The buffer is whole: what the prefault would still touch is being written anyway.
  prefault_.reset();
  for (auto& c : waiting_) co_await start(std::move(c));
  waiting_.clear();
}

rt::awaitable<void> RangeOutput::start(Copy copy) {
  // At the limit only the oldest copy is waited for; the others keep running.
  if (copies_.size() >= kCopies) co_await settle();
  copies_.push_back(runtime_->spawn_blocking([b = buffer_, c = std::move(copy)] {
    std::memcpy(b->bytes.data() + c.at, c.payload.data() + c.from, c.to - c.from);
  }));
}

rt::awaitable<void> RangeOutput::settle() {
  co_await copies_.front().wait();
  copies_.pop_front();
}

rt::awaitable<Bytes> RangeOutput::finish() {
  if (sizing_) co_await start_ready();
  while (!copies_.empty()) co_await settle();
  prefault_.reset();
  Bytes out = std::move(buffer_->bytes);
  out.resize(placed_);
  co_return out;
}

rt::awaitable<void> RangeOutput::abandon() {
  waiting_.clear();
  if (sizing_) {
    (void)co_await sizing_->result();
    sizing_.reset();
  }
  while (!copies_.empty()) {
    (void)co_await copies_.front().result();
    copies_.pop_front();
  }
  prefault_.reset();
}

}  // namespace vyx::meshblob::detail
