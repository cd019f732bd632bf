/*
 * Decodes the events of a traversal packet and turns them into answers, forwarded messages,
 * completed waiters or scheduled punches. The state shared with the connecting side is the
 * TraversalState in the handles: waiters are kept there, and a rendezvous message completes one
 * only if its predicate accepts the sender.
 */
#include "mesh/node/internal/intake/rendezvous_intake.h"

#include <array>

#include "mesh/node/internal/connect/punch.h"
#include "transport/header.h"
#include "transport/traversal/reflex.h"
#include "transport/traversal/rendezvous.h"

namespace vyx::mesh::node::intake {

namespace {

using connect::TraversalHandles;
using transport::SocketAddress;

void answer_probe(const TraversalHandles& h, std::uint64_t sender) {
  auto route = h.peer_route(sender);
  if (!route) return;
  const auto reply = transport::reflex::encode_response(route->address);
  // The encoded reply is copied into Bytes because the spawned send can outlive this call.
  h.tasks.spawn(connect::send_on_session(h.socket, route->session, route->address,
                                        transport::SUBPROTOCOL_REFLEX, Bytes(reply.begin(), reply.end())));
}

void on_introduce(const TraversalHandles& h, const transport::PunchIntroduce& intro, std::uint64_t sender) {
  connect::TraversalState& t = *h.traversal;
  bool other_coordinator = false;
  const bool solicited = t.complete_introduction(
      intro.peer,
      [&](const connect::IntroductionWaiter& w) {
        // The flag stays false unless a waiter is offered to this predicate, which tells no waiter
        // at all from one that expects another coordinator.
        other_coordinator = w.coordinator != sender;
        return !other_coordinator;
      },
      connect::PunchIntroduceOutcome{intro, transport::PunchRefusalReason::kUnspecified});
  // This node asked for the introduction, so it needs no admission and passes an empty slot.
  if (solicited) {
    connect::schedule_punch(h, sender, intro, connect::TrainSlot());
    return;
  }
  // This node awaits the peer through a different coordinator, so the introduction is dropped
  // outright rather than given a second chance as unsolicited.
  if (other_coordinator) return;
  auto admission = connect::unsolicited_introduce_permitted(h, intro, sender);
  if (admission.permitted) connect::schedule_punch(h, sender, intro, std::move(admission.slot));
}

}  // namespace

void handle_reflex(const TraversalHandles& h, const transport::SharedBytes& payload, std::uint16_t event_count,
                   std::uint64_t sender) {
  if (sender == 0) return;
  for (const auto& event : transport::EventFrame::read_events(payload, event_count)) {
    auto msg = transport::reflex::decode(event.view());
    if (!msg) continue;
    if (std::holds_alternative<transport::reflex::Probe>(*msg)) {
      answer_probe(h, sender);
      continue;
    }
    const SocketAddress observed = std::get<transport::reflex::Reply>(*msg).observed;
    (void)h.traversal->complete_reflex_probe(sender, observed);
  }
}

void handle_rendezvous(const TraversalHandles& h, const transport::SharedBytes& payload, std::uint16_t event_count,
                       std::uint64_t sender) {
  if (sender == 0) return;
  connect::TraversalState& t = *h.traversal;
  for (const auto& event : transport::EventFrame::read_events(payload, event_count)) {
    auto msg = transport::RendezvousMsg::decode(event.view());
    if (!msg) continue;
    if (auto* request = std::get_if<transport::PunchRequest>(&msg->body)) {
      connect::handle_punch_request(h, *request, sender);
    } else if (auto* intro = std::get_if<transport::PunchIntroduce>(&msg->body)) {
      on_introduce(h, *intro, sender);
    } else if (auto* ack = std::get_if<transport::PunchAck>(&msg->body)) {
      // An acknowledgement meant for another requester is passed on. Reaching the completion below
      // means the requester is this node, which is why its own id is filled in.
      if (ack->requester != h.local_node_id) {
        connect::forward_punch_ack(h, *ack, sender);
        continue;
      }
      (void)t.complete_punch_ack(
          ack->acker, [&](const connect::PunchAckWaiter& w) { return w.coordinator == sender; },
          transport::PunchAck{ack->acker, h.local_node_id, ack->request_id});
    } else if (auto* refusal = std::get_if<transport::PunchRefusal>(&msg->body)) {
      (void)t.complete_introduction(
          refusal->target,
          [&](const connect::IntroductionWaiter& w) {
            // The request id keeps a late refusal from ending a newer attempt: with request 8
            // waiting, a refusal of 7 from the same coordinator changes nothing.
            return w.coordinator == sender && w.request_id == refusal->request_id;
          },
          connect::PunchIntroduceOutcome{std::nullopt, refusal->reason});
    }
  }
}

}  // namespace vyx::mesh::node::intake
