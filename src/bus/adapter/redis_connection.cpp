#include "bus/adapter/redis_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/rt/channel.h"
#include "core/rt/oneshot.h"
#include "core/rt/task_group.h"
#include "core/rt/time.h"

namespace vyx::bus {

namespace asio = boost::asio;

namespace {

using Socket = asio::generic::stream_protocol::socket;
using Outcome = std::expected<std::vector<RedisResponse>, RedisError>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kMaxWriteGather = 4 * 1024 * 1024;
// What a request made to a connection already silent past the command time-out still waits for
// the server's first byte: a server resumed a moment before answers within it.
constexpr auto kSilentGrace = std::chrono::milliseconds(50);
// A batch's transaction is written at once, up to a few MiB, and the server reads it no
// faster than it queues the commands: the kernel's default send buffer of a Unix socket
// (about 200 KiB) it empties within a fraction of a millisecond, and then waits while this
// side's writer, woken only once the buffer is three quarters empty, refills it. With one
// connection carrying every shard's writes that left the server idle a tenth of the time.
// Room for a whole gathered write keeps it reading. TCP sockets are left to the kernel's own
// tuning, which grows their buffers as needed (a fixed size would turn it off).
constexpr int kUnixSendBuffer = static_cast<int>(kMaxWriteGather);
// The longest path a Unix socket address takes, less its terminating NUL.
constexpr std::size_t kMaxUnixSocketPath = sizeof(sockaddr_un::sun_path) - 1;

RedisError io_error(std::string detail) { return {RedisErrc::kIo, std::move(detail)}; }

// What a session's writer has not written yet: the requests' bytes, and when it last finished
// a write or was handed work with none waiting (core::mono_ns).
struct WriteBacklog {
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::uint64_t> progress_ns{core::mono_ns()};
};

// One established connection: the socket and the reply parser with whatever it has buffered.
struct Session {
  explicit Session(const asio::any_io_executor& ex) : sock(ex) {}
  Socket sock;
  RedisReplyReader reader;
};

// Reads exactly n replies (the connection's own handshake).
rt::awaitable<std::expected<std::vector<RedisResponse>, RedisError>> read_replies(Session& s, std::size_t n) {
  std::vector<RedisResponse> out;
  std::vector<char> buf(4096);
  for (;;) {
    while (out.size() < n) {
      auto r = s.reader.next();
      if (!r) break;
      out.push_back(std::move(*r));
    }
    if (!s.reader.error().empty()) co_return std::unexpected(RedisError{RedisErrc::kProtocol, s.reader.error()});
    if (out.size() == n) co_return out;
    auto [ec, len] = co_await s.sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return std::unexpected(io_error(ec == asio::error::eof ? "connection closed by the server"
                                                                      : ec.message()));
    if (!s.reader.feed(buf.data(), len)) {
      co_return std::unexpected(RedisError{RedisErrc::kProtocol, s.reader.error()});
    }
  }
}

rt::awaitable<std::expected<void, RedisError>> connect_socket(Session& s, const RedisEndpoint& ep,
                                                              const RedisClientOptions& options) {
  if (ep.transport == RedisEndpoint::Transport::kUnix) {
    const auto& path = ep.socket_path;
    if (path.size() > kMaxUnixSocketPath) {
      co_return std::unexpected(io_error("the Unix socket path " + path + " is " + std::to_string(path.size()) +
                                         " bytes long, and a socket address holds at most " +
                                         std::to_string(kMaxUnixSocketPath)));
    }
    asio::local::stream_protocol::endpoint local(path);
    auto [ec] = co_await s.sock.async_connect(asio::generic::stream_protocol::endpoint(local), kTuple);
    if (ec) {
      // A file, FIFO or directory at the path refuses the connection as a socket without a
      // server would; say which it is.
      struct stat st{};
      const bool not_socket = ec == asio::error::connection_refused && ::stat(path.c_str(), &st) == 0 &&
                              !S_ISSOCK(st.st_mode);
      co_return std::unexpected(io_error("connecting to the Unix socket " + path + " failed: " +
                                         (not_socket ? std::string("it is not a socket") : ec.message())));
    }
    // Best effort: the kernel caps the size at net.core.wmem_max, and the default still works.
    ::setsockopt(s.sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &kUnixSendBuffer, sizeof kUnixSendBuffer);
    co_return std::expected<void, RedisError>{};
  }
  asio::ip::tcp::resolver resolver(s.sock.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(ep.host, std::to_string(ep.port), kTuple);
  if (rec) co_return std::unexpected(io_error("resolving the server host failed: " + rec.message()));
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    s.sock.close(ignored);
    auto [ec] = co_await s.sock.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()), kTuple);
    if (!ec) {
      const int one = 1;
      ::setsockopt(s.sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const auto unacknowledged = static_cast<unsigned int>(options.unacknowledged_timeout.count());
      ::setsockopt(s.sock.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
      co_return std::expected<void, RedisError>{};
    }
    last = ec;
  }
  co_return std::unexpected(io_error("connecting to the server failed: " + last.message()));
}

// Connects, authenticates and selects the database, then runs `extra` and hands over its replies.
rt::awaitable<std::expected<std::unique_ptr<Session>, RedisError>> connect_session(asio::any_io_executor ex,
                                                                                    RedisEndpoint ep,
                                                                                    RedisClientOptions options,
                                                                                    const RedisReconnectCommands* extra) {
  auto s = std::make_unique<Session>(ex);
  if (auto c = co_await connect_socket(*s, ep, options); !c) co_return std::unexpected(c.error());
  std::string hello;
  std::size_t expected = 0;
  if (ep.password) {
    if (ep.username) {
      append_redis_command(hello, {"AUTH", *ep.username, *ep.password});
    } else {
      append_redis_command(hello, {"AUTH", *ep.password});
    }
    ++expected;
  }
  if (ep.db != 0) {
    const auto db = std::to_string(ep.db);
    append_redis_command(hello, {"SELECT", db});
    ++expected;
  }
  const std::size_t own = expected;
  if (extra) {
    for (const auto& command : extra->commands) {
      std::vector<std::string_view> args(command.begin(), command.end());
      append_redis_command(hello, args);
    }
    expected += extra->commands.size();
  }
  if (expected == 0) co_return s;
  auto [ec, n] = co_await asio::async_write(s->sock, asio::buffer(hello), kTuple);
  (void)n;
  if (ec) co_return std::unexpected(io_error("writing to the server failed: " + ec.message()));
  auto replies = co_await read_replies(*s, expected);
  if (!replies) co_return std::unexpected(replies.error());
  for (std::size_t i = 0; i < own; ++i) {
    const auto& r = (*replies)[i];
    if (r->is_error()) co_return std::unexpected(RedisError{RedisErrc::kServer, std::string(r->str)});
  }
  if (extra && extra->on_replies) {
    replies->erase(replies->begin(), replies->begin() + static_cast<std::ptrdiff_t>(own));
    extra->on_replies(*replies);
  }
  co_return s;
}

}  // namespace

class RedisConnection::Core : public std::enable_shared_from_this<Core> {
 public:
  // The bytes of all of a request's replies, or why they will not come.
  using RawOutcome = std::expected<std::string, RedisError>;

