/*
 * Drives the client's table of open RPC calls by hand, with no network or server. A test registers
 * calls in the table, hands encoded frames to a fold that shares it, and reads the results with
 * non-blocking receives on the channels that registration returned. Node failures, stream resets,
 * cancellation and shutdown are played by calling the table directly. Nothing here has to wait, so
 * an Empty receive means the call is still open and a Closed one that its sending side is gone.
 * The last two tests cover call id minting and the wording of errors.
 */
#include <gtest/gtest.h>

#include "core/random.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/pending.h"
#include "rpc_test_util.h"

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <thread>

namespace vyx::mesh::rpc {
namespace {

using namespace testing;

// The 9 and the route are the same for all calls. The sender that a call is matched against is the
// second argument of apply_inbound, so a test picks the answering node there and not in the frame.
SharedBytes response_frame(std::uint64_t call_id, const RpcResponsePayload& r) {
  return shared_copy(insert_rpc_route(build_response_frame(9, call_id, r), 0xAB));
}
// Without headers a response to a streaming call is its final one: the body becomes a chunk and
// the stream ends after it.
RpcResponsePayload ok(std::string_view body, Headers h = {}) {
  return RpcResponsePayload{RpcStatus::Fixed::Ok, std::move(h), shared_text(body)};
}
Headers marker(std::string_view v) { return {{"vrpc-streaming", bytes_of(v)}}; }

// The fold works on the same table the test registers in, so the effect of a frame shows through
// `pending`. `pending` must stay declared before `fold`, whose initializer reads it, since members
// are initialized in declaration order.
struct PendingFixture {
  std::shared_ptr<RpcClientPending> pending = std::make_shared<RpcClientPending>();
  RpcClientFold fold{pending};
};

TEST(ClientPending, UnaryResponseReachesItsCallFromTheExpectedNodeOnly) {
  PendingFixture f;
  auto rx = f.pending->register_unary(5, 100);
  // The call is bound to node 100. A frame with the right call id from node 200 must neither
  // answer the call nor remove it, or any peer could end it.
  f.fold.apply_inbound(response_frame(5, ok("wrong node")), 200);
  // Empty, not Closed: the entry and its sender are still there, waiting for the right node.
  EXPECT_EQ(rx.try_recv().error(), rt::Error::Empty);
  Bytes exact = insert_rpc_route(build_response_frame(9, 5, ok("x")), 1);
  exact.resize(32);  // no payload: fails to decode at "status"
  f.fold.apply_inbound(shared_copy(exact), 100);
  // 28 bytes end inside the 32 that come before the payload, so this cut fails earlier than the
  // one above. Neither may use up the entry, as the valid frame below still has to reach it.
  exact.resize(28);
  f.fold.apply_inbound(shared_copy(exact), 100);
  EXPECT_EQ(rx.try_recv().error(), rt::Error::Empty);
  f.fold.apply_inbound(response_frame(5, ok("right")), 100);
  auto r = rx.try_recv();
  // Two layers: the receive itself succeeded, and what it delivered is a response and not a
  // CallLost reason.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(text_of((*r)->body), "right");
  EXPECT_FALSE(f.pending->contains(5));
  f.fold.apply_inbound(response_frame(5, ok("late")), 100);  // dropped without harm
}

TEST(ClientPending, ASecondRegistrationDropsTheFirst) {
  PendingFixture f;
  auto first = f.pending->register_unary(5, 0);
  // Same id again: the new entry takes the place of the old one, whose receiver then reads Closed
  // instead of waiting for an answer that goes to the second.
  auto second = f.pending->register_unary(5, 0);
  EXPECT_EQ(first.try_recv().error(), rt::Error::Closed);
  // Registered for node 0, which stands for any node, so an answer from node 7 is accepted.
  f.fold.apply_inbound(response_frame(5, ok("b")), 7);
  EXPECT_EQ(text_of(second.try_recv().value()->body), "b");
}

// Turns what is queued now into short strings, so a whole stream compares as one list. The loop
// stops on Empty and on Closed alike; a test that must know whether the call is still open asks
// contains() as well.
std::vector<std::string> drain(StreamItemReceiver& rx) {
  std::vector<std::string> out;
  while (auto item = rx.try_recv()) {
    switch (item->kind) {
      case StreamItem::Kind::Chunk: out.push_back("chunk:" + text_of(item->body)); break;
      case StreamItem::Kind::End: out.push_back("end"); break;
      case StreamItem::Kind::Error: out.push_back("error:" + std::to_string(item->response.status.code())); break;
      case StreamItem::Kind::Truncated: out.push_back("truncated"); break;
      case StreamItem::Kind::Withdrawn: out.push_back("withdrawn"); break;
      case StreamItem::Kind::Broken: out.push_back("broken"); break;
      case StreamItem::Kind::PeerFailed: out.push_back("peer failed"); break;
      case StreamItem::Kind::PeerRestarted: out.push_back("peer restarted"); break;
      case StreamItem::Kind::ShutDown: out.push_back("shut down"); break;
    }
  }
  return out;
}

TEST(ClientPending, StreamingResponsesBecomeItems) {
  struct Case {
    const char* name;
    std::vector<RpcResponsePayload> frames;
    std::vector<std::string> items;
    // Whether the table still holds the call after the last frame: true just for the stream that
    // has had no end and no error.
    bool entry_left;
  };
  // An empty body still counts as a chunk under "continue" but adds none under "end", hence
  // "chunk:" and then a bare "end" in the first case. In the error case the first frame removes
  // the entry, so "after" finds no call and yields nothing.
  const std::vector<Case> cases = {
      {"continue chunks then end",
       {ok("a", marker("continue")), ok("", marker("continue")), ok("", marker("end"))},
       {"chunk:a", "chunk:", "end"},
       false},
      {"final body without header", {ok("last")}, {"chunk:last", "end"}, false},
      {"marker name is case-sensitive", {ok("x", {{"VRPC-Streaming", bytes_of("continue")}})}, {"chunk:x", "end"}, false},
      {"error status", {RpcResponsePayload{RpcStatus::Fixed::Unassigned2, {}, {}}, ok("after")}, {"error:2"}, false},
      {"still open", {ok("a", marker("continue"))}, {"chunk:a"}, true},
  };
  for (const Case& c : cases) {
    PendingFixture f;
    auto rx = f.pending->register_streaming(5, 0);
    for (const auto& r : c.frames) f.fold.apply_inbound(response_frame(5, r), 1);
    EXPECT_EQ(f.pending->contains(5), c.entry_left) << c.name;
    // Items already queued outlive the entry, so draining after the call has left the table still
    // gives the full list.
    auto items = drain(rx);
    EXPECT_EQ(items, c.items) << c.name;
  }
}

// A stream whose entry goes before the server ended it (its cancel token fired, or it was
// withdrawn with its target) must not read as complete.
TEST(ClientPending, AStreamRemovedBeforeItsEndIsWithdrawnNotEnded) {
  PendingFixture f;
  auto rx = f.pending->register_streaming(5, 0);
  f.fold.apply_inbound(response_frame(5, ok("a", marker("continue"))), 1);
  // True says an entry was there to remove. The chunk queued before it is still delivered, ahead
  // of the withdrawal.
  EXPECT_TRUE(f.pending->remove(5));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"chunk:a", "withdrawn"}));
  EXPECT_FALSE(rx.try_recv().has_value());  // once only

  auto ended = f.pending->register_streaming(6, 0);
  f.fold.apply_inbound(response_frame(6, ok("", marker("end"))), 1);
  // The end marker had already taken the entry out, so there is nothing to remove and no
  // "withdrawn" follows the "end".
  EXPECT_FALSE(f.pending->remove(6));
  EXPECT_EQ(drain(ended), std::vector<std::string>{"end"});
}

