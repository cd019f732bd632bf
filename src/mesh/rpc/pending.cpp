/*
 * Keeps the calls a node has in flight and routes what comes back to whoever waits for them.
 * Registering a call stores the sending ends of its channels under its id and returns the
 * receiving ends; the fold decodes arriving frames and passes responses and credits to the
 * matching entry. An entry leaves by its answer, removal, a broken stream, the loss of its node or
 * the table's close, and dropping its senders is what wakes a reader left without an answer. Slots
 * are therefore moved out under the shard lock and destroyed after it. A request is marked before
 * and after it is sent, so that a close in between can still learn where it went.
 */
#include "mesh/rpc/pending.h"

#include "core/endian.h"
#include "core/random.h"
#include "mesh/rpc/frame.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vyx::mesh::rpc {

namespace {

std::atomic<std::uint64_t> g_fallback_call_ids{1};

// `pos` is the next unread byte; 512 means used up, so a thread's first id triggers a fill.
struct CallIdPool {
  std::array<std::uint8_t, 512> bytes;
  std::size_t pos = 512;
};

std::pair<detail::ItemQueue, StreamItemReceiver> item_queue() {
  auto [tx, rx] = rt::channel<StreamItem>(kStreamItemCapacity);
  // Shared by both ends: the sending side sets it on overflow, and the reader looks at it once the
  // queue is closed and drained.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return {detail::ItemQueue{std::move(tx), flag}, StreamItemReceiver(std::move(rx), flag)};
}

// An expected node of 0 accepts a frame from any node.
bool sender_matches(std::uint64_t expected, std::uint64_t from) { return expected == 0 || expected == from; }

}  // namespace

std::uint64_t mint_random_call_id() {
  thread_local CallIdPool pool;
  std::uint64_t id;
  // One fill serves 512 / 8 = 64 ids. A failed fill leaves `pos` at the end, so this id comes from
  // the counter and the next call tries the random source again.
  if (pool.pos >= pool.bytes.size() && core::fill_random(pool.bytes)) pool.pos = 0;
  if (pool.pos < pool.bytes.size()) {
    id = core::load_le<std::uint64_t>(pool.bytes.data() + pool.pos);
    pool.pos += 8;
  } else {
    id = g_fallback_call_ids.fetch_add(1, std::memory_order_relaxed);
  }
  // 0 is never handed out; a drawn 0 becomes 1.
  return id == 0 ? 1 : id;
}

std::optional<StreamItem> StreamItemReceiver::on_closed() {
  if (finished_) return std::nullopt;
  // The flag explains why the queue closed without a terminal item. Without it the close means
  // that the entry was dropped, which reads as Withdrawn.
  if (overflowed_ && overflowed_->exchange(false)) return StreamItem{StreamItem::Kind::Truncated, {}, {}};
  return StreamItem{StreamItem::Kind::Withdrawn, {}, {}};
}

std::optional<StreamItem> StreamItemReceiver::seen(std::optional<StreamItem> item) {
  // Any kind but Chunk is terminal. Once one has passed, on_closed() returns nullopt, so a stream
  // that got its End is not reported as Withdrawn as well.
  if (item && item->kind != StreamItem::Kind::Chunk) finished_ = true;
  return item;
}

rt::awaitable<std::optional<StreamItem>> StreamItemReceiver::recv() {
  auto item = co_await rx_.recv();
  if (item) co_return seen(std::move(item));
  co_return seen(on_closed());
}

std::optional<StreamItem> StreamItemReceiver::try_recv() {
  auto item = rx_.try_recv();
  if (item) return seen(std::move(*item));
  if (item.error() == rt::Error::Closed) return seen(on_closed());
  // Nothing is queued yet, but the stream is still open. A finished stream also gives nullopt, so
  // the result alone does not tell a poller which it is.
  return std::nullopt;
}

void RpcClientPending::insert(std::uint64_t call_id, Slot slot) {
  std::optional<Slot> replaced;
  map_.write(call_id, [&](auto& m) {
    auto [it, fresh] = m.try_emplace(call_id, std::move(slot));
    // try_emplace leaves its argument unmoved when the key exists, so `slot` is still whole for
    // the assignment. The old entry is moved out first, to keep its senders from being destroyed
    // under the lock.
    if (!fresh) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(slot);
    }
  });
  // A call registered while the table closes: either this sees the flag or the close sees
  // the entry.
  if (closed_.load()) take(call_id);
  // `replaced` drops its senders here, outside the shard lock.
}

