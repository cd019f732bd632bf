// The deadlines of the node's unary calls, on one timer. A call registers its deadline while it
// waits for its response; once the deadline passes, the timer takes the call's pending entry,
// which closes the call's response receiver, and the call, finding its wait ended past its
// deadline, reports the time-out. So a call's wait is one receive, with no timer or race of
// its own.
//
// Calls register and leave from any thread without touching the timer, except one whose
// deadline comes before every armed one (rare: deadlines mostly grow), which re-arms it on the
// timer's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/rt/task_group.h"
#include "mesh/rpc/pending.h"

namespace vyx::mesh::node::rpc_client {

class CallDeadlines : public std::enable_shared_from_this<CallDeadlines> {
 public:
  using Clock = std::chrono::steady_clock;

  // The timer runs on `ex`; an expired call's entry is taken from `pending`.
  CallDeadlines(const boost::asio::any_io_executor& ex, std::shared_ptr<rpc::RpcClientPending> pending);
  CallDeadlines(const CallDeadlines&) = delete;
  CallDeadlines& operator=(const CallDeadlines&) = delete;

  // A call's place in the table, from its making until it goes (or its deadline expired it):
  // the call `call_id` of the pending table until `deadline`.
  class Registration {
   public:
    Registration(std::shared_ptr<CallDeadlines> table, Clock::time_point deadline, std::uint64_t call_id)
        : table_(std::move(table)), deadline_(deadline), call_id_(call_id) {
      table_->enter(deadline_, call_id_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { table_->leave(deadline_, call_id_); }

   private:
    std::shared_ptr<CallDeadlines> table_;
    Clock::time_point deadline_;
    std::uint64_t call_id_;
  };

  // A member of the node's tasks for the node's life: once the node stops, or its runtime
  // cancels its tasks, the timer is set for the calls still registered, and cancelled when
  // there are none. Left armed for calls that have gone, its wait would hold the runtime's
  // shutdown for its grace while another holder (a log's replication) keeps the node.
  static rt::awaitable<void> disarm_at_stop(std::weak_ptr<CallDeadlines> table, rt::StopSignal stop);

  // The calls registered now (for tests).
  std::size_t size() const;

 private:
  void enter(Clock::time_point deadline, std::uint64_t call_id);
  void leave(Clock::time_point deadline, std::uint64_t call_id);
  // On the strand: the timer set for the earliest deadline registered (cancelled when none).
  void arm_on_strand();
  // On the strand: every call past its deadline loses its pending entry; then re-armed.
  void expire_on_strand();

  mutable std::mutex mu_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> entries_;  // guarded by mu_
  Clock::time_point armed_at_ = Clock::time_point::max();        // guarded by mu_
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // touched on the strand only
  std::shared_ptr<rpc::RpcClientPending> pending_;
};

}  // namespace vyx::mesh::node::rpc_client