TEST(ClientPending, AnOverflowingItemQueueBreaksTheStreamInsteadOfGrowing) {
  PendingFixture f;
  auto rx = f.pending->register_streaming(5, 0);
  // The first kStreamItemCapacity chunks fill the queue, the next one breaks the stream and
  // removes its entry, and the last four find no call.
  for (std::size_t i = 0; i < kStreamItemCapacity + 5; ++i) {
    f.fold.apply_inbound(response_frame(5, ok("c", marker("continue"))), 1);
  }
  EXPECT_FALSE(f.pending->contains(5));
  auto items = drain(rx);
  // One more than the capacity: the truncation notice reaches the reader although the queue is
  // full, so a reader cannot take the cut stream for one that is merely slow.
  ASSERT_EQ(items.size(), kStreamItemCapacity + 1);
  EXPECT_EQ(items.back(), "truncated");
}

// A node that gave up resending a packet of a reply stream, or shut down, resets it: the calls
// answered on that stream by that node end with Broken instead of waiting for the frame.
TEST(ClientPending, AResetReplyStreamEndsTheCallsAnsweredOnItOnly) {
  PendingFixture f;
  constexpr std::uint64_t kReply = 0x0001'0000'0000'0077ull;
  // The arguments are call id, node and reply stream. Calls 1, 2, 3, 8 and 9 match the reset
  // below; 4 differs in its stream, 5 in its node, and 6 and 7 name no stream.
  auto hit = f.pending->register_streaming(1, 50, kReply);
  auto duplex = f.pending->register_duplex(2, 50, kReply);
  // Bound to no node, so the stream alone decides and a reset from node 50 reaches it.
  auto any_node = f.pending->register_streaming(3, 0, kReply);
  auto other_stream = f.pending->register_streaming(4, 50, kReply + 1);
  auto other_node = f.pending->register_streaming(5, 51, kReply);
  auto no_stream = f.pending->register_streaming(6, 50);
  auto unary = f.pending->register_unary(7, 50);
  auto unary_hit = f.pending->register_unary(8, 50, kReply);
  auto client_hit = f.pending->register_client_streaming(9, 50, kReply);
  f.fold.apply_inbound(response_frame(1, ok("a", marker("continue"))), 50);

  EXPECT_EQ(f.pending->break_streams(50, kReply), 5u);
  // The receive succeeds and carries the reason. A caller can thus tell a broken stream from a
  // channel that closed without a word.
  EXPECT_EQ(unary_hit.try_recv().value(), std::unexpected(CallLost::Broken));
  EXPECT_EQ(client_hit.response.try_recv().value(), std::unexpected(CallLost::Broken));
  EXPECT_FALSE(f.pending->contains(8) || f.pending->contains(9));
  EXPECT_EQ(drain(hit), (std::vector<std::string>{"chunk:a", "broken"}));
  EXPECT_FALSE(hit.try_recv().has_value()) << "once only";
  EXPECT_EQ(drain(duplex.items), std::vector<std::string>{"broken"});
  EXPECT_EQ(drain(any_node), std::vector<std::string>{"broken"});
  for (std::uint64_t id : {4, 5, 6, 7}) EXPECT_TRUE(f.pending->contains(id)) << id;
  EXPECT_EQ(f.pending->break_streams(50, kReply), 0u);
  // Calls 6 and 7 are open on node 50 without a reply stream, and a stream of 0 must not sweep
  // them up.
  EXPECT_EQ(f.pending->break_streams(50, 0), 0u) << "an unknown stream breaks nothing";
  f.fold.apply_inbound(response_frame(4, ok("b", marker("continue"))), 50);
  EXPECT_EQ(drain(other_stream), std::vector<std::string>{"chunk:b"});
}

