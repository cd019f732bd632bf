// The guarded HTTP client: the address tables, the URL checks, the resolver, bounded reads
// against a canned local server, and TLS against the project's x402 server under a test CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "payments/http_policy.h"
#include "support/temp_dir.h"
#include "support/x402_process.h"

namespace vyx::payments {
namespace {

namespace fs = std::filesystem;

// `make_address` throws on malformed text, so a typo in a table fails the test instead of passing
// as some default address.
IpAddress ip(std::string_view s) { return boost::asio::ip::make_address(std::string(s)); }

TEST(HttpPolicy, PublicAddresses) {
  for (std::string_view a : {"8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.0", "172.15.255.255", "172.32.0.0",
                             "192.1.0.1", "198.17.255.255", "198.20.0.0", "198.51.101.1", "203.0.112.1",
                             "223.255.255.255", "2606:4700::1111", "2001:4860::8888"}) {
    EXPECT_TRUE(http_policy::is_public(ip(a))) << a;
  }
  for (std::string_view a : {"0.1.2.3", "100.64.0.1", "127.255.255.255", "169.254.169.254", "172.31.0.1", "192.0.5.5",
                             "192.88.99.1", "198.19.0.1", "224.0.0.1", "240.0.0.1", "255.255.255.255", "10.0.0.1",
                             "192.168.1.1", "198.51.100.7", "203.0.113.9", "::1", "::", "fe80::1", "fd00::1",
                             "ff02::1", "::ffff:8.8.8.8", "2001:db8::1", "2001:0:1::1", "2001:2::1", "2001:d00::1",
                             "2002::1", "3fff::1"}) {
    EXPECT_FALSE(http_policy::is_public(ip(a))) << a;
  }
}

TEST(HttpPolicy, WhatEachDestinationPolicyAdmits) {
  using P = DestinationPolicy;
  struct Case {
    P policy;
    std::string_view address;
    bool admitted;
  };
  const Case cases[] = {
      {P::public_only(), "::ffff:8.8.8.8", true},  {P::public_only(), "127.0.0.1", false},
      {P::public_only(), "8.8.8.8", true},         {P::public_or_loopback(), "::ffff:10.0.0.1", false},
      {P::public_or_loopback(), "::2", false},     {P::public_or_loopback(), "127.8.8.8", true},
      {P::public_or_loopback(), "::ffff:127.0.0.1", true}, {P::public_or_loopback(), "::1", true},
      {P::public_or_loopback(), "10.0.0.1", false}, {P::allow_private(), "169.254.1.1", false},
      {P::allow_private(), "100.64.0.1", false},   {P::allow_private(), "fe80::1", true},
      {P::allow_private(), "fd12::1", true},       {P::allow_private(), "10.1.2.3", true},
      {P::allow_private(), "192.168.0.1", true},   {P::allow_private(), "172.16.0.1", true},
      {P::unrestricted(), "169.254.1.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy.admits(ip(c.address)), c.admitted) << c.policy.description() << " " << c.address;
  }
  // These descriptions are embedded in the refusal messages that other tests compare in full, so
  // rewording one changes those messages too.
  EXPECT_EQ(P::public_only().description(), "public only");
  EXPECT_EQ(P::public_or_loopback().description(), "public or loopback");
  EXPECT_EQ(P::allow_private().description(), "public, loopback, or private");
}

TEST(HttpPolicy, SecureEndpointsAndUrlDestinations) {
  for (std::string_view ok : {"https://example.com/x", "https://10.0.0.1/", "HTTPS://h/", "http://127.0.0.1:8080/",
                              "http://[::1]/", "http://[::ffff:127.0.0.2]/"}) {
    EXPECT_TRUE(http_policy::require_secure_endpoint(ok)) << ok;
  }
  const std::string plain =
      " is plaintext http to a non-loopback host \u2014 refusing to send credentials in cleartext; use https";
  // `localhost` is a name and not an address literal, so it does not count as loopback here,
  // whatever it would resolve to.
  EXPECT_EQ(http_policy::require_secure_endpoint("http://localhost/").error().message,
            "endpoint `http://localhost/`" + plain);
  EXPECT_EQ(http_policy::require_secure_endpoint("http://10.0.0.1/").error().message,
            "endpoint `http://10.0.0.1/`" + plain);
  EXPECT_EQ(http_policy::require_secure_endpoint("ftp://h/x").error().message,
            "endpoint `ftp://h/x` uses unsupported scheme `ftp` (want https)");
  // The rest of the message is the URL parser's own wording, so the prefix alone is pinned.
  EXPECT_TRUE(http_policy::require_secure_endpoint("not a url").error().message.starts_with("endpoint `not a url`: "));

  auto check = [](std::string_view url, DestinationPolicy p) {
    return http_policy::check_url_destination(*boost::urls::parse_uri(url), p);
  };
  EXPECT_EQ(check("https://10.0.0.1/x", DestinationPolicy::public_only()).error().message,
            "destination policy (public only) refuses the address `10.0.0.1`");
  EXPECT_EQ(check("https://[::1]:8/", DestinationPolicy::public_only()).error().message,
            "destination policy (public only) refuses the address `::1`");
  // A host name passes because its addresses are not known until it is resolved; `GuardedResolver`
  // applies the policy to them then. A URL with no host, such as the `mailto:` one, has nothing to
  // judge and passes as well.
  EXPECT_TRUE(check("https://internal.example/", DestinationPolicy::public_only()));
  EXPECT_TRUE(check("https://[::1]/", DestinationPolicy::public_or_loopback()));
  EXPECT_TRUE(check("mailto:a@b", DestinationPolicy::public_only()));
}

class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    // Blocks the test thread until the coroutine finishes on the runtime's workers, so tests read
    // as straight-line code.
    return rt::block_on(runtime_, std::move(op));
  }
  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "http-test"});
};

