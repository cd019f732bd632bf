// The state machine of a unary service: frames in, one handler task per accepted REQUEST,
// exactly one response per answered frame through the responder. It publishes nothing
// itself and knows nothing of admission: the owning server decides which frames reach it.
#pragma once

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/rpc/admission_record.h"
#include "mesh/rpc/served_calls.h"
#include "mesh/rpc/handler.h"
#include "mesh/rpc/metrics.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vyx::mesh::rpc {

struct FoldOptions {
  // Handler tasks a service runs at once; a REQUEST beyond it is refused with status 4
  // (Overloaded) without running the handler.
  std::size_t max_concurrent_calls = 1024;
  // Handed to every call's context: the bound on handler jobs of the blocking pool.
  std::shared_ptr<BlockingWorkLimit> blocking;
  // Unary folds: the responder of answers given through a call's UnaryEarlyReply, on the
  // thread that produced them (a blocking thread); empty: the fold's responder.
  std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, RpcResponsePayload)> early_responder;
  // Told of a CANCEL that finds its unary call answered already (or never entered), and of
  // every CANCEL of a call of the streaming shapes: an answer (an item) may still be leaving in
  // pieces, which the cancel ends (the reply path's cut_answer). Empty: such a CANCEL changes
  // nothing of what is leaving.
  std::function<void(const CallKey&)> answered_cancel;
  // The task group the fold's tasks (handler calls, refusals, deadline watches) join: the
  // serving node's, whose shutdown waits for them. None: a group of the fold's own, stopped
  // once the fold and its last call have gone.
  std::optional<rt::TaskGroupRef> tasks;
};

// Where a fold's tasks run (FoldOptions::tasks).
class FoldTasks {
 public:
  FoldTasks(const rt::Handle& rt, const std::optional<rt::TaskGroupRef>& given)
      : own_(given ? nullptr : std::make_shared<rt::TaskGroup>(rt)), ref_(given ? *given : own_->ref()) {}
  const rt::TaskGroupRef& ref() const noexcept { return ref_; }

 private:
  std::shared_ptr<rt::TaskGroup> own_;  // none when the owner handed a group in
  rt::TaskGroupRef ref_;
};

namespace detail {
template <class V>
class KeyTable;
}

// Called from the fold's caller (refusals) and from handler tasks, possibly at once; must
// not wait.
using UnaryResponder = std::function<void(std::uint64_t node, std::uint64_t origin, std::uint64_t call_id,
                                          RpcResponsePayload response)>;

// The owning server holds the fold exclusively while it applies a frame (behind its mutex),
// so frames of one service are applied one at a time, in arrival order. Handler tasks run on
// `rt` and keep what they use alive: calls started before the service closed still answer.
class RpcServerFold {
 public:
  RpcServerFold(rt::Handle rt, std::shared_ptr<RpcHandler> handler, UnaryResponder responder, FoldOptions options = {});
  ~RpcServerFold();
  RpcServerFold(RpcServerFold&&) noexcept;

  void set_metrics(std::shared_ptr<ServiceMetricsAtomic> metrics) { metrics_ = std::move(metrics); }

  // Handles REQUEST and CANCEL frames; never waits. `admission` is present only for frames
  // that passed organisation admission: their "vyx-org-admission" headers are removed before
  // the handler sees the request.
  void apply_frame(std::uint64_t caller_node, const SharedBytes& frame, std::optional<OrgAdmissionRecord> admission);

  std::size_t in_flight() const;
  // Ends the calls of a caller gone (see ServedCalls); holds the calls' shared state weakly.
  CallerGone caller_gone() const;
  // Ends every call in flight, its server going away (see ServedCalls); holds the calls'
  // shared state weakly.
  AllCallsEnded all_calls_ender() const;

  struct Shared;  // what the handler tasks share with the fold

 private:
  rt::Handle rt_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
};

}  // namespace vyx::mesh::rpc