// A server declared failed, or heard as a new incarnation, ends the calls addressed to it, each
// told why; the calls to other nodes, or to any node, stay.
TEST(ClientPending, WithdrawingTheCallsToANodeTellsEachWhy) {
  for (const CallLost why : {CallLost::PeerFailed, CallLost::Restarted}) {
    PendingFixture f;
    auto unary = f.pending->register_unary(1, 50);
    auto client = f.pending->register_client_streaming(2, 50);
    auto stream = f.pending->register_streaming(3, 50);
    const std::uint64_t others[][2] = {{4, 51}, {5, 0}};  // {call, node}: another node, any node
    for (const auto& [id, node] : others) (void)f.pending->register_unary(id, node);
    EXPECT_EQ(f.pending->withdraw_calls_to(50, why), 3u);
    EXPECT_EQ(unary.try_recv().value(), std::unexpected(why));
    EXPECT_EQ(client.response.try_recv().value(), std::unexpected(why));
    EXPECT_EQ(drain(stream), std::vector<std::string>{why == CallLost::Restarted ? "peer restarted" : "peer failed"});
    EXPECT_TRUE(f.pending->contains(4) && f.pending->contains(5));
    // 0 means "any node" at registration and names no node here, so call 5 stays although it was
    // registered with 0.
    EXPECT_EQ(f.pending->withdraw_calls_to(0, why), 0u);
  }
}

