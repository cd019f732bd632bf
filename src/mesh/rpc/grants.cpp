/*
 * Sends flow-control credit back to the peers of a stream without making the granting code wait.
 * For request streams, the emitter queues grants and a single task drains the queue, adds up the
 * credit of each call and publishes the sums one after another. For response streams, each grant
 * becomes its own frame in its own task, with no merging. Publish results are dropped in both
 * cases.
 */
#include "mesh/rpc/grants.h"

#include "core/rt/channel.h"
#include "core/rt/task_group.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/reply.h"

#include <limits>
#include <map>
#include <tuple>

namespace vyx::mesh::rpc {

namespace {

struct Grant {
  std::uint64_t destination, origin, call_id;
  std::uint32_t credit;
};

rt::awaitable<void> grant_task(std::shared_ptr<RpcNode> node, std::string service, rt::Receiver<Grant> rx) {
  while (true) {
    auto first = co_await rx.recv();
    // An empty result means that the senders are gone and the queue is drained, which is how the
    // task ends.
    if (!first) co_return;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint32_t> merged;
    auto add = [&](const Grant& g) {
      std::uint32_t& total = merged[{g.destination, g.origin, g.call_id}];
      // Added in 64 bits because a 32-bit sum could wrap: 4294967295 + 1 would become 0, whereas
      // here it is clamped back to 4294967295.
      const std::uint64_t sum = std::uint64_t{total} + g.credit;
      total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    };
    // Waits for one grant, then takes whatever else is queued without waiting. Three queued grants
    // of 1 for the same call leave as one frame with credit 3.
    add(*first);
    while (auto more = rx.try_recv()) add(*more);
    // No structured bindings in coroutines: g++ 12 does not keep them in the frame.
    for (const auto& entry : merged) {
      const std::uint64_t destination = std::get<0>(entry.first);
      const std::uint64_t origin = std::get<1>(entry.first);
      const std::uint64_t call_id = std::get<2>(entry.first);
      const std::uint32_t credit = entry.second;
      auto reply = make_reply_channel(service, origin);
      // Without a reply channel this call's merged credit is discarded, and the loop goes on with
      // the other calls.
      if (!reply) continue;
      std::optional<std::uint64_t> target;
      // A destination of 0 stands for an unknown caller node, so no target is passed.
      if (destination != 0) target = destination;
      auto op = publish_response_to_caller(*node, target, *reply,
                                           build_request_grant_frame(node->origin_hash(), call_id, credit), origin,
                                           destination != 0, kCreditStallLimit);
      (void)co_await std::move(op);
    }
  }
}

rt::awaitable<void> stream_grant_task(std::shared_ptr<RpcNode> node, std::uint64_t peer, std::uint64_t channel_hash,
                                      Bytes frame) {
  auto op = publish_to_peer(*node, peer, channel_hash, channel_stream_id(channel_hash), std::move(frame));
  (void)co_await std::move(op);
}

}  // namespace

GrantEmitter build_request_grant_emitter(const rt::Handle& rt, std::shared_ptr<RpcNode> node, std::string service) {
  auto [tx, rx] = rt::unbounded_channel<Grant>();
  // The emitter holds the grant task's group: the task ends once every copy of the emitter,
  // and with them the queue's sender, is gone.
  auto task = std::make_shared<rt::TaskGroup>(rt);
  // The task gets only the receiver. If it also held a sender, the queue would never close and the
  // task would not end.
  task->spawn(grant_task(std::move(node), std::move(service), std::move(rx)));
  return [tx = std::move(tx), task = std::move(task)](std::uint64_t destination, std::uint64_t origin,
                                                      std::uint64_t call_id, std::uint32_t credit) {
    (void)tx.try_send(Grant{destination, origin, call_id, credit});
  };
}

void spawn_grant_publish(const rt::TaskGroupRef& tasks, std::shared_ptr<RpcNode> node, std::uint64_t peer,
                         std::uint64_t channel_hash, std::uint64_t origin, std::uint64_t call_id, std::uint32_t credit) {
  // The same channel hash serves as the frame's route word, the publish channel and the base of
  // the stream id, so the three agree.
  tasks.spawn(stream_grant_task(std::move(node), peer, channel_hash,
                             build_stream_grant_frame(origin, call_id, channel_hash, credit)));
}

}  // namespace vyx::mesh::rpc