const detail::ItemQueue* RpcClientPending::item_queue_of(const Slot& slot) noexcept {
  if (const auto* s = std::get_if<Streaming>(&slot.entry)) return &s->items;
  if (const auto* d = std::get_if<Duplex>(&slot.entry)) return &d->items;
  return nullptr;
}

std::vector<RpcClientPending::OpenCall> RpcClientPending::close() {
  // Must come before the walk over the shards: a call inserted into a shard already walked then
  // finds the flag set and takes itself out again.
  closed_.store(true);
  std::vector<Slot> dropped;
  std::vector<OpenCall> open;
  map_.for_each_shard_mut([&](auto& m) {
    for (auto& [id, slot] : m) {
      // The request has left and its route is known, so the shutdown can act on it at once. Calls
      // without a named node are not returned, as there is no node to address.
      if (slot.expected_node != 0 && slot.request_route != 0) {
        open.push_back({id, slot.expected_node, slot.request_route, std::nullopt});
      } else if (slot.expected_node != 0 && slot.sending) {
        // The request is between mark_sending and its end, so its route is not known yet. The
        // receiver goes to the shutdown and the sender waits in under_way_ for end_sending().
        auto [tx, rx] = rt::oneshot<std::uint64_t>();
        {
          // Taken inside the shard lock, so an end_sending() that finds the entry gone also finds
          // this sender. Code holding under_way_mu_ must therefore never go on to take a shard
          // lock.
          std::lock_guard lock(under_way_mu_);
          under_way_.insert_or_assign(id, std::move(tx));
        }
        open.push_back({id, slot.expected_node, 0, std::move(rx)});
      }
      dropped.push_back(std::move(slot));
    }
    m.clear();
  });
  // Outside the shard locks: the items, then the senders, which wake their readers.
  for (auto& slot : dropped) {
    // Queued before `dropped` releases the senders, so the reader meets it ahead of the closed
    // channel. If the queue is full the item is lost, and the reader gets Withdrawn after the
    // queued items.
    if (const detail::ItemQueue* items = item_queue_of(slot)) (void)items->tx.try_send(StreamItem{StreamItem::Kind::ShutDown, {}, {}});
  }
  return open;
}

std::optional<rt::OneshotSender<std::uint64_t>> RpcClientPending::take_under_way(std::uint64_t call_id) {
  // Senders are put there only by close(), so an open table skips the mutex.
  if (!closed_.load()) return std::nullopt;
  std::lock_guard lock(under_way_mu_);
  auto it = under_way_.find(call_id);
  if (it == under_way_.end()) return std::nullopt;
  auto tx = std::move(it->second);
  under_way_.erase(it);
  return tx;
}

// Belongs before the send: a close() that finds neither this mark nor a route leaves the call out
// of its result. An entry already gone is left alone.
void RpcClientPending::mark_sending(std::uint64_t call_id) {
  map_.write(call_id, [&](auto& m) {
    if (auto it = m.find(call_id); it != m.end()) it->second.sending = true;
  });
}

void RpcClientPending::mark_sent(std::uint64_t call_id, std::uint64_t request_route) {
  end_sending(call_id, request_route);
}

void RpcClientPending::mark_not_sent(std::uint64_t call_id) { end_sending(call_id, 0); }

void RpcClientPending::end_sending(std::uint64_t call_id, std::uint64_t request_route) {
  const bool held = map_.write(call_id, [&](auto& m) {
    auto it = m.find(call_id);
    if (it == m.end()) return false;
    if (request_route != 0) it->second.request_route = request_route;
    it->second.sending = false;
    return true;
  });
  // The entry was still there, so a later close() reads the route from it. Otherwise close(),
  // remove() or another ending took it, and only a close leaves someone waiting to be told.
  if (held) return;
  // The sender goes here, outside the lock: without a route its receiver learns that nothing left.
  auto told = take_under_way(call_id);
  if (told && request_route != 0) (void)told->send(request_route);
}