  Core(rt::Handle runtime, RedisEndpoint endpoint, RedisClientOptions options, RedisReconnectCommands on_reconnect)
      : runtime_(std::move(runtime)),
        endpoint_(std::move(endpoint)),
        options_(options),
        on_reconnect_(std::move(on_reconnect)),
        tasks_(runtime_) {}

  const RedisClientOptions& options() const noexcept { return options_; }
  const RedisEndpoint& endpoint() const noexcept { return endpoint_; }
  asio::any_io_executor executor() const { return runtime_.executor(); }

  // `again`: a session after the first, which runs the reconnection commands too.
  rt::awaitable<std::expected<std::unique_ptr<Session>, RedisError>> connect(bool again) {
    const auto deadline = rt::deadline_after(options_.connect_timeout);
    auto r = co_await rt::timeout(options_.connect_timeout,
                                  connect_session(executor(), endpoint_, options_, again ? &on_reconnect_ : nullptr));
    // A step the limit cut short answers with its own error ("Operation canceled"); what
    // failed is the limit.
    if (!r || (!*r && std::chrono::steady_clock::now() >= deadline)) {
      co_return std::unexpected(io_error("connecting to the server timed out"));
    }
    co_return std::move(*r);
  }

  void start_session(std::unique_ptr<Session> s) {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto gen = ++generation_;
    connected_ = true;
    ++sessions_;
    writer_.emplace(std::move(tx));
    // What the last session left unwritten went with it.
    backlog_ = std::make_shared<WriteBacklog>();
    answered_ = false;
    tasks_.spawn(run_session(shared_from_this(), std::move(s), std::move(rx), backlog_, gen, tasks_.signal()));
  }