using Resolve = std::expected<std::vector<IpAddress>, PolicyError>;

TEST_F(HttpClientTest, TheResolverKeepsOnlyAdmittedAddressesInOrder) {
  // Stands in for name resolution, with one name per outcome: a mixture, refused addresses alone,
  // an empty answer, and a lookup error whose text the resolver wraps with the name.
  auto seam = [](const std::string& name) -> std::expected<std::vector<IpAddress>, std::string> {
    if (name == "mixed.test") return std::vector{ip("10.0.0.1"), ip("8.8.8.8"), ip("127.0.0.1"), ip("1.1.1.1")};
    if (name == "private.test") return std::vector{ip("10.0.0.1"), ip("fd00::1")};
    if (name == "empty.test") return std::vector<IpAddress>{};
    return std::unexpected(std::string("Name or service not known"));
  };
  GuardedResolver r(DestinationPolicy::public_only(), seam);
  EXPECT_EQ(*run(r.resolve("mixed.test")), (std::vector{ip("8.8.8.8"), ip("1.1.1.1")}));
  EXPECT_EQ(run(r.resolve("private.test")).error().message,
            R"(destination policy (public only) refuses every address `private.test` resolves to: ["10.0.0.1", "fd00::1"])");
  // An empty answer is an error and not an empty success, so a caller that gets a value has at
  // least one address to dial.
  EXPECT_EQ(run(r.resolve("empty.test")).error().message,
            "destination policy (public only) refuses every address `empty.test` resolves to: []");
  EXPECT_EQ(run(r.resolve("nowhere.test")).error().message, "resolving `nowhere.test`: Name or service not known");
  // The system resolver, through the same gate.
  GuardedResolver local(DestinationPolicy::public_or_loopback());
  auto lo = run(local.resolve("localhost"));
  ASSERT_TRUE(lo) << lo.error().message;
  for (const IpAddress& a : *lo) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

// A server of canned answers: each path maps to the chunks written, in order, with a pause
// between them so that the client reads them as separate frames.
class CannedServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and `getsockname` reads it
  // back for `url()`. The socket is listening before the constructor returns, so a client may
  // connect before the thread reaches `accept`.
  explicit CannedServer(std::map<std::string, std::vector<std::string>> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because `serve()` uses the routes, the socket and the stop flag as soon as it
    // runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // The flag is set first, then the shutdown wakes a blocked `accept`, and the join waits for
    // the thread to leave. A `std::thread` destroyed while still joinable would terminate the
    // process.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  // Serves one connection at a time and one request per connection, then closes it. That close is
  // what ends a body which is shorter than its declared length.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Shutting the listening socket down in the destructor makes `accept` fail, and this return
      // then ends the thread.
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers, which may take several receives. A
      // request body would not be waited for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Takes the text between the first two spaces of the request line. For `GET /ten HTTP/1.1`
      // the spaces are at 3 and 8, so four characters from index 4 give `/ten`.
      const auto sp = req.find(' ');
      const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto it = routes_.find(path);
      for (const std::string& chunk : it == routes_.end() ? std::vector<std::string>{"HTTP/1.1 404 x\r\nContent-Length: 0\r\n\r\n"} : it->second) {
        (void)::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(c);
    }
  }
  std::map<std::string, std::vector<std::string>> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destroying thread writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HttpClientTest, BoundedReadsRefuseOneByteOverTheCap) {
  // The cap in this test is 10 bytes. `/eleven-late` sends a chunk of hex `a`, which is 10 and
  // fills the cap exactly, then one byte more. `/declared` announces 11 bytes and sends none, and
  // `/cut` promises 10 but closes after 5.
  CannedServer server({
      {"/ten", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789"}},
      {"/eleven-late", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n0123456789\r\n", "1\r\nX\r\n0\r\n\r\n"}},
      {"/declared", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"}},
      {"/cut", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "01234"}},
      {"/redirect", {"HTTP/1.1 302 Found\r\nLocation: /ten\r\nContent-Length: 0\r\n\r\n"}},
  });
  auto client = *http_policy::client(DestinationPolicy::public_or_loopback(), RedirectPolicy::None);
  auto get = [&](std::string_view path) {
    GetOptions o;
    o.body_cap = 10;
    return run(client->get(server.url(path), std::move(o)));
  };
  auto ten = get("/ten");
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(as_text(*http_policy::read_bounded(std::move(*ten), 10)), "0123456789");
  // The request itself succeeds in both cases and the overrun is reported by the bounded read. One
  // path has to be caught while chunks arrive, the other shows in its declared length before any
  // body byte.
  for (std::string_view path : {"/eleven-late", "/declared"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    auto body = http_policy::read_bounded(std::move(*r), 10);
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error().kind, ReadError::Kind::TooLarge) << path;
    EXPECT_EQ(body.error().message(), "response body exceeded the 10-byte cap");
  }
  auto cut = get("/cut");
  ASSERT_TRUE(cut);
  auto partial = http_policy::read_bounded(std::move(*cut), 10);
  ASSERT_FALSE(partial);
  // Five of ten promised bytes are a transport error and not a short body, so a truncated answer
  // cannot be taken for a complete one.
  EXPECT_EQ(partial.error().kind, ReadError::Kind::Transport);
  // Redirects come back as they are.
  auto redirect = get("/redirect");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  // The server wrote `Location`, so the lookup has to ignore the case of header names.
  EXPECT_EQ(*redirect->header("LOCATION"), "/ten");
}

TEST_F(HttpClientTest, TheClientRefusesWhatThePolicyRefusesAndNamesConnectionFailures) {
  CannedServer server({{"/ten", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789"}}});
  // The server is really listening, so a failure of the first request below comes from the policy
  // and not from a dead port.
  auto public_only = *http_policy::client(DestinationPolicy::public_only(), RedirectPolicy::None);
  GetOptions o;
  o.body_cap = 100;
  // An IP literal never reaches the resolver; the socket check refuses it.
  auto literal = run(public_only->get(server.url("/ten"), o));
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().kind, HttpError::Kind::Policy);
  EXPECT_EQ(literal.error().text, "destination policy (public only) refuses the address `127.0.0.1`");
  // A name whose every address is refused is never contacted.
  auto name = run(public_only->get(fmt::format("http://localhost:1/"), o));
  ASSERT_FALSE(name);
  // Port 1 is expected to have no listener, so an attempt to connect would have given the
  // `Connect` kind. `Policy` shows that the refusal came earlier.
  EXPECT_EQ(name.error().kind, HttpError::Kind::Policy);
  EXPECT_TRUE(name.error().text.starts_with("destination policy (public only) refuses every address `localhost`"))
      << name.error().text;
  // Nothing listening: a retryable connection failure.
  auto loopback = *http_policy::client(DestinationPolicy::public_or_loopback(), RedirectPolicy::None);
  auto refused = run(loopback->get("http://127.0.0.1:1/", o));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect);
  EXPECT_TRUE(refused.error().retryable());
}

// The project's x402 server over TLS, as a child process.
class TlsServer {
 public:
  // The host is a parameter so that the same server can be reached by a name through a lookup seam
  // or by its address literal.
  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, process_.port(), path);
  }
  const std::string& ca() const { return process_.ca(); }

 private:
  vyx::test::X402Process process_{std::string(VYX_SOURCE_DIR) + "/tests/support/x402_server.py", {"--tls"}};
};

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheSystemRootsPlusTheConfiguredAuthority) {
  TlsServer server;
  GetOptions o;
  o.body_cap = 100;
  HttpClientOptions trusting;
  trusting.policy = DestinationPolicy::public_or_loopback();
  trusting.ca_file = server.ca();
  // A name resolved by the seam to a private and a loopback address: only loopback is dialled.
  trusting.lookup = [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
    // The private address comes first on purpose: a client that dialled the answer unfiltered
    // would start with 10.0.0.1.
    return std::vector{ip("10.0.0.1"), ip("127.0.0.1")};
  };
  auto client = *http_policy::client(trusting);
  auto r = run(client->get(server.url("x402.test", "/plain"), o));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(as_text(*http_policy::read_bounded(std::move(*r), 100)), "hello");

  // Without the test authority the same server is refused: verification is never off.
  HttpClientOptions plain;
  plain.policy = DestinationPolicy::public_or_loopback();
  auto untrusting = *http_policy::client(plain);
  // The address literal needs no lookup, so these options differ from the working client's in the
  // missing authority file and seam. The handshake failure is not retryable, unlike a refused
  // connection, since the same certificate would fail again.
  auto refused = run(untrusting->get(server.url("127.0.0.1", "/plain"), o));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Other);
  EXPECT_FALSE(refused.error().retryable());
}