// Moves the slot out instead of destroying it in place, so its senders are released by the caller,
// after the shard lock.
std::optional<RpcClientPending::Slot> RpcClientPending::take(std::uint64_t call_id) {
  std::optional<Slot> out;
  map_.write(call_id, [&](auto& m) {
    auto it = m.find(call_id);
    if (it == m.end()) return;
    out.emplace(std::move(it->second));
    m.erase(it);
  });
  return out;
}

rt::OneshotReceiver<AwaitedResponse> RpcClientPending::register_unary(std::uint64_t call_id,
                                                                      std::uint64_t expected_node,
                                                                      std::uint64_t reply_stream) {
  auto [tx, rx] = rt::oneshot<AwaitedResponse>();
  insert(call_id, Slot{expected_node, Unary{std::move(tx)}, reply_stream});
  // A structured binding is not moved implicitly on return, hence the explicit move here and in
  // the other registrations.
  return std::move(rx);
}

StreamItemReceiver RpcClientPending::register_streaming(std::uint64_t call_id, std::uint64_t expected_node,
                                                        std::uint64_t reply_stream) {
  auto [items, rx] = item_queue();
  insert(call_id, Slot{expected_node, Streaming{std::move(items)}, reply_stream});
  return std::move(rx);
}

ClientStreamingReceivers RpcClientPending::register_client_streaming(std::uint64_t call_id,
                                                                     std::uint64_t expected_node,
                                                                     std::uint64_t reply_stream) {
  auto [tx, rx] = rt::oneshot<AwaitedResponse>();
  auto [ctx, crx] = rt::unbounded_channel<std::uint32_t>();
  insert(call_id, Slot{expected_node, ClientStreaming{std::move(tx), std::move(ctx)}, reply_stream});
  return {std::move(rx), std::move(crx)};
}

DuplexReceivers RpcClientPending::register_duplex(std::uint64_t call_id, std::uint64_t expected_node,
                                                 std::uint64_t reply_stream) {
  auto [items, rx] = item_queue();
  auto [ctx, crx] = rt::unbounded_channel<std::uint32_t>();
  // Copied before `items` is moved into the slot, which would leave this pointer null.
  std::shared_ptr<const std::atomic<bool>> answered = items.answered;
  insert(call_id, Slot{expected_node, Duplex{std::move(items), std::move(ctx)}, reply_stream});
  return {std::move(rx), std::move(crx), std::move(answered)};
}

bool RpcClientPending::remove(std::uint64_t call_id) {
  if (auto slot = take(call_id)) {
    // The callback needs both the node and the stream, so a call missing either is dropped without
    // it. It runs outside the shard lock and before the slot's senders go.
    if (given_up_ && slot->reply_stream != 0 && slot->expected_node != 0) {
      given_up_(slot->expected_node, slot->reply_stream);
    }
    return true;
  }
  (void)take_under_way(call_id);
  return false;
}

// Differs from remove() in not calling given_up_: the answer has arrived in full, so nothing of it
// is left waiting on the reply stream.
bool RpcClientPending::finish(std::uint64_t call_id) {
  if (take(call_id)) return true;
  (void)take_under_way(call_id);
  return false;
}

void RpcClientPending::deliver_response(std::uint64_t call_id, std::uint64_t from_node, RpcResponsePayload response) {
  enum class What { None, Take, Stream };
  std::optional<detail::ItemQueue> items;
  const What what = map_.read(call_id, [&](const Slot* slot) {
    if (!slot || !sender_matches(slot->expected_node, from_node)) return What::None;
    if (auto* s = std::get_if<Streaming>(&slot->entry)) {
      // The queue's handles are copied so that the items are pushed after the shard lock is
      // released. The copy also keeps the channel open if the entry is removed meanwhile.
      items.emplace(s->items);
      return What::Stream;
    }
    if (auto* d = std::get_if<Duplex>(&slot->entry)) {
      items.emplace(d->items);
      return What::Stream;
    }
    return What::Take;
  });
  if (what == What::Stream) {
    dispatch_streaming_chunk(*items, std::move(response), call_id);
    return;
  }
  if (what != What::Take) return;
  // Another thread may have removed or replaced the entry since the lookup: check again.
  auto slot = take(call_id);
  if (!slot) return;
  // Counted before the send, so a caller that has its response finds it included.
  answered_.fetch_add(1, std::memory_order_relaxed);
  if (auto* u = std::get_if<Unary>(&slot->entry)) {
    (void)u->tx.send(std::move(response));
  } else if (auto* c = std::get_if<ClientStreaming>(&slot->entry)) {
    (void)c->tx.send(std::move(response));
  }
}