  // A request whose wait ends, with TimedOut, once the connection has received nothing at all
  // for `idle` (0: it never does). Bytes of any reply count, as replies come in order: a server
  // still sending a large reply, this one or one ahead of it, is answering.
  rt::awaitable<std::expected<RawOutcome, rt::TimedOut>> request_raw_until_idle(std::string packed,
                                                                              std::size_t replies,
                                                                              std::chrono::nanoseconds idle,
                                                                              bool shared_silence = false) {
    auto [done, result] = rt::oneshot<RawOutcome>();
    std::uint64_t seen = 0;
    auto first_wait = idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return RawOutcome(std::unexpected(RedisError{RedisErrc::kClosed, {}}));
      if (!connected_ || !writer_) {
        co_return RawOutcome(std::unexpected(
            RedisError{RedisErrc::kNoConnection, last_error_.empty() ? "reconnecting" : last_error_}));
      }
      const auto size = packed.size();
      const auto unwritten = backlog_->bytes.load(std::memory_order_relaxed);
      // The writer may note progress after the clock was read here: that is no wait at all.
      const auto now = core::mono_ns();
      const auto progress = backlog_->progress_ns.load(std::memory_order_relaxed);
      const auto stalled = std::chrono::nanoseconds(now > progress ? now - progress : 0);
      if (unwritten > 0 && unwritten + size > options_.max_unwritten_bytes && stalled >= options_.writer_stall) {
        co_return RawOutcome(std::unexpected(RedisError{
            RedisErrc::kBackedUp, std::to_string(unwritten) + " bytes of requests wait to be written, and " +
                                      std::to_string(size) + " more would pass the bound of " +
                                      std::to_string(options_.max_unwritten_bytes)}));
      }
      seen = received_.load(std::memory_order_relaxed);
      // With shared_silence the silence is the connection's: a request made while replies are
      // owed and the server has said nothing since `heard_ns_` waits only for what is left of
      // `idle`, but at least kSilentGrace (or `idle` when that is less), as a server resumed
      // a moment ago has not yet had the time to answer.
      if (inflight_.empty()) {
        heard_ns_.store(now, std::memory_order_relaxed);
      } else if (shared_silence && idle.count() > 0) {
        const auto heard = heard_ns_.load(std::memory_order_relaxed);
        const auto silent = std::chrono::nanoseconds(now > heard ? now - heard : 0);
        const std::chrono::nanoseconds grace = std::min<std::chrono::nanoseconds>(idle, kSilentGrace);
        first_wait = std::max(grace, silent >= idle ? std::chrono::nanoseconds::zero() : idle - silent);
      }
      inflight_.push_back(Pending{replies, std::move(done)});
      // A writer with nothing to do is not held up: its wait is counted from this request.
      if (backlog_->bytes.fetch_add(size, std::memory_order_relaxed) == 0) {
        backlog_->progress_ns.store(core::mono_ns(), std::memory_order_relaxed);
      }
      if (!writer_->try_send(std::move(packed))) {
        inflight_.pop_back();
        backlog_->bytes.fetch_sub(size, std::memory_order_relaxed);
        co_return RawOutcome(std::unexpected(RedisError{RedisErrc::kNoConnection, "connection is closing"}));
      }
    }
    for (;;) {
      std::expected<RawOutcome, rt::Error> r;
      if (idle.count() <= 0) {
        r = co_await result.recv();
      } else {
        auto waited = co_await rt::timeout(first_wait, result.recv());
        if (!waited) {
          const auto now = received_.load(std::memory_order_relaxed);
          if (now == seen) co_return std::unexpected(rt::TimedOut{});
          seen = now;
          first_wait = idle;
          continue;
        }
        r = std::move(*waited);
      }
      if (!r) co_return RawOutcome(std::unexpected(io_error("connection lost before the reply arrived")));
      co_return std::move(*r);
    }
  }

