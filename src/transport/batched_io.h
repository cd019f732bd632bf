#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "transport/address.h"
#include "transport/io_error.h"
#include "transport/shared_bytes.h"
#include "transport/socket.h"

namespace vyx::transport {

inline constexpr std::size_t BATCH_SIZE = 64;

// Moves up to 64 IPv4 datagrams per system call with recvmmsg and sendmmsg on the descriptor of
// an existing UDP socket, which it neither duplicates nor closes. One user, one thread.
//
// Sends hand each run of equal datagrams to one destination to the kernel as one message that
// it cuts into those datagrams (UDP segmentation offload), and a receiving transport lets the
// kernel coalesce datagrams of one flow into one receive (UDP_GRO), which it splits again: the
// datagrams on the wire, and the ones the caller sees, are the same as without either. While
// a receiving transport lives it must be the socket's only reader, since another would be
// handed coalesced receives it cannot split; it turns coalescing off again when it goes.
class BatchedTransport {
 public:
  // With 64 receive slots of MAX_DATAGRAM_SIZE bytes, each with an overflow area that makes it
  // 64 KiB when the socket coalesces receives.
  static BatchedTransport create(int descriptor);
  // Without receive buffers: recv_batch() then fails.
  static BatchedTransport new_send_only(int descriptor);

  BatchedTransport(BatchedTransport&&) noexcept;
  BatchedTransport& operator=(BatchedTransport&&) noexcept;
  ~BatchedTransport();

  // What is waiting, up to 64 receives, without blocking: an empty list when nothing is. A
  // coalesced receive comes out as the datagrams it was made of, in their order, each with the
  // common source. Datagrams longer than MAX_DATAGRAM_SIZE arrive truncated. Sources are
  // reported in the socket's own family, IPv6 included. Each
  // datagram holds a buffer of MAX_DATAGRAM_SIZE bytes alone: a datagram that came alone (or
  // first of a coalesced receive) the one it was received into (the slot gets a fresh one),
  // later ones of a coalesced receive a copy.
  std::expected<std::vector<Datagram>, IoError> recv_batch();

  // Sends the datagrams to one destination (IPv4, or IPv6 from an IPv6 socket, which reaches
  // IPv4 peers at mapped addresses too) in chunks of at most 64 and returns how many
  // leading datagrams the kernel took; it stops at the first chunk not sent completely, and
  // callers send the rest individually. Fails only when nothing of a chunk could be sent.
  // A run of datagrams of one size (the last may be shorter), at most 64 of them and 65,507
  // bytes, goes out as one segmented message, which the kernel takes whole or not at all. When
  // the kernel refuses to segment, the run goes out datagram by datagram, and so do all later
  // sends unless the datagrams themselves were refused too.
  std::expected<std::size_t, IoError> send_batch(const SocketAddress& destination,
                                                 std::span<const ByteView> datagrams);

  // Whether sends still segment runs (false once the kernel refused to).
  bool segments_sends() const noexcept;
  // Whether the socket hands this transport coalesced receives.
  bool coalesces_receives() const noexcept;
  int descriptor() const noexcept;

 private:
  struct Slots;
  BatchedTransport(int descriptor, bool with_receive_buffers);
  void stop_coalescing() noexcept;
  int fd_;
  std::unique_ptr<Slots> slots_;
};

// A dedicated operating-system thread ("vyx-batch-recv") that takes what the socket holds with
// batched, non-blocking receives, waits in poll(2) for the socket to become readable (or for
// its stop) when nothing is waiting, and hands batches to the asynchronous side through a
// bounded channel of 64 batches (the kernel's buffer absorbs bursts while the channel is full). It holds a handle to the socket, keeping the descriptor open while it runs.
// On a socket that asked for error reports it is the one that reads them (error_queue.h): when
// its poll finds the socket in error, after a batch when a sender met one, and when a receive
// fails with one (which then goes on at once, not after the back-off of other errors).
// It ends when destroyed, when the socket is closed (EBADF or ENOTSOCK), or when no one takes
// its batches any more; recv() then drains what was delivered and reports the receiver closed.
class BatchedPacketReceiver {
 public:
  // What an intake did with a batch: how many datagrams it took from the front, and whether
  // every one of them was a beacon (a liveness beat, a proximity ping) that no reply or further
  // traffic follows. After a batch of beacons alone the thread sleeps at once instead of first
  // looking a while for the next datagram. `reply_awaited`: the owner waits for a reply that
  // has yet to come (a call whose request the peer has acknowledged while its handler runs),
  // so the thread looks for the next datagram longer before it sleeps.
  struct Taken {
    Taken(std::size_t n, bool beacons = false, bool awaited = false) noexcept
        : count(n), beacons_only(beacons), reply_awaited(awaited) {}
    std::size_t count = 0;
    bool beacons_only = false;
    bool reply_awaited = false;
  };
  // Runs on the receive thread with each batch as it arrives, before it is handed over: it may
  // take datagrams from the front of the batch and finish them there, and says how many it
  // took; the rest are handed over in their order. For an owner that can finish light traffic
  // on the receive thread instead of waking its runtime for every datagram.
  using Intake = std::function<Taken(std::span<Datagram>)>;
  // What the owner says when the socket is found empty: `held`, it still holds work of its
  // batches for a later turn (grants held back a moment), which keeps the thread looking while
  // it may spin; `reply_awaited`, it waits for a reply now (a request sent since the last
  // batch counts too), which keeps the thread looking until kSpinWhileReplyAwaited after the
  // last datagram that was not a beacon.
  struct IdleLook {
    bool held = false;
    bool reply_awaited = false;
  };
  // Runs on the receive thread whenever a receive finds the socket empty: with `sleeping`
  // false before the thread looks again, saying what keeps it looking; with `sleeping` true
  // just before the thread sleeps until the socket is readable, when the held work has to be
  // finished (the answer is then not read).
  using Idle = std::function<IdleLook(bool sleeping)>;

  // Tunes the socket (64 MiB buffers, busy polling, never fragment; best effort) and starts
  // the thread.
  static std::expected<std::unique_ptr<BatchedPacketReceiver>, IoError> create(VyxSocket socket, Intake intake = {},
                                                                               Idle idle = {});
  // Stops the thread and waits for it: a waiting thread is woken at once (idle or in back-off
  // after a receive error), and so is a thread blocked on a full channel.
  ~BatchedPacketReceiver();
  BatchedPacketReceiver(const BatchedPacketReceiver&) = delete;
  BatchedPacketReceiver& operator=(const BatchedPacketReceiver&) = delete;

  // The next datagram in arrival order, waiting asynchronously; "batch receiver closed" once
  // the thread has ended and everything it delivered was taken. One consumer at a time.
  boost::asio::awaitable<std::expected<Datagram, IoError>> recv();
  // The next datagram of what the thread already delivered, without waiting: nothing when
  // recv() would have to wait (or report the receiver closed). Same single consumer as recv().
  std::optional<Datagram> try_recv();

  // Whether the receive thread is still running.
  bool is_running() const noexcept;

 private:
  struct Impl;
  explicit BatchedPacketReceiver(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyx::transport