void RpcClientPending::dispatch_streaming_chunk(const detail::ItemQueue& items, RpcResponsePayload response,
                                                std::uint64_t call_id) {
  auto push = [&](StreamItem item) {
    auto sent = items.tx.try_send(std::move(item));
    // Only a full queue counts as failure. When the reader has gone, push still returns true and
    // the entry stays until its last frame or a remove().
    if (!sent && sent.error().reason == rt::Error::Full) {
      // Set while this sender still holds the channel open, so a reader that finds it closed sees
      // the flag and reports Truncated.
      items.overflowed->store(true);
      return false;
    }
    return true;
  };
  // A failed status ends the call whatever its streaming header says.
  if (!response.status.is_ok()) {
    push(StreamItem{StreamItem::Kind::Error, {}, std::move(response)});
    items.answered->store(true);
    finish(call_id);
    return;
  }
  // Only the first header of that name decides; a later duplicate is ignored.
  const Header* marker = nullptr;
  for (const Header& h : response.headers) {
    if (h.name == kHeaderStreaming) {
      marker = &h;
      break;
    }
  }
  if (marker && as_text(marker->value) == "continue") {
    // A chunk was lost, so the stream cannot go on. remove() is used and not finish(), because the
    // server has not ended the call and more of its answer may follow.
    if (!push(StreamItem{StreamItem::Kind::Chunk, std::move(response.body), {}})) remove(call_id);
    return;
  }
  // The last frame may carry a body: "ab" gives a Chunk and then End, an empty body only End. If
  // the chunk did not fit, End is not tried, since a reader freeing a place just then would take a
  // stream with a gap as complete.
  if (response.body.empty() || push(StreamItem{StreamItem::Kind::Chunk, std::move(response.body), {}})) {
    push(StreamItem{StreamItem::Kind::End, {}, {}});
  }
  // Stored before finish() drops the entry, and even when the queue overflowed: it tells that the
  // server is done, not that all items were queued.
  items.answered->store(true);
  finish(call_id);
}

// Credit for a unary or streaming call is ignored, as those shapes have no credit channel. The
// send happens under the shard lock; the channel is unbounded, so it has no full state to wait on.
void RpcClientPending::deliver_credit(std::uint64_t call_id, std::uint64_t from_node, std::uint32_t credit) {
  map_.read(call_id, [&](const Slot* slot) {
    if (!slot || !sender_matches(slot->expected_node, from_node)) return;
    if (auto* c = std::get_if<ClientStreaming>(&slot->entry)) {
      (void)c->credits.try_send(credit);
    } else if (auto* d = std::get_if<Duplex>(&slot->entry)) {
      (void)d->credits.try_send(credit);
    }
  });
}

template <class Match, class Ended>
std::size_t RpcClientPending::end_calls(const Match& matches, StreamItem::Kind kind, CallLost lost,
                                        const Ended& ended_one) {
  // Only ids are gathered in the scan, since entries are erased one at a time later. `matches`
  // runs under a shard lock both times and must not call back into the table.
  std::vector<std::uint64_t> calls;
  map_.for_each_shard([&](const auto& m) {
    for (const auto& [id, slot] : m) {
      if (matches(slot)) calls.push_back(id);
    }
  });
  std::size_t ended = 0;
  for (const std::uint64_t id : calls) {
    // Looked at again under the lock: the entry may have gone, or been replaced, since the
    // scan. The slot is dropped outside the lock (its senders wake their readers).
    std::optional<Slot> slot;
    map_.write(id, [&](auto& m) {
      auto it = m.find(id);
      if (it == m.end() || !matches(it->second)) return;
      slot.emplace(std::move(it->second));
      m.erase(it);
    });
    if (!slot) continue;
    // Counts calls taken out here; one that ended by other means since the scan is not included.
    ++ended;
    ended_one(id, *slot);
    // A full queue cannot take the item: its reader then finds the stream closed before its
    // end, which still reads as an error.
    if (const detail::ItemQueue* items = item_queue_of(*slot)) {
      (void)items->tx.try_send(StreamItem{kind, {}, {}});
    } else if (auto* u = std::get_if<Unary>(&slot->entry)) {
      (void)u->tx.send(std::unexpected(lost));
    } else if (auto* c = std::get_if<ClientStreaming>(&slot->entry)) {
      (void)c->tx.send(std::unexpected(lost));
    }
  }
  return ended;
}