// The calls withdrawn at a verdict whose REQUEST had left are kept for the node, to be told
// should it be heard again; a new incarnation of it runs none of them, and a take forgets them.
TEST(ClientPending, CallsWithdrawnAtAVerdictAreKeptForTheirNodeUntilTaken) {
  PendingFixture f;
  (void)f.pending->register_streaming(1, 50);
  (void)f.pending->register_unary(2, 50);
  (void)f.pending->register_duplex(3, 50);  // its REQUEST never left
  (void)f.pending->register_unary(4, 51);
  f.pending->mark_sent(1, 0x11);
  f.pending->mark_sent(2, 0x22);
  f.pending->mark_sent(4, 0x44);
  // The count covers call 3 too, which is withdrawn like the others. It is missing from the kept
  // list because a server that never got the REQUEST has nothing to be told.
  EXPECT_EQ(f.pending->withdraw_calls_to(50), 3u);
  auto kept = f.pending->take_withdrawn(50);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& w : kept) got.emplace_back(w.call_id, w.request_route);
  // The order of the kept calls is not part of the contract, so they are sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0x11}, {2, 0x22}}));
  EXPECT_TRUE(f.pending->take_withdrawn(50).empty());
  EXPECT_TRUE(f.pending->take_withdrawn(51).empty()) << "its call is still open";

  (void)f.pending->register_unary(5, 51);
  f.pending->mark_sent(5, 0x55);
  EXPECT_EQ(f.pending->withdraw_calls_to(51), 2u);
  (void)f.pending->register_unary(6, 51);
  f.pending->mark_sent(6, 0x66);
  // Counts call 6 alone, as 4 and 5 had already left the table. The restart also clears those two
  // from the kept list, which is why the take below finds nothing for node 51.
  EXPECT_EQ(f.pending->withdraw_calls_to(51, CallLost::Restarted), 1u);
  EXPECT_TRUE(f.pending->take_withdrawn(51).empty());
}

TEST(ClientPending, ClosingTheTableEndsEveryCallAndEachOneRegisteredAfter) {
  PendingFixture f;
  auto unary = f.pending->register_unary(1, 0);
  auto stream = f.pending->register_streaming(2, 0, 9);
  f.fold.apply_inbound(response_frame(2, ok("a", marker("continue"))), 7);
  auto client = f.pending->register_client_streaming(3, 0);
  EXPECT_TRUE(f.pending->close().empty()) << "no REQUEST left for a named node";
  EXPECT_EQ(unary.try_recv().error(), rt::Error::Closed);
  // The stream says why it ended: its own node shut down, not a withdrawal by its caller.
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"chunk:a", "shut down"}));
  EXPECT_EQ(client.response.try_recv().error(), rt::Error::Closed);
  EXPECT_TRUE(f.pending->closed());
  // A closed table hands out a receiver that is already closed and stores no entry, so a call that
  // races with the shutdown fails at once instead of waiting.
  auto late = f.pending->register_unary(4, 0);
  EXPECT_EQ(late.try_recv().error(), rt::Error::Closed);
  EXPECT_EQ(f.pending->size(), 0u);
}

