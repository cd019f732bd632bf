#pragma once

// The transport's own sealed-packet rate, the yardstick of every benchmark that carries events
// over loopback: packets of framed events (u32 length, bytes) are sealed and sent in bursts of
// 64 (sendmmsg) by one thread, taken in bursts (recvmmsg) and opened (parse, length rule, open,
// replay commit) by another, on plain sockets with nothing of a node or a bus in between.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "transport/header.h"
#include "transport/seal.h"
#include "transport/shared_bytes.h"

namespace vyx::bench {

inline std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Receive and send buffers of `bytes`: past net.core.*mem_max where the process may (as
// root), the plain option otherwise.
inline void big_buffers(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

inline sockaddr_in loopback(unsigned port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  return to;
}

inline constexpr std::uint64_t kSealedSession = 0x5eed;
inline constexpr int kSealedBurst = 64;

inline vyx::transport::Key32 sealed_key() {
  vyx::transport::Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

// `count` events of `size` bytes, framed as one packet carries them.
inline std::vector<std::uint8_t> framed_events(std::size_t count, std::size_t size) {
  std::vector<std::uint8_t> framed;
  for (std::size_t e = 0; e < count; ++e) {
    const auto n = static_cast<std::uint32_t>(size);
    for (int b = 0; b < 4; ++b) framed.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    framed.insert(framed.end(), size, static_cast<std::uint8_t>('a' + e % 26));
  }
  return framed;
}

// Seals `datagrams` packets, each carrying `framed` (`events` events), and sends them to `to`.
inline void send_sealed(int fd, sockaddr_in to, const std::vector<std::uint8_t>& framed, std::size_t events,
                        std::uint64_t datagrams) {
  using namespace vyx::transport;
  const std::size_t packet_bytes = HEADER_SIZE + framed.size() + TAG_SIZE;
  PacketCipher tx(sealed_key(), kSealedSession);
  std::vector<std::uint8_t> staging(kSealedBurst * packet_bytes);
  mmsghdr msgs[kSealedBurst];
  iovec iov[kSealedBurst];
  for (int i = 0; i < kSealedBurst; ++i) {
    iov[i] = {staging.data() + i * packet_bytes, packet_bytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
  }
  VyxHeader h;
  h.session_id = kSealedSession;
  h.payload_len = static_cast<std::uint16_t>(framed.size());
  h.event_count = static_cast<std::uint16_t>(events);
  for (std::uint64_t sent = 0; sent < datagrams;) {
    const auto n = static_cast<unsigned>(std::min<std::uint64_t>(kSealedBurst, datagrams - sent));
    for (unsigned i = 0; i < n; ++i) {
      std::uint8_t* p = staging.data() + i * packet_bytes;
      h.sequence = sent + i;
      h.encode(std::span<std::uint8_t, HEADER_SIZE>(p, HEADER_SIZE));
      std::memcpy(p + HEADER_SIZE, framed.data(), framed.size());
      tx.seal_packet({p, packet_bytes});
    }
    for (unsigned done = 0; done < n;) {
      const int k = ::sendmmsg(fd, msgs + done, n - done, 0);
      if (k > 0) done += static_cast<unsigned>(k);
    }
    sent += n;
  }
}

struct SealedReceipt {
  std::uint64_t opened = 0;
  std::int64_t first_ns = 0;  // the first burst's arrival
  std::int64_t last_ns = 0;   // the last burst's end
};

// Takes and opens packets on `fd` until `datagrams` arrived or a receive fails (give the
// socket a receive time-out so that lost packets end it); `ready` is raised just before the
// first receive.
inline SealedReceipt receive_sealed(int fd, std::uint64_t datagrams, std::atomic<bool>* ready = nullptr) {
  using namespace vyx::transport;
  PacketCipher rx(sealed_key(), kSealedSession);
  std::vector<SharedBytes::Block> bufs(kSealedBurst);
  for (auto& b : bufs) b = std::make_shared_for_overwrite<std::uint8_t[]>(MAX_PACKET_SIZE);
  mmsghdr msgs[kSealedBurst];
  iovec iov[kSealedBurst];
  const SocketAddress from;
  SealedReceipt r;
  std::uint64_t got = 0;
  if (ready) ready->store(true);
  while (got < datagrams) {
    for (int i = 0; i < kSealedBurst; ++i) {
      iov[i] = {bufs[i].get(), MAX_PACKET_SIZE};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs, kSealedBurst, MSG_WAITFORONE, nullptr);
    if (n <= 0) break;
    if (got == 0) r.first_ns = mono_ns();
    got += static_cast<std::uint64_t>(n);
    for (int i = 0; i < n; ++i) {
      auto parsed = ParsedPacket::parse(SharedBytes(std::move(bufs[i]), 0, msgs[i].msg_len), from);
      if (!parsed) std::abort();
      auto plain = open_received(rx, std::move(*parsed));
      if (plain) ++r.opened;
      // The buffer comes back for the next receive (opened in place, or released on refusal).
      bufs[i] = plain ? std::move(*plain).take_block() : std::make_shared_for_overwrite<std::uint8_t[]>(MAX_PACKET_SIZE);
    }
    r.last_ns = mono_ns();
  }
  return r;
}

}  // namespace vyx::bench