std::size_t RpcClientPending::withdraw_calls_to(std::uint64_t node, CallLost why) {
  // In a slot 0 means that any node may answer, so matching on it would end those calls too.
  if (node == 0) return 0;
  const auto kind = why == CallLost::Restarted ? StreamItem::Kind::PeerRestarted : StreamItem::Kind::PeerFailed;
  std::vector<Withdrawn> left;
  const std::size_t ended = end_calls(
      [node](const Slot& slot) { return slot.expected_node == node; }, kind, why,
      [&](std::uint64_t id, const Slot& slot) {
        // Without a route the request is not known to have left, so nothing is recorded for the
        // node.
        if (slot.request_route != 0) left.push_back({id, slot.request_route, slot.reply_stream});
      });
  // Taken only after end_calls() has returned, so this mutex is never held together with a shard
  // lock here.
  std::lock_guard lock(withdrawn_mu_);
  if (why != CallLost::PeerFailed) {
    // A new process of the node runs none of the old one's calls.
    withdrawn_.erase(node);
    return ended;
  }
  if (left.empty()) return ended;
  auto& kept = withdrawn_[node];
  for (const Withdrawn& w : left) {
    // The bound covers all verdicts since the last take: with 1000 kept and 50 new ones, 24 are
    // added and 26 are forgotten.
    if (kept.size() >= kMostWithdrawnKept) break;
    kept.push_back(w);
  }
  return ended;
}

// Only looks: the records stay for take_withdrawn(). Streams 7, 0, 7, 9 give 7 and 9, as 0 stands
// for an unknown stream.
std::vector<std::uint64_t> RpcClientPending::withdrawn_reply_streams(std::uint64_t node) {
  std::vector<std::uint64_t> out;
  std::lock_guard lock(withdrawn_mu_);
  auto it = withdrawn_.find(node);
  if (it == withdrawn_.end()) return out;
  for (const Withdrawn& w : it->second) {
    if (w.reply_stream != 0 && std::find(out.begin(), out.end(), w.reply_stream) == out.end()) {
      out.push_back(w.reply_stream);
    }
  }
  return out;
}

std::vector<RpcClientPending::Withdrawn> RpcClientPending::take_withdrawn(std::uint64_t node) {
  std::lock_guard lock(withdrawn_mu_);
  auto it = withdrawn_.find(node);
  if (it == withdrawn_.end()) return {};
  // Moved out and erased under one lock, so each record goes to a single taker and a second take
  // returns nothing.
  std::vector<Withdrawn> out = std::move(it->second);
  withdrawn_.erase(it);
  return out;
}

std::size_t RpcClientPending::break_streams(std::uint64_t from_node, std::uint64_t reply_stream) {
  // 0 marks a reply stream that is not known; matching it would end unrelated calls that merely
  // lack one.
  if (reply_stream == 0) return 0;
  return end_calls(
      [&](const Slot& slot) { return slot.reply_stream == reply_stream && sender_matches(slot.expected_node, from_node); },
      StreamItem::Kind::Broken, CallLost::Broken);
}

void RpcClientFold::apply_inbound(const SharedBytes& frame, std::uint64_t from_node) {
  auto env = read_envelope(frame.view());
  if (!env) return;
  if (env->dispatch == static_cast<std::uint8_t>(Dispatch::Response)) {
    // The payload length below is a subtraction that must not go under zero, so a frame shorter
    // than its header is dropped first.
    if (frame.size() < kFrameHeaderSize) return;
    auto response = RpcResponsePayload::decode(frame.slice(off::kPayload, frame.size() - off::kPayload));
    if (!response) return;
    pending_->deliver_response(env->call_id, from_node, std::move(*response));
  } else if (env->dispatch == static_cast<std::uint8_t>(Dispatch::RequestGrant)) {
    // A grant refills the credit of a client-streaming or duplex call. Frames of any other
    // dispatch fall through and are ignored.
    auto credit = read_request_grant(frame.view());
    if (!credit) return;
    pending_->deliver_credit(env->call_id, from_node, *credit);
  }
}

}  // namespace vyx::mesh::rpc