  rt::awaitable<RawOutcome> request_raw(std::string packed, std::size_t replies) {
    auto r = co_await request_raw_until_idle(std::move(packed), replies, std::chrono::nanoseconds::zero());
    co_return std::move(*r);
  }

  // The replies are parsed on the requester's thread, not on the connection's.
  static Outcome parse_replies(RawOutcome r, std::size_t replies) {
    if (!r) return std::unexpected(r.error());
    RedisReplyReader reader;
    if (!reader.feed(r->data(), r->size())) return std::unexpected(RedisError{RedisErrc::kProtocol, reader.error()});
    std::vector<RedisResponse> out;
    out.reserve(replies);
    for (std::size_t i = 0; i < replies; ++i) {
      auto reply = reader.next();
      if (!reply) {
        return std::unexpected(
            RedisError{RedisErrc::kProtocol, reader.error().empty() ? "incomplete reply" : reader.error()});
      }
      out.push_back(std::move(*reply));
    }
    return out;
  }

  rt::awaitable<Outcome> request(std::string packed, std::size_t replies) {
    co_return parse_replies(co_await request_raw(std::move(packed), replies), replies);
  }

  // One more complete reply of session gen ends at `end` in buf; when it completes the oldest
  // request, that request gets its replies' bytes, buf[*start, end), and *start moves on. When
  // those bytes are all of buf (a large page usually is), buf itself is handed over and left
  // empty. False when the reply cannot belong to any request (the stream is out of step).
  bool reply_framed(std::uint64_t gen, std::string& buf, std::size_t* start, std::size_t end) {
    std::optional<Pending> done;
    {
      std::lock_guard lock(mu_);
      if (gen != generation_ || inflight_.empty()) return false;
      answered_ = true;
      auto& front = inflight_.front();
      if (--front.remaining == 0) {
        done.emplace(std::move(front));
        inflight_.pop_front();
      }
    }
    if (done) {
      if (*start == 0 && end == buf.size()) {
        (void)done->done.send(RawOutcome(std::move(buf)));
        buf.clear();
        *start = 0;
      } else {
        (void)done->done.send(RawOutcome(buf.substr(*start, end - *start)));
        *start = end;
      }
    }
    return true;
  }

  void session_ended(std::uint64_t gen, std::string reason) {
    std::deque<Pending> failed;
    bool reconnect = false;
    {
      std::lock_guard lock(mu_);
      if (gen != generation_) return;
      ++generation_;
      connected_ = false;
      writer_.reset();
      failed.swap(inflight_);
      last_error_ = reason;
      // A server that takes connections only to drop them (at its client limit, say) would
      // otherwise be reconnected to at the first delay after every one: the back-off starts
      // again only after a session that answered.
      first_delay_ = answered_ ? options_.reconnect_initial : std::min(first_delay_ * 2, options_.reconnect_max);
      reconnect = !closed_;
      if (reconnect) tasks_.spawn(reconnect_loop(shared_from_this(), first_delay_, tasks_.signal()));
    }
    for (auto& p : failed) (void)p.done.send(RawOutcome(std::unexpected(io_error(reason))));
  }

