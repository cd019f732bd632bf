// Several vRPC nodes in one process: each implements RpcNode, frames sent to a peer are handed
// at once to the callback the peer registered for the frame's channel, as the packet intake of
// a real node does. Header-only, so the test fixtures do not depend on the vRPC component.
#pragma once

#include "mesh/rpc/frame.h"
#include "mesh/rpc/inbound.h"
#include "mesh/rpc/node.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace vyx::testing {

// All shared state sits behind mu_, and the nodes reach it through a weak_ptr, so a node may
// outlive its mesh and then simply has no peers. The mesh must be owned by a shared_ptr, because
// add_node hands out weak_from_this(); create() is the way to get one.
class MemoryMesh : public std::enable_shared_from_this<MemoryMesh> {
 public:
  using Callback = std::function<void(const mesh::rpc::RpcInboundEvent&)>;

  class Node final : public mesh::rpc::RpcNode {
   public:
    Node(std::weak_ptr<MemoryMesh> mesh, std::uint64_t id, std::uint64_t origin)
        : mesh_(std::move(mesh)), id_(id), origin_(origin) {}

    std::uint64_t node_id() const override { return id_; }
    std::uint64_t origin_hash() const override { return origin_; }
    // The link check and the origin lookup each take the lock on their own, so a concurrent
    // disconnect between them can still yield an origin.
    std::optional<std::uint64_t> peer_origin(std::uint64_t node) const override {
      auto m = mesh_.lock();
      if (!m || !m->connected(id_, node)) return std::nullopt;
      return m->origin_of(node);
    }
    // Knowing the origin is not enough: a node that is registered but not linked to this one gives
    // nullopt, just as an unknown origin does.
    std::optional<std::uint64_t> node_for_origin(std::uint64_t origin) const override {
      auto m = mesh_.lock();
      if (!m) return std::nullopt;
      auto node = m->node_of(origin);
      if (!node || !m->connected(id_, *node)) return std::nullopt;
      return node;
    }
    // The receiver's callback runs inside this call, on the sender's thread, before the result is
    // returned. NoSession means that the mesh is gone or the link is missing. Sent means only that
    // the link was up: deliver drops a frame silently when the peer registered no callback for the
    // channel.
    rt::awaitable<std::expected<mesh::rpc::PeerSend, bus::AdapterError>> try_publish_to_peer(
        std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t, transport::SharedBytes frame, bool,
        mesh::rpc::SendCutRef) override {
      auto m = mesh_.lock();
      if (!m || !m->connected(id_, peer)) co_return mesh::rpc::PeerSend::NoSession;
      m->deliver(id_, origin_, peer, channel_hash, Bytes(frame.view().begin(), frame.view().end()));
      co_return mesh::rpc::PeerSend::Sent;
    }
    rt::awaitable<std::expected<void, bus::AdapterError>> publish(const mesh::channel::ChannelId& channel,
                                                                  Bytes frame, mesh::rpc::SendCutRef) override {
      auto m = mesh_.lock();
      if (m) {
        // The subscriber list is a copy, so no lock is held while frames go out and a callback may
        // subscribe or disconnect meanwhile. The link is checked again for each subscriber, and
        // one without a link is skipped; the publish succeeds even if nobody received the frame.
        for (std::uint64_t sub : m->subscribers(id_, channel.hash())) {
          if (m->connected(id_, sub)) m->deliver(id_, origin_, sub, channel.hash(), frame);
        }
      }
      co_return std::expected<void, bus::AdapterError>{};
    }

   private:
    std::weak_ptr<MemoryMesh> mesh_;
    std::uint64_t id_, origin_;
  };

  static std::shared_ptr<MemoryMesh> create() { return std::shared_ptr<MemoryMesh>(new MemoryMesh()); }

  // Records the node in both directions, id to origin and origin to id. The new node has no links:
  // until connect is called, its sends end in NoSession.
  std::shared_ptr<Node> add_node(std::uint64_t id, std::uint64_t origin) {
    auto n = std::make_shared<Node>(weak_from_this(), id, origin);
    std::unique_lock lock(mu_);
    origins_[id] = origin;
    nodes_of_[origin] = id;
    return n;
  }
  void connect(std::uint64_t a, std::uint64_t b) {
    std::unique_lock lock(mu_);
    // A link is stored as two ordered pairs, so connected needs a single lookup whichever side
    // asks: connect(1, 2) stores {1, 2} and {2, 1}. disconnect has to erase both, or one direction
    // would stay open.
    links_.insert({a, b});
    links_.insert({b, a});
  }
  void disconnect(std::uint64_t a, std::uint64_t b) {
    std::unique_lock lock(mu_);
    links_.erase({a, b});
    links_.erase({b, a});
  }
  // Frames for `channel_hash` arriving at `node` go to `cb`.
  void register_inbound(std::uint64_t node, std::uint64_t channel_hash, Callback cb) {
    std::unique_lock lock(mu_);
    // A second registration for the same node and channel replaces the first. A delivery that
    // already took the old callback still finishes with it, because it holds its own shared_ptr.
    callbacks_[{node, channel_hash}] = std::make_shared<Callback>(std::move(cb));
  }
  // `subscriber` takes what `publisher` publishes on the channel.
  void subscribe(std::uint64_t publisher, std::uint64_t channel_hash, std::uint64_t subscriber) {
    std::unique_lock lock(mu_);
    // Being a set, it delivers a frame once to a node that subscribed twice. No link is needed
    // yet, since publish checks that for each frame.
    subs_[{publisher, channel_hash}].insert(subscriber);
  }
  std::size_t delivered() const {
    std::shared_lock lock(mu_);
    return delivered_;
  }

 private:
  MemoryMesh() = default;
  bool connected(std::uint64_t a, std::uint64_t b) const {
    std::shared_lock lock(mu_);
    return links_.contains({a, b});
  }
  std::optional<std::uint64_t> origin_of(std::uint64_t node) const {
    std::shared_lock lock(mu_);
    auto it = origins_.find(node);
    if (it == origins_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> node_of(std::uint64_t origin) const {
    std::shared_lock lock(mu_);
    auto it = nodes_of_.find(origin);
    if (it == nodes_of_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::uint64_t> subscribers(std::uint64_t publisher, std::uint64_t channel_hash) const {
    std::shared_lock lock(mu_);
    auto it = subs_.find({publisher, channel_hash});
    if (it == subs_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  void deliver(std::uint64_t from, std::uint64_t from_origin, std::uint64_t to, std::uint64_t channel_hash, Bytes frame) {
    // The callback is copied out under the lock and called after the lock is released. A handler
    // commonly sends a reply through this same mesh, which locks mu_ again; the mutex is not
    // recursive, so calling it under the lock would deadlock.
    std::shared_ptr<Callback> cb;
    {
      std::unique_lock lock(mu_);
      // Counted before the callback lookup, so delivered() includes frames that found no callback.
      // This write is why the lock is exclusive here and not shared.
      ++delivered_;
      auto it = callbacks_.find({to, channel_hash});
      if (it == callbacks_.end()) return;
      cb = it->second;
    }
    (*cb)(mesh::rpc::RpcInboundEvent{vyx::transport::SharedBytes::copy_of(frame), channel_hash, from_origin, from});
  }

  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, std::uint64_t> origins_, nodes_of_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> links_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<Callback>> callbacks_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::set<std::uint64_t>> subs_;
  std::size_t delivered_ = 0;
};

}  // namespace vyx::testing
