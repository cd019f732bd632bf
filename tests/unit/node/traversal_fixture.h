// For the NAT traversal tests: plain UDP sockets that play strangers, sinks and victims, and
// announcements written into a node's capability fold as the announcement intake would (the
// announcing node's NAT tag and reflexive address).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/nat.h"
#include "mesh/node/internal/connect/reflex_address.h"
#include "mesh/node/mesh_node.h"
#include "support/node_access.h"

namespace vyx::mesh::node::testing {

// A blocking UDP socket bound to an address of the calling thread's network namespace.
class RawUdp {
 public:
  explicit RawUdp(const transport::SocketAddress& bind = transport::SocketAddress::v4(0x7f000001, 0)) {
    fd_ = ::socket(bind.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::bind(fd_, bind.sockaddr_ptr(), bind.sockaddr_len()), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    address_ = *transport::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~RawUdp() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  const transport::SocketAddress& address() const { return address_; }
  void send(ByteView bytes, const transport::SocketAddress& to) const {
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, to.sockaddr_ptr(), to.sockaddr_len());
  }
  // The next datagram within `wait`, or nothing.
  std::optional<Bytes> recv(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes buf(9000);
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Every datagram that arrives within `wait`.
  std::vector<Bytes> drain(std::chrono::milliseconds wait) const {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto got = recv(left);
      if (!got) break;
      out.push_back(std::move(*got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  transport::SocketAddress address_;
};

// Writes `publisher`'s announcement into `receiver`'s capability fold: `tags`, and the reflexive
// address when given. Each call is a newer generation.
inline void announce_into(MeshNode& receiver, std::uint64_t publisher, std::vector<std::string> tags,
                          std::optional<transport::SocketAddress> reflex = std::nullopt) {
  static std::atomic<std::uint64_t> generation{1};
  fold::CapabilityMembership m;
  m.tags = std::move(tags);
  if (reflex) m.reflex_addr = connect::to_reflex_address(*reflex);
  fold::AnnouncementHeader h;
  h.kind_id = fold::kCapabilityKind;
  h.node_id = publisher;
  h.generation = generation.fetch_add(1);
  auto applied = node_access::announce(receiver).capability_fold()->apply({h, std::move(m), Bytes(64, 0)});
  EXPECT_TRUE(applied.has_value());
}

// What `publisher` announces about its NAT: its class's tag and its reflexive address.
inline void announce_nat(MeshNode& receiver, MeshNode& publisher) {
  const auto& t = *node_access::connect(publisher).traversal();
  announce_into(receiver, publisher.node_id(), {std::string(connect::nat_tag(t.own_class()))}, t.reflex_addr());
}

}  // namespace vyx::mesh::node::testing