// An authority file that is missing, a directory, a named pipe (which must not hang the
// construction waiting for a writer) or a sparse file of gigabytes (never read into memory) is
// refused, never read as an empty bundle, and the refusal says what is wrong with it.
TEST(HttpClient, AnAuthorityFileThatIsNoRegularFileIsRefusedAtOnce) {
  vyx::test::TempDir dir("vyx-ca");
  const fs::path fifo = dir.path() / "ca.pem";
  // Nobody ever opens the writing end, so a blocking open for reading would hang here instead of
  // failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sparse = dir.path() / "huge.pem";
  { std::ofstream(sparse).put('-'); }
  // Extends a one-byte file to 64 GiB without writing data. That is 68,719,476,736 bytes against
  // the limit of 268,435,456, so the size has to be checked before the content is read.
  fs::resize_file(sparse, std::uint64_t{64} << 30);
  struct Case {
    fs::path path;
    std::string problem;
  };
  const Case cases[] = {
      {"/nonexistent/ca.pem", "no such file: /nonexistent/ca.pem"},
      {dir.path(), "not a regular file: " + dir.path().string()},
      {fifo, "not a regular file: " + fifo.string()},
      {sparse, sparse.string() + " is larger than the limit of 268435456 bytes"},
  };
  for (const Case& c : cases) {
    HttpClientOptions refused_file;
    refused_file.ca_file = c.path;
    // The refusal comes from building the client and not from its first request, so a bad path is
    // noticed at configuration time.
    auto built = http_policy::client(refused_file);
    ASSERT_FALSE(built) << c.path;
    EXPECT_EQ(built.error(), fmt::format("http tls config: cannot read ca_file `{}`: {}", c.path.string(), c.problem));
  }
}

}  // namespace
}  // namespace vyx::payments
