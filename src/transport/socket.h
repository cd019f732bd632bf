#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "transport/address.h"
#include "transport/error_queue.h"
#include "transport/io_error.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// One received datagram and where it came from.
struct Datagram {
  SharedBytes bytes;
  SocketAddress source;
};

// The mesh's asynchronous UDP socket: non-blocking, registered with the runtime's I/O driver,
// shared by reference between every task that sends and receives on it (copies are handles to
// the one socket; sends and receives may run concurrently). The descriptor is closed when the
// last handle goes.
class VyxSocket {
 public:
  // Binds a close-on-exec UDP socket of the address's family with the given buffer sizes. A
  // chosen port that another socket holds fails with EADDRINUSE; port 0 picks a port no other
  // socket holds, which local_address() then reports.
  static std::expected<VyxSocket, IoError> with_config(boost::asio::any_io_executor executor,
                                                       const SocketAddress& bind_address,
                                                       std::size_t receive_buffer_bytes,
                                                       std::size_t send_buffer_bytes);

  const SocketAddress& local_address() const noexcept;
  int native_handle() const noexcept;
  bool is_closed() const noexcept;

  // Sends one datagram, waiting while the socket is not writable.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> send_to(ByteView datagram,
                                                                      const SocketAddress& destination) const;
  // Sends without waiting; would-block is returned as an error.
  std::expected<std::size_t, IoError> try_send_to(ByteView datagram, const SocketAddress& destination) const;
  // Sends one datagram to each destination in turn without waiting, as many calls of
  // try_send_to would, in few system calls: a destination the send fails for (would-block
  // included) is skipped. Returns how many destinations it went to. A sender that wakes many
  // receivers is then held up by the wake-ups once a call, not once a datagram.
  std::size_t try_send_each(ByteView datagram, std::span<const SocketAddress> destinations) const;
  // Sends `datagrams` to one destination in order, without waiting, in few system calls: a
  // run of one size goes as one segmented message, which the kernel cuts into the same
  // datagrams again. Stops at the first message the socket does not take (would-block or any
  // error) and returns how many datagrams went; the caller sends the next one alone to learn
  // why. A destination of a family the socket cannot reach sends nothing here.
  std::size_t try_send_run(std::span<const ByteView> datagrams, const SocketAddress& destination) const;
  // The next datagram (at most MAX_DATAGRAM_SIZE bytes; longer ones arrive truncated) in a buffer
  // of its own.
  boost::asio::awaitable<std::expected<Datagram, IoError>> recv_from() const;

  // Asks the kernel for reports of the datagrams it could not deliver (error_queue.h) and
  // hands each port-unreachable one to `sink`, on whichever thread reads the queue: the
  // socket's reader (the batched receive thread, or recv_from), never a sender. A sink must not
  // block. Until this is called nothing is asked for, and the socket behaves as it always did.
  // Once it is, a send or receive that meets a pending report is made again, and a sender
  // that met one leaves the queue to the reader (error_reports_pending). False when the
  // kernel refused the option.
  bool enable_error_reports(UnreachableSink sink);
  // Has the reader hand each "packet too big" report it reads from the queue to `sink` too
  // (error_queue.h), from the next read on; takes effect once enable_error_reports was called.
  // A sink must not block.
  void on_too_big(TooBigSink sink);
  // Reads the error queue now, handing its port-unreachable reports to the sink; the number
  // of entries read (0 when the socket asked for none).
  std::size_t drain_error_reports() const;
  // Whether a send met a pending report (or a refusal the kernel also queued) since the queue
  // was last read: the reader reads it at its next turn, although it may be busy receiving.
  bool error_reports_pending() const noexcept;

  // Stops all use of the socket: waiting sends and receives end with an error, later ones fail
  // at once, and the batched receive thread sees the descriptor gone and ends. The descriptor
  // number stays reserved (it then refers to /dev/null) until the last handle is dropped, so a
  // thread still holding it can never read from a socket opened later under the same number.
  void close() noexcept;

 private:
  struct Impl;
  explicit VyxSocket(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vyx::transport