// What the shutdown withdraws at the servers: the calls whose REQUEST left for a named node and
// that no response has ended.
TEST(ClientPending, ClosingTheTableListsTheCallsOpenAtTheirServers) {
  PendingFixture f;
  auto sent = f.pending->register_unary(1, 50);
  auto unsent = f.pending->register_client_streaming(2, 50);
  auto any_node = f.pending->register_unary(3, 0);
  auto answered = f.pending->register_unary(4, 50);
  auto stream = f.pending->register_duplex(5, 60);
  // Call 3 is marked sent but names no node, so there is no server to list it for. Call 2 names
  // one but never left, and call 4 is answered before the close, which leaves 1 and 5.
  for (std::uint64_t id : {1, 3, 4}) f.pending->mark_sent(id, 0xA1);
  f.pending->mark_sent(5, 0xB2);
  f.pending->mark_sent(6, 0xC3);  // no such call: nothing
  f.fold.apply_inbound(response_frame(4, ok("done")), 50);
  ASSERT_TRUE(answered.try_recv().has_value());

  auto open = f.pending->close();
  std::ranges::sort(open, {}, &RpcClientPending::OpenCall::call_id);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ((std::tuple{open[0].call_id, open[0].node, open[0].request_route}), (std::tuple{1u, 50u, 0xA1u}));
  EXPECT_EQ((std::tuple{open[1].call_id, open[1].node, open[1].request_route}), (std::tuple{5u, 60u, 0xB2u}));
  EXPECT_EQ(sent.try_recv().error(), rt::Error::Closed);
  EXPECT_EQ(drain(stream.items), std::vector<std::string>{"shut down"});
  EXPECT_TRUE(f.pending->close().empty()) << "a second close finds nothing";
}

