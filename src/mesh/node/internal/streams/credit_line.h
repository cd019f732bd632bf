// The sends of a stream that wait for its credit or for room in its windows, in the order they
// began waiting. Only the first of them waits on the stream's signal (StreamState's
// credit_raised, which wakes every task waiting on it at each grant and acknowledgement); the
// others wait for their turn, which comes when the one ahead of them leaves: once its send is
// done, failed or cut short. So a grant wakes one send, and each send that leaves on it hands
// the turn to the next, which takes what credit is left or waits for the next grant itself; a
// thousand sends waiting on one stream cost a grant the same as one.
//
// Places are kept in a table of the process, one line per stream with anyone in it: a stream
// reached through several handles or calls has the one line.
#pragma once

#include <chrono>
#include <memory>

#include "core/rt/runtime.h"
#include "transport/stream_state.h"

namespace vyx::mesh::node::streams {

class CreditLine;
struct CreditWaiter;

// One send's place in the line of its stream; leaving (the place destroyed) hands the turn on.
class CreditPlace {
 public:
  CreditPlace() = default;
  explicit CreditPlace(const std::shared_ptr<transport::StreamState>& stream);
  ~CreditPlace();
  CreditPlace(CreditPlace&&) noexcept;
  CreditPlace& operator=(CreditPlace&&) noexcept;
  CreditPlace(const CreditPlace&) = delete;
  CreditPlace& operator=(const CreditPlace&) = delete;

  // Whether this place holds the place of the stream `stream` (a stream re-created under the
  // same id is another one).
  bool of(const transport::StreamState* stream) const noexcept;
  // Whether the send is first in line: the one that waits on the stream's signal.
  bool first() const;
  // Returns true once the send is first in line (at once when it is), false when `until`
  // passed first (time_point::max(): no bound). Cancelling the caller ends the wait; the place
  // stays until it is destroyed.
  rt::awaitable<bool> turn(std::chrono::steady_clock::time_point until) const;

  // How many places the lines of this process hold now.
  static std::size_t waiting();

 private:
  void leave() noexcept;
  std::shared_ptr<CreditLine> line_;
  std::shared_ptr<CreditWaiter> waiter_;
};

}  // namespace vyx::mesh::node::streams
