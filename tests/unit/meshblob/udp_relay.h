/*
 * Binds two loopback sockets, forks a child that forwards between them, then rewrites each node's
 * stored address for the other so that their traffic passes through the child. Both nodes must
 * already hold each other as peers when the relay is built, because only existing entries are
 * redirected. The destructor stops the child but leaves the redirected addresses in place, so the
 * nodes cannot reach each other through them afterwards.
 */
#pragma once

// A UDP relay between two nodes on loopback, run as a separate process (forked; the child
// makes only system calls). It drops one datagram in `drop_every` and delays one in
// `reorder_every` behind the next one, at places drawn from a fixed pseudo-random sequence;
// the nodes are pointed at its two sockets instead of at each other.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"

namespace vyx::meshblob::test {

namespace node_access = mesh::node::node_access;

class UdpRelayProcess {
 public:
  UdpRelayProcess(mesh::node::MeshNode& a, mesh::node::MeshNode& b, std::uint64_t drop_every,
                  std::uint64_t reorder_every) {
    const auto a_addr = a.local_address();
    const auto b_addr = b.local_address();
    const int sa = bind_loopback(), sb = bind_loopback();
    const std::uint16_t pa = port_of(sa), pb = port_of(sb);
    pid_ = ::fork();
    // run() never returns, so everything below happens in the parent alone. Closing the parent's
    // descriptors leaves the sockets open in the child.
    if (pid_ == 0) run(sa, sb, a_addr.port(), b_addr.port(), drop_every, reorder_every);
    ::close(sa);
    ::close(sb);
    point(a, b.node_id(), transport::SocketAddress::v4(0x7f000001, pa));
    point(b, a.node_id(), transport::SocketAddress::v4(0x7f000001, pb));
  }
  ~UdpRelayProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  static int bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one, which port_of() reads back.
    addr.sin_addr.s_addr = htonl(0x7f000001);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Changes nothing when the node has no entry for the peer.
  static void point(mesh::node::MeshNode& node, std::uint64_t peer, const transport::SocketAddress& via) {
    node_access::peers(node).peers()->write(peer, [&](auto& m) {
      if (auto it = m.find(peer); it != m.end()) it->second.address = via;
    });
  }
  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }

  // One direction's held datagram, sent after the next one that passes.
  struct Held {
    unsigned char bytes[65536];
    ssize_t len = 0;
  };

  [[noreturn]] static void run(int sa, int sb, std::uint16_t a_port, std::uint16_t b_port, std::uint64_t drop_every,
                               std::uint64_t reorder_every) {
    // Static storage keeps these large buffers off the stack and starts both held lengths at zero,
    // meaning nothing is held.
    static unsigned char buf[65536];
    static Held held[2];
    sockaddr_in to[2]{};
    for (int i = 0; i < 2; ++i) {
      to[i].sin_family = AF_INET;
      to[i].sin_addr.s_addr = htonl(0x7f000001);
    }
    to[0].sin_port = htons(b_port);  // what arrives from a goes to b
    to[1].sin_port = htons(a_port);
    const int in[2] = {sa, sb}, out[2] = {sb, sa};
    // One counter serves both directions, so which datagram gets which draw depends on the order
    // of arrival across the two.
    std::uint64_t n = 0;
    for (;;) {
      pollfd fds[2] = {{sa, POLLIN, 0}, {sb, POLLIN, 0}};
      // The timeout of 5 ms needs both directions idle; traffic one way postpones this flush for
      // the other.
      if (::poll(fds, 2, 5) == 0) {
        // Quiet: a held datagram goes now.
        for (int d = 0; d < 2; ++d) {
          if (held[d].len > 0) {
            ::sendto(out[d], held[d].bytes, static_cast<size_t>(held[d].len), 0,
                     reinterpret_cast<sockaddr*>(&to[d]), sizeof to[d]);
            held[d].len = 0;
          }
        }
        continue;
      }
      for (int d = 0; d < 2; ++d) {
        if (!(fds[d].revents & POLLIN)) continue;
        const ssize_t len = ::recv(in[d], buf, sizeof buf, 0);
        if (len <= 0) continue;
        const std::uint64_t draw = mix(++n);
        // Zero turns dropping off. With 10, about one in ten is lost on average, not exactly every
        // tenth.
        if (drop_every != 0 && draw % drop_every == 0) continue;
        // The upper half of the draw is used because, with both rates at 8, reusing the same
        // remainder would pick only datagrams already dropped. Each direction has one slot, so
        // nothing more is held until it empties.
        if (reorder_every != 0 && held[d].len == 0 && (draw >> 32) % reorder_every == 0) {
          std::memcpy(held[d].bytes, buf, static_cast<size_t>(len));
          held[d].len = len;
          continue;
        }
        ::sendto(out[d], buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to[d]), sizeof to[d]);
        // If 1 is held and 2 passes, the receiver is sent 2, then 1; if 2 is dropped, 1 keeps
        // waiting.
        if (held[d].len > 0) {
          ::sendto(out[d], held[d].bytes, static_cast<size_t>(held[d].len), 0, reinterpret_cast<sockaddr*>(&to[d]),
                   sizeof to[d]);
          held[d].len = 0;
        }
      }
    }
  }

  pid_t pid_ = -1;
};

}  // namespace vyx::meshblob::test
