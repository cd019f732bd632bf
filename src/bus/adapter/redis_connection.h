#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/adapter/redis_reply.h"
#include "bus/adapter/redis_url.h"
#include "core/rt/runtime.h"

namespace vyx::bus {

struct RedisClientOptions {
  // Each connection attempt: connect, authenticate, select the database.
  std::chrono::milliseconds connect_timeout{5000};
  // TCP only: how long what was written may go unacknowledged by the server's host before the
  // connection is taken as lost (TCP_USER_TIMEOUT). A cut network or a host gone without a
  // reset acknowledges nothing, and the kernel's retransmissions back off to two minutes apart,
  // so a connection kept through the cut would go on failing that long after the network came
  // back; a new one is through at once. A stopped server's kernel still acknowledges until its
  // receive buffer is full.
  std::chrono::milliseconds unacknowledged_timeout{10000};
  // Back-off between reconnection attempts after a connection is lost: doubling, capped.
  std::chrono::milliseconds reconnect_initial{50};
  std::chrono::milliseconds reconnect_max{1000};
  // Bytes of requests handed to the connection and not yet written to its socket. A server
  // that stops reading (a stopped process, a host gone without a reset) would otherwise have
  // every later request queued in memory for as long as the connection lasts. Once the
  // writer has been held up for writer_stall (no write finished since, nor work handed to it
  // idle), requests past the bound are refused at once (kBackedUp), known not to be sent; a
  // writer that keeps writing takes any burst, and a request is taken whatever its size when
  // nothing is waiting.
  std::size_t max_unwritten_bytes = std::size_t{64} << 20;
  std::chrono::milliseconds writer_stall{1000};
};

// Commands a connection runs on each session it opens again after losing one, after
// authentication and before any request is written on the session, and who is told their
// replies (error replies included) before the session takes requests: a server started again
// may have settings of its own. A session whose commands go unanswered within connect_timeout
// is a failed attempt like any other.
struct RedisReconnectCommands {
  std::vector<std::vector<std::string>> commands;
  std::function<void(const std::vector<RedisResponse>&)> on_replies;
};

// One multiplexed connection to a Redis or Valkey server, shared by any number of tasks:
// requests are written in the order they are made and replies matched to them in that order.
// The task reading the connection only finds where replies end; each requester parses its own
// replies on its own thread, so a large page read does not hold up everyone else's replies.
// Authentication and database selection run on every connection it opens. When the
// connection fails, the requests waiting on it fail with an I/O error, later requests fail at
// once (kNoConnection) and a background task reconnects with back-off until it succeeds or
// the client is closed; the back-off starts again from reconnect_initial only after a session
// that delivered a reply, so a server that drops every connection it takes is tried ever
// more slowly too. A caller that stops waiting (a time-out) only drops its interest; the
// reply is still read and discarded. Requests not yet written are bounded in bytes
// (RedisClientOptions::max_unwritten_bytes).
//
// close() (and destroying the client, which closes it) fails every request still waiting for
// its reply with kClosed, refuses later ones with kClosed, and stops the connection's tasks:
// the session's reads and writes and any reconnection attempt end at their current wait. It
// does not wait for them; commands already written may still be carried out by the server.
class RedisConnection {
 public:
  static rt::awaitable<std::expected<std::shared_ptr<RedisConnection>, RedisError>> open(
      rt::Handle runtime, RedisEndpoint endpoint, RedisClientOptions options = {},
      RedisReconnectCommands on_reconnect = {});

  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Writes the commands in packed (one or more, in request form) at once and waits for their
  // `replies` replies. Error replies are returned as replies, not as failures.
  rt::awaitable<std::expected<std::vector<RedisResponse>, RedisError>> request(std::string packed,
                                                                               std::size_t replies);
  // The same, with the replies left as the bytes the server sent: `replies` complete replies,
  // cut from the stream but not parsed, for a caller that can check a reply it expects
  // without building it (parse them with RedisReplyReader otherwise).
  rt::awaitable<std::expected<std::string, RedisError>> request_raw(std::string packed, std::size_t replies);
  // request and request_raw with a time limit that counts only silence: the wait ends with
  // TimedOut once the connection has received nothing for `idle`, so a large reply that is
  // still arriving is waited for, while a server that stopped answering is given up on as
  // soon as with a plain time limit. The reply is then read and discarded as above.
  // `shared_silence`: the silence is the connection's, not the request's. A request made while
  // replies are owed and the server has said nothing since waits only for what is left of
  // `idle` (at least a short grace for a server resumed a moment before), so a backlog of
  // requests to a stopped server waits out one `idle`, not one each in turn. For requests
  // that can be given up on early, as a batch whose failure only says "unconfirmed".
  rt::awaitable<std::expected<std::expected<std::vector<RedisResponse>, RedisError>, rt::TimedOut>>
  request_until_idle(std::string packed, std::size_t replies, std::chrono::nanoseconds idle);
  rt::awaitable<std::expected<std::expected<std::string, RedisError>, rt::TimedOut>> request_raw_until_idle(
      std::string packed, std::size_t replies, std::chrono::nanoseconds idle, bool shared_silence = false);
  // One command; an error reply becomes a kServer failure.
  rt::awaitable<std::expected<RedisResponse, RedisError>> command(std::vector<std::string_view> args);

  bool connected() const;
  // How many connections have been established so far (the first one included).
  std::uint64_t sessions_opened() const;
  void close();

  class Core;

 private:
  explicit RedisConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace vyx::bus