  void close() {
    std::deque<Pending> failed;
    std::optional<rt::Sender<std::string>> writer;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      connected_ = false;
      writer = std::move(writer_);
      writer_.reset();
      failed.swap(inflight_);
    }
    // Ends the session's reads and writes and any reconnection attempt.
    tasks_.stop();
    writer.reset();
    for (auto& p : failed) (void)p.done.send(RawOutcome(std::unexpected(RedisError{RedisErrc::kClosed, {}})));
  }

  bool connected() const {
    std::lock_guard lock(mu_);
    return connected_;
  }
  std::uint64_t sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  void set_last_error(std::string e) {
    std::lock_guard lock(mu_);
    last_error_ = std::move(e);
  }

 private:
  struct Pending {
    std::size_t remaining;
    rt::OneshotSender<RawOutcome> done;
  };

  // Cuts the reply stream into requests' replies; parsing them is left to the requesters.
  static rt::awaitable<std::string> read_loop(Core& core, Session& s, std::uint64_t gen) {
    std::string buf;
    RespFramer framer;
    std::size_t scanned = 0;  // where the framer resumes
    std::size_t start = 0;    // the first byte of the oldest request's replies
    for (;;) {
      const auto old = buf.size();
      // The room read into is not cleared first: only what the read fills is kept.
      buf.resize_and_overwrite(old + kReadBuffer, [](char*, std::size_t n) { return n; });
      auto [ec, n] = co_await s.sock.async_read_some(asio::buffer(buf.data() + old, kReadBuffer), kTuple);
      buf.resize(old + (ec ? 0 : n));
      if (!ec) {
        core.received_.fetch_add(n, std::memory_order_relaxed);
        core.heard_ns_.store(core::mono_ns(), std::memory_order_relaxed);
      }
      if (ec) co_return ec == asio::error::eof ? std::string("connection closed by the server") : ec.message();
      for (;;) {
        const auto step = framer.advance(buf, scanned);
        if (step == RespFramer::Step::kError) co_return std::string("protocol error: malformed reply");
        if (step == RespFramer::Step::kNeedMore) break;
        if (!core.reply_framed(gen, buf, &start, scanned)) co_return std::string("reply without a request");
        if (buf.empty()) scanned = 0;  // the reply took the whole buffer
      }
      if (start > 0) {
        buf.erase(0, start);
        scanned -= start;
        start = 0;
      }
    }
  }

  static rt::awaitable<std::string> write_loop(Session& s, rt::Receiver<std::string>& rx,
                                               WriteBacklog& backlog) {
    std::vector<std::string> pending;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      auto first = co_await rx.recv();
      if (!first) co_return std::string("client closed");
      pending.clear();
      std::size_t total = first->size();
      pending.push_back(std::move(*first));
      while (total < kMaxWriteGather) {
        auto more = rx.try_recv();
        if (!more) break;
        total += more->size();
        pending.push_back(std::move(*more));
      }
      buffers.clear();
      for (const auto& p : pending) buffers.emplace_back(p.data(), p.size());
      auto [ec, n] = co_await asio::async_write(s.sock, buffers, kTuple);
      (void)n;
      if (ec) co_return "writing to the server failed: " + ec.message();
      backlog.bytes.fetch_sub(total, std::memory_order_relaxed);
      backlog.progress_ns.store(core::mono_ns(), std::memory_order_relaxed);
    }
  }

  static rt::awaitable<void> run_session(std::shared_ptr<Core> core, std::unique_ptr<Session> s,
                                         rt::Receiver<std::string> rx,
                                         std::shared_ptr<WriteBacklog> backlog, std::uint64_t gen,
                                         rt::StopSignal stop) {
    using namespace asio::experimental::awaitable_operators;
    std::string reason = "connection lost";
    try {
      auto ended = co_await stop.until_stopped(read_loop(*core, *s, gen) || write_loop(*s, rx, *backlog));
      reason = ended ? std::visit([](std::string& r) { return std::move(r); }, *ended) : "client closed";
    } catch (const boost::system::system_error& e) {
      reason = e.code().message();
    }
    boost::system::error_code ignored;
    s->sock.close(ignored);
    core->session_ended(gen, std::move(reason));
  }

  static rt::awaitable<void> reconnect_loop(std::shared_ptr<Core> core, std::chrono::milliseconds delay,
                                            rt::StopSignal stop) {
    for (;;) {
      if (!co_await stop.sleep(delay)) co_return;
      auto attempt = co_await stop.until_stopped(core->connect(true));
      if (!attempt) co_return;
      auto& s = *attempt;
      if (s) {
        core->start_session(std::move(*s));
        co_return;
      }
      core->set_last_error(message(s.error()));
      delay = std::min(delay * 2, core->options().reconnect_max);
    }
  }

  rt::Handle runtime_;
  RedisEndpoint endpoint_;
  RedisClientOptions options_;
  const RedisReconnectCommands on_reconnect_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool connected_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t sessions_ = 0;
  // Bytes read from the server over all sessions: what request_raw_until_idle sees as progress.
  std::atomic<std::uint64_t> received_{0};
  // When the connection last received bytes, or was handed a request while it owed no reply
  // (core::mono_ns): from then on, with replies owed, the server has said nothing.
  std::atomic<std::uint64_t> heard_ns_{0};
  std::deque<Pending> inflight_;
  std::optional<rt::Sender<std::string>> writer_;
  // The current session's unwritten requests (options_.max_unwritten_bytes).
  std::shared_ptr<WriteBacklog> backlog_ = std::make_shared<WriteBacklog>();
  std::string last_error_;
  // Whether the current session has delivered a reply, and the delay before the first
  // reconnection attempt once it ends.
  bool answered_ = false;
  std::chrono::milliseconds first_delay_ = options_.reconnect_initial;
  // The session task and the reconnection loop; stopped by close().
  rt::TaskGroup tasks_;
};