// A call whose REQUEST was still leaving at the close is listed without a route: the route
// follows once the REQUEST has left, and nothing does when it did not leave or the call went.
TEST(ClientPending, ClosingTheTableListsTheRequestsUnderWayToFollowTheirEnd) {
  PendingFixture f;
  enum class End { Sent, NotSent, Removed, Unended };
  struct Case {
    std::uint64_t id;
    End end;
  };
  const Case cases[] = {{1, End::Sent}, {2, End::NotSent}, {3, End::Removed}, {4, End::Unended}};
  // Holds the receivers so that the streams stay open on the caller's side while the close and the
  // marks after it take place.
  std::vector<StreamItemReceiver> calls;
  for (const Case& c : cases) {
    calls.push_back(f.pending->register_streaming(c.id, 50));
    f.pending->mark_sending(c.id);
  }
  auto idle = f.pending->register_client_streaming(5, 50);  // opened, nothing sent yet: owed nothing
  auto before = f.pending->register_unary(6, 50);           // its send failed before the close
  f.pending->mark_sending(6);
  f.pending->mark_not_sent(6);

  auto open = f.pending->close();
  std::ranges::sort(open, {}, &RpcClientPending::OpenCall::call_id);
  ASSERT_EQ(open.size(), std::size(cases));
  // The table is closed by now, yet the marks still find these calls by id: the close keeps a
  // sender for each REQUEST under way until its fate is known.
  for (const Case& c : cases) {
    switch (c.end) {
      case End::Sent: f.pending->mark_sent(c.id, 0xA1); break;
      case End::NotSent: f.pending->mark_not_sent(c.id); break;
      case End::Removed: f.pending->remove(c.id); break;
      case End::Unended: break;
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    RpcClientPending::OpenCall& call = open[i];
    // The route reads 0 while the REQUEST is under way; the real one comes through `left`.
    EXPECT_EQ((std::tuple{call.call_id, call.node, call.request_route}), (std::tuple{cases[i].id, 50u, 0u}));
    ASSERT_TRUE(call.left.has_value()) << cases[i].id;
    auto route = call.left->try_recv();
    switch (cases[i].end) {
      case End::Sent: EXPECT_EQ(route.value(), 0xA1u); break;
      // A REQUEST that did not leave and a call that was removed look the same to the shutdown:
      // the channel closes without a route, so there is nothing to withdraw at the server.
      case End::NotSent:
      case End::Removed: EXPECT_EQ(route.error(), rt::Error::Closed) << cases[i].id; break;
      case End::Unended: EXPECT_EQ(route.error(), rt::Error::Empty); break;
    }
  }
  // Call 4 had read Empty above. Its mark comes late and still delivers the route, so whoever
  // waits on `left` must not take Empty for "not sent".
  f.pending->mark_sent(4, 0xB2);
  EXPECT_EQ(open[3].left->try_recv().value(), 0xB2u);
  f.pending->mark_sent(7, 0xC3);  // no such call: nothing
}

TEST(ClientPending, RequestGrantsReachClientStreamingAndDuplexCallsOnly) {
  PendingFixture f;
  auto cs = f.pending->register_client_streaming(1, 50);
  auto dx = f.pending->register_duplex(2, 0);
  auto un = f.pending->register_unary(3, 0);
  auto grant = [](std::uint64_t call, std::uint32_t credit) {
    return shared_copy(insert_rpc_route(build_request_grant_frame(9, call, credit), 1));
  };
  f.fold.apply_inbound(grant(1, 4), 50);
  f.fold.apply_inbound(grant(1, 4), 51);  // wrong sender
  f.fold.apply_inbound(grant(1, 0), 50);  // zero credit
  // The size stays right and one bit of the first payload byte changes, which is enough for the
  // grant to be dropped.
  Bytes mismatch = insert_rpc_route(build_request_grant_frame(9, 1, 4), 1);
  mismatch[32] ^= 1;
  f.fold.apply_inbound(shared_copy(mismatch), 50);
  f.fold.apply_inbound(grant(2, 6), 7);
  // A unary call has no credit channel: the grant is ignored and must not end the call, as the
  // contains(3) below confirms.
  f.fold.apply_inbound(grant(3, 6), 7);
  EXPECT_EQ(cs.credits.try_recv().value(), 4u);
  // Of the four grants sent for call 1 exactly one got through. Empty also shows that the refused
  // ones left the channel open.
  EXPECT_EQ(cs.credits.try_recv().error(), rt::Error::Empty);
  EXPECT_EQ(dx.credits.try_recv().value(), 6u);
  EXPECT_TRUE(f.pending->contains(3));
  // The client-streaming response ends the call and closes its credit channel.
  f.fold.apply_inbound(response_frame(1, ok("done")), 50);
  EXPECT_EQ(text_of(cs.response.try_recv().value()->body), "done");
  EXPECT_EQ(cs.credits.try_recv().error(), rt::Error::Closed);
}

// Fails the way the system call does, with -1 and the cause in errno, so that minting has to do
// without random bytes.
ssize_t failing_getrandom(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(ClientPending, CallIdsAreNeverZeroAndCountFromOneWithoutARandomSource) {
  std::vector<std::uint64_t> ids;
  // The override is set and put back on this thread, and the ids are read after join(), so the
  // vector needs no lock.
  std::thread([&] {
    auto previous = core::test_hooks::set_getrandom_override(failing_getrandom);
    for (int i = 0; i < 3; ++i) ids.push_back(mint_random_call_id());
    core::test_hooks::set_getrandom_override(previous);
  }).join();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  std::set<std::uint64_t> fresh;
  for (int i = 0; i < 200; ++i) fresh.insert(mint_random_call_id());
  // The set drops duplicates, so a size of 200 means that no id came twice.
  EXPECT_EQ(fresh.size(), 200u);
  EXPECT_FALSE(fresh.contains(0));
}

TEST(RpcErrorText, EveryKind) {
  struct Case {
    RpcError error;
    const char* text;
  };
  // The formats differ by kind: a target is plain hex (31 gives 0x1f), while a status is padded to
  // four digits (5 gives 0x0005).
  const std::vector<Case> cases = {
      {RpcError::no_route(31, "no candidates"), "no route to target 0x1f: no candidates"},
      {RpcError::timeout(1500), "timeout after 1500ms"},
      {RpcError::server(5, "gone"), "server returned status 0x0005: gone"},
      {RpcError::transport_error(bus::AdapterError::connection("x")), "transport: connection error: x"},
      {RpcError::codec(CodecDirection::Decode, "bad"), "codec (Decode): bad"},
      {RpcError::capability_denied(0xab, "echo"), "capability denied: target 0xab does not authorize vrpc:echo"},
      {RpcError::cancelled(), "call cancelled by caller"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.error), c.text);
  // 0xFF and 0xFE cannot occur in UTF-8, so the text gives the length of the body instead of
  // putting raw bytes into a message.
  EXPECT_EQ(body_message(Bytes{0xFF, 0xFE}), "<2 bytes of non-utf8 body>");
  EXPECT_EQ(message(ServeError{ServeError::Kind::AlreadyServing, "echo"}), "already serving service `echo` on this node");
}

}  // namespace
}  // namespace vyx::mesh::rpc