rt::awaitable<std::expected<std::shared_ptr<RedisConnection>, RedisError>> RedisConnection::open(
    rt::Handle runtime, RedisEndpoint endpoint, RedisClientOptions options, RedisReconnectCommands on_reconnect) {
  auto core = std::make_shared<Core>(std::move(runtime), std::move(endpoint), options, std::move(on_reconnect));
  auto s = co_await core->connect(false);
  if (!s) co_return std::unexpected(s.error());
  core->start_session(std::move(*s));
  co_return std::shared_ptr<RedisConnection>(new RedisConnection(std::move(core)));
}

RedisConnection::~RedisConnection() { core_->close(); }

rt::awaitable<std::expected<std::vector<RedisResponse>, RedisError>> RedisConnection::request(std::string packed,
                                                                                          std::size_t replies) {
  auto core = core_;
  co_return co_await core->request(std::move(packed), replies);
}

rt::awaitable<std::expected<RedisResponse, RedisError>> RedisConnection::command(std::vector<std::string_view> args) {
  std::string packed;
  append_redis_command(packed, args);
  auto core = core_;
  auto r = co_await core->request(std::move(packed), 1);
  if (!r) co_return std::unexpected(r.error());
  auto& reply = r->front();
  if (reply->is_error()) co_return std::unexpected(RedisError{RedisErrc::kServer, std::string(reply->str)});
  co_return std::move(reply);
}

rt::awaitable<std::expected<std::string, RedisError>> RedisConnection::request_raw(std::string packed,
                                                                                std::size_t replies) {
  auto core = core_;
  co_return co_await core->request_raw(std::move(packed), replies);
}

rt::awaitable<std::expected<std::expected<std::vector<RedisResponse>, RedisError>, rt::TimedOut>>
RedisConnection::request_until_idle(std::string packed, std::size_t replies, std::chrono::nanoseconds idle) {
  auto core = core_;
  auto r = co_await core->request_raw_until_idle(std::move(packed), replies, idle);
  if (!r) co_return std::unexpected(r.error());
  co_return Core::parse_replies(std::move(*r), replies);
}

rt::awaitable<std::expected<std::expected<std::string, RedisError>, rt::TimedOut>>
RedisConnection::request_raw_until_idle(std::string packed, std::size_t replies, std::chrono::nanoseconds idle,
                                        bool shared_silence) {
  auto core = core_;
  co_return co_await core->request_raw_until_idle(std::move(packed), replies, idle, shared_silence);
}

bool RedisConnection::connected() const { return core_->connected(); }
std::uint64_t RedisConnection::sessions_opened() const { return core_->sessions(); }
void RedisConnection::close() { core_->close(); }

}  // namespace vyx::bus
