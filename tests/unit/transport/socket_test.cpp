#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/spin.h"
#include "core/rt/time.h"
#include "transport/batched_io.h"
#include "transport/header.h"
#include "transport/socket.h"

namespace vyx::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const SocketAddress kLoopbackAny = *SocketAddress::parse("127.0.0.1:0");

class Sockets : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});

  VyxSocket bind() {
    auto s = VyxSocket::with_config(runtime.executor(), kLoopbackAny, 262144, 262144);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }

  // Waits until `fd` has something to read, so that a non-blocking batch receive sees it.
  static void settle() { std::this_thread::sleep_for(20ms); }
};

Bytes numbered(std::size_t size, std::uint32_t n) {
  Bytes b(size, 0);
  for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}
std::uint32_t number_of(const SharedBytes& b) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | b[i];
  return n;
}

TEST_F(Sockets, PortZeroReportsTheChosenPortAndDatagramsFlow) {
  VyxSocket a = bind(), b = bind();
  EXPECT_NE(a.local_address().port(), 0);
  EXPECT_TRUE(a.local_address().is_v4());
  const Bytes msg = {'h', 'i'};
  auto got = run([&]() -> asio::awaitable<std::expected<Datagram, IoError>> {
    auto sent = co_await a.send_to(msg, b.local_address());
    EXPECT_EQ(sent.value_or(0), 2u);
    co_return co_await b.recv_from();
  }());
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_EQ(Bytes(got->bytes.view().begin(), got->bytes.view().end()), msg);
  EXPECT_EQ(got->source, a.local_address());
}

// Mended: with address reuse on, Linux handed a port-0 socket a port another socket of the
// process held, and the two shared its datagrams.
TEST_F(Sockets, PortZeroNeverSharesAPortWithAnotherSocket) {
  std::vector<VyxSocket> sockets;
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 1000; ++i) {
    sockets.push_back(bind());
    ports.insert(sockets.back().local_address().port());
  }
  EXPECT_EQ(ports.size(), sockets.size());
}

TEST_F(Sockets, CloseEndsAWaitingReceive) {
  VyxSocket a = bind();
  auto waiting = runtime.spawn(a.recv_from());
  std::this_thread::sleep_for(20ms);
  a.close();
  auto r = waiting.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(run(a.recv_from()).has_value()) << "later receives fail at once";
  EXPECT_FALSE(a.try_send_to(Bytes{1}, a.local_address()).has_value());
}

// A socket is in the reactor only while something waits on it: each receive below starts a
// wait on an empty socket, and each wait must still see the datagram that ends it; a close
// ends the last wait, and a socket that never waited closes as cleanly.
TEST_F(Sockets, WaitsThatComeAndGoEachSeeTheirDatagram) {
  VyxSocket a = bind(), b = bind();
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto waiting = runtime.spawn(b.recv_from());
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(a.try_send_to(numbered(8, n), b.local_address()).has_value());
    auto got = waiting.join();
    ASSERT_TRUE(got) << message(got.error());
    EXPECT_EQ(number_of(got->bytes), n);
  }
  auto last = runtime.spawn(b.recv_from());
  std::this_thread::sleep_for(10ms);
  b.close();
  EXPECT_FALSE(last.join().has_value());
  a.close();
  EXPECT_FALSE(run(a.recv_from()).has_value());
  EXPECT_FALSE(a.try_send_to(Bytes{1}, b.local_address()).has_value());
}

TEST_F(Sockets, BatchReceiveOfNothingIsEmptyAndSendOnlyCannotReceive) {
  VyxSocket a = bind();
  auto t = BatchedTransport::create(a.native_handle());
  auto r = t.recv_batch();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  auto s = BatchedTransport::new_send_only(a.native_handle());
  auto refused = s.recv_batch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "BatchedTransport constructed via `new_send_only` cannot receive packets — use `new` if recv is needed");
  EXPECT_EQ(refused.error().code, std::errc::operation_not_supported);
}

TEST_F(Sockets, BatchSendFromAnIpv4SocketToAnIpv6AddressFailsWithoutSending) {
  VyxSocket a = bind();
  auto t = BatchedTransport::new_send_only(a.native_handle());
  const Bytes d = {1};
  const ByteView ds[] = {d, d};
  auto r = t.send_batch(*SocketAddress::parse("[::1]:9"), ds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::address_family_not_supported);
}

TEST_F(Sockets, HundredDatagramsGoOutAndComeInBatchesOfAtMost64) {
  VyxSocket a = bind(), b = bind();
  std::vector<Bytes> storage;
  for (std::uint32_t i = 0; i < 100; ++i) storage.push_back(numbered(200, i));
  std::vector<ByteView> views(storage.begin(), storage.end());
  auto tx = BatchedTransport::new_send_only(a.native_handle());
  ASSERT_EQ(tx.send_batch(b.local_address(), views).value_or(0), 100u);
  settle();
  auto rx = BatchedTransport::create(b.native_handle());
  auto first = rx.recv_batch();
  auto second = rx.recv_batch();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(second->size(), 36u);
  std::uint32_t expect = 0;
  for (auto* batch : {&*first, &*second}) {
    for (auto& d : *batch) {
      EXPECT_EQ(number_of(d.bytes), expect++);
      EXPECT_EQ(d.bytes.size(), 200u);
      EXPECT_EQ(d.source, a.local_address());
    }
  }
  // Received buffers are handed out, not copied, and later batches use fresh ones.
  EXPECT_TRUE((*first)[0].bytes.is_unique());
}

// A receive lays out again only the slots the one before it filled (their buffers went with
// their datagrams), and all of them after a send (which lays its messages out over theirs):
// datagrams kept from every receive keep their bytes while the receives after them fill more
// slots, fewer, all or none, with sends between.
TEST_F(Sockets, KeptDatagramsKeepTheirBytesWhateverTheReceivesAfterThemFill) {
  VyxSocket a = bind(), b = bind();
  auto rx = BatchedTransport::create(b.native_handle());
  const std::size_t counts[] = {5, 0, 10, 3, 64, 1, 0, 20, 64, 2, 40};
  std::vector<Datagram> kept;
  std::uint32_t sent = 0;
  for (const std::size_t count : counts) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(a.try_send_to(numbered(100 + sent % 300, sent), b.local_address()));
      ++sent;
    }
    settle();
    auto r = rx.recv_batch();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), count);
    for (auto& d : *r) kept.push_back(std::move(d));
    auto none = rx.recv_batch();
    ASSERT_TRUE(none && none->empty());
    if (count == 3 || count == 20) {
      const Bytes out(50, 0xee);
      const ByteView views[] = {out, out, out};
      ASSERT_EQ(rx.send_batch(a.local_address(), views).value_or(0), 3u);
    }
  }
  ASSERT_EQ(kept.size(), sent);
  for (std::uint32_t n = 0; n < sent; ++n) {
    EXPECT_EQ(number_of(kept[n].bytes), n) << "datagram " << n;
    EXPECT_EQ(kept[n].bytes.size(), 100 + n % 300) << "datagram " << n;
  }
}

TEST_F(Sockets, BatchReceiveOnAnIpv6SocketReportsTheRealSource) {
  // Batched sends are IPv4 only, but a link bound to an IPv6 address still receives through
  // the batched receiver, and its heartbeats are accepted only from the session's peer address.
  auto a = VyxSocket::with_config(runtime.executor(), *SocketAddress::parse("[::1]:0"), 65536, 65536);
  auto b = VyxSocket::with_config(runtime.executor(), *SocketAddress::parse("[::1]:0"), 65536, 65536);
  if (!a || !b) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(a->try_send_to(Bytes(10, 3), b->local_address()));
  settle();
  auto rx = BatchedTransport::create(b->native_handle());
  auto r = rx.recv_batch();
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_TRUE((*r)[0].source.is_v6());
  EXPECT_EQ((*r)[0].source, a->local_address()) << (*r)[0].source.to_string();
  EXPECT_EQ((*r)[0].bytes.size(), 10u);
}

TEST_F(Sockets, OversizedDatagramArrivesTruncated) {
  VyxSocket a = bind(), b = bind();
  ASSERT_TRUE(a.try_send_to(Bytes(9000, 7), b.local_address()));
  settle();
  auto rx = BatchedTransport::create(b.native_handle());
  auto r = rx.recv_batch();
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ((*r)[0].bytes.size(), MAX_DATAGRAM_SIZE);
}

TEST_F(Sockets, SendEachReachesEveryDestinationButThoseItCannotSendTo) {
  VyxSocket a = bind(), b = bind(), c = bind();
  const SocketAddress unreachable = *SocketAddress::parse("[::1]:9");  // another family: refused
  // Past one system call's worth, with refusals first, inside and last.
  std::vector<SocketAddress> to{unreachable};
  for (int i = 0; i < 40; ++i) to.push_back(i % 2 ? c.local_address() : b.local_address());
  to.insert(to.begin() + 33, unreachable);
  to.push_back(unreachable);
  const Bytes wave(72, 5);
  EXPECT_EQ(a.try_send_each(wave, to), 40u);
  settle();
  for (VyxSocket* s : {&b, &c}) {
    auto rx = BatchedTransport::create(s->native_handle());
    auto r = rx.recv_batch();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 20u);
    for (const auto& d : *r) {
      EXPECT_EQ(d.bytes.size(), 72u);
      EXPECT_EQ(d.source, a.local_address());
    }
  }
  a.close();
  EXPECT_EQ(a.try_send_each(wave, to), 0u);
}

TEST_F(Sockets, PartialSendsReportTheLeadingCount) {
  VyxSocket a = bind(), b = bind();
  auto tx = BatchedTransport::new_send_only(a.native_handle());
  const Bytes ok(100, 1), huge(70000, 2);  // larger than any UDP datagram: EMSGSIZE
  {
    const ByteView ds[] = {ok, ok, huge, ok};
    EXPECT_EQ(tx.send_batch(b.local_address(), ds).value_or(99), 2u);
  }
  {
    const ByteView ds[] = {huge, ok};
    auto r = tx.send_batch(b.local_address(), ds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code.value(), EMSGSIZE);
  }
  {
    // A failure at the start of the second chunk still reports the first chunk as sent, so the
    // caller does not send those 64 datagrams twice.
    std::vector<ByteView> ds(100, ok);
    ds[64] = huge;
    EXPECT_EQ(tx.send_batch(b.local_address(), ds).value_or(0), 64u);
    ds[64] = ok;
    ds[70] = huge;
    EXPECT_EQ(tx.send_batch(b.local_address(), ds).value_or(0), 70u);
  }
  settle();
  auto rx = BatchedTransport::create(b.native_handle());
  std::size_t arrived = 0;
  for (;;) {
    auto r = rx.recv_batch();
    ASSERT_TRUE(r);
    if (r->empty()) break;
    arrived += r->size();
  }
  EXPECT_EQ(arrived, 2u + 64u + 70u);
}

// Datagram `index` of a sequence, filled with a pattern of its index so that a swap or a
// shifted copy shows.
Bytes pattern(std::size_t index, std::size_t size) {
  Bytes b(size);
  for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(index * 31 + k * 7);
  return b;
}
std::vector<Bytes> patterned(std::span<const std::size_t> sizes) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(pattern(i, sizes[i]));
  return out;
}

// Everything waiting on `fd`, one datagram a receive, as a reader that does not coalesce sees it.
std::vector<Bytes> drain(int fd) {
  std::vector<Bytes> got;
  Bytes buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    got.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return got;
}

// One message that the kernel cuts into datagrams of `segment` bytes, sent by hand.
bool send_segmented(int fd, const SocketAddress& to, ByteView bytes, std::uint16_t segment) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof segment)] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to.sockaddr_ptr());
  m.msg_namelen = to.sockaddr_len();
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return ::sendmsg(fd, &m, 0) == static_cast<ssize_t>(bytes.size());
}

int gro_option(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, SOL_UDP, UDP_GRO, &v, &len) == 0 ? v : -1;
}

TEST_F(Sockets, SegmentedSendsArriveAsTheDatagramsGivenInTheirOrder) {
  // Runs broken by a shorter datagram (which ends its run), a longer one (which starts the
  // next), a lone one, the 65,507-byte limit (46 of 1,400 bytes), the 64-segment limit and a
  // chunk boundary.
  std::vector<std::size_t> sizes(10, 1200);
  sizes.push_back(700);
  sizes.insert(sizes.end(), {1200, 1200, 1500, 1500, 1, 1200});
  sizes.insert(sizes.end(), 50, 1400);
  sizes.insert(sizes.end(), 70, 100);
  const std::vector<Bytes> storage = patterned(sizes);
  const std::vector<ByteView> views(storage.begin(), storage.end());
  VyxSocket a = bind(), b = bind();
  auto tx = BatchedTransport::new_send_only(a.native_handle());
  ASSERT_TRUE(tx.segments_sends());
  ASSERT_EQ(tx.send_batch(b.local_address(), views).value_or(0), views.size());
  settle();
  const std::vector<Bytes> got = drain(b.native_handle());
  ASSERT_EQ(got.size(), storage.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], storage[i]) << "datagram " << i;
  EXPECT_TRUE(tx.segments_sends());

  // The run went to the kernel as one message: a socket that takes coalesced receives is handed
  // it whole, with its segment size.
  const int on = 1;
  ASSERT_EQ(::setsockopt(b.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  const std::vector<ByteView> run(10, views[0]);
  ASSERT_EQ(tx.send_batch(b.local_address(), run).value_or(0), 10u);
  settle();
  Bytes buffer(65536);
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[64];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(b.native_handle(), &m, MSG_DONTWAIT), 12000);
  const cmsghdr* c = CMSG_FIRSTHDR(&m);
  ASSERT_TRUE(c != nullptr && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO);
  int segment = 0;
  std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
  EXPECT_EQ(segment, 1200);
}

TEST_F(Sockets, RefusedSegmentationFallsBackToSingleDatagramsWithNothingLost) {
  VyxSocket a = bind(), b = bind();
  // A socket that sends without checksums cannot have its sends segmented: the kernel refuses.
  const int on = 1;
  ASSERT_EQ(::setsockopt(a.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  auto tx = BatchedTransport::new_send_only(a.native_handle());
  std::vector<std::size_t> sizes(100, 500);
  sizes[40] = 20;
  const std::vector<Bytes> storage = patterned(sizes);
  const std::vector<ByteView> views(storage.begin(), storage.end());
  ASSERT_EQ(tx.send_batch(b.local_address(), views).value_or(0), views.size());
  EXPECT_FALSE(tx.segments_sends());
  ASSERT_EQ(tx.send_batch(b.local_address(), std::span(views).first(5)).value_or(0), 5u);
  settle();
  const std::vector<Bytes> got = drain(b.native_handle());
  ASSERT_EQ(got.size(), storage.size() + 5);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], storage[i % storage.size()]) << "datagram " << i;
}

TEST_F(Sockets, RunSendsGoInOrderAndStopAtTheFirstDatagramNotTaken) {
  // Runs broken by shorter and longer datagrams, the byte and segment limits of one message,
  // and more messages than one system call carries.
  std::vector<std::size_t> sizes(10, 1200);
  sizes.push_back(700);
  sizes.insert(sizes.end(), {1200, 1500, 1500, 1});
  sizes.insert(sizes.end(), 50, 1400);
  sizes.insert(sizes.end(), 70, 100);
  for (int i = 0; i < 20; ++i) sizes.insert(sizes.end(), {300, 200});
  const std::vector<Bytes> storage = patterned(sizes);
  std::vector<ByteView> views(storage.begin(), storage.end());
  VyxSocket a = bind(), b = bind();
  ASSERT_EQ(a.try_send_run(views, b.local_address()), views.size());
  settle();
  std::vector<Bytes> got = drain(b.native_handle());
  ASSERT_EQ(got.size(), storage.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], storage[i]) << "datagram " << i;

  // A datagram no socket takes ends the send there, whether it starts a run or comes alone;
  // what went before it arrives, nothing after it.
  const Bytes huge(70000, 2);
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{11}}) {
    std::vector<ByteView> with = views;
    with[at] = huge;
    EXPECT_EQ(a.try_send_run(with, b.local_address()), at) << "at " << at;
    settle();
    got = drain(b.native_handle());
    ASSERT_EQ(got.size(), at);
    for (std::size_t i = 0; i < at; ++i) EXPECT_EQ(got[i], storage[i]);
  }
  EXPECT_EQ(a.try_send_run(views, *SocketAddress::parse("[::1]:9")), 0u);
  a.close();
  EXPECT_EQ(a.try_send_run(views, b.local_address()), 0u);
}

// Runs and batches from an IPv6 socket go as segmented messages as IPv4 ones do: to an IPv6
// peer, and from a socket bound to :: to an IPv4 peer it reaches at its mapped address or at its
// own. (They went one datagram a system call, which halved what a node sent over IPv6.)
TEST_F(Sockets, RunsAndBatchesFromAnIpv6SocketArriveInOrder) {
  auto a = VyxSocket::with_config(runtime.executor(), *SocketAddress::parse("[::]:0"), 1 << 20, 1 << 20);
  auto b6 = VyxSocket::with_config(runtime.executor(), *SocketAddress::parse("[::1]:0"), 1 << 20, 1 << 20);
  if (!a || !b6) GTEST_SKIP() << "no IPv6 loopback";
  VyxSocket b4 = bind();
  std::vector<std::size_t> sizes(30, 1200);
  sizes.push_back(700);
  sizes.insert(sizes.end(), 20, 1232);
  const std::vector<Bytes> storage = patterned(sizes);
  const std::vector<ByteView> views(storage.begin(), storage.end());
  const std::uint16_t port4 = b4.local_address().port();
  const SocketAddress v6 = *SocketAddress::parse("[::1]:" + std::to_string(b6->local_address().port()));
  const SocketAddress mapped = *SocketAddress::parse("[::ffff:127.0.0.1]:" + std::to_string(port4));
  const struct {
    const char* name;
    SocketAddress to;
    int fd;
  } cases[] = {{"ipv6", v6, b6->native_handle()},
               {"mapped", mapped, b4.native_handle()},
               {"ipv4", b4.local_address(), b4.native_handle()}};
  for (const auto& c : cases) {
    ASSERT_EQ(a->try_send_run(views, c.to), views.size()) << c.name;
    auto tx = BatchedTransport::new_send_only(a->native_handle());
    ASSERT_EQ(tx.send_batch(c.to, views).value_or(0), views.size()) << c.name;
    settle();
    const std::vector<Bytes> got = drain(c.fd);
    ASSERT_EQ(got.size(), 2 * storage.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], storage[i % storage.size()]) << c.name << " " << i;
  }
}

TEST_F(Sockets, RunSendsOnASocketThatCannotSegmentGoOneByOne) {
  VyxSocket a = bind(), b = bind();
  const int on = 1;
  ASSERT_EQ(::setsockopt(a.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  std::vector<std::size_t> sizes(100, 500);
  sizes[40] = 20;
  const std::vector<Bytes> storage = patterned(sizes);
  const std::vector<ByteView> views(storage.begin(), storage.end());
  ASSERT_EQ(a.try_send_run(views, b.local_address()), views.size());
  ASSERT_EQ(a.try_send_run(std::span(views).first(5), b.local_address()), 5u);
  settle();
  const std::vector<Bytes> got = drain(b.native_handle());
  ASSERT_EQ(got.size(), storage.size() + 5);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], storage[i % storage.size()]) << "datagram " << i;
}

// The datagrams of a coalesced receive come as it was cut, each in a buffer of its own or as a
// window onto its slot's overflow area; the datagrams of one receive, kept while the next ones
// come, keep their bytes (a slot takes a fresh area while a window onto its own is held).
TEST_F(Sockets, CoalescedReceivesAreSplitIntoTheirDatagrams) {
  struct Case {
    const char* name;
    std::size_t segment;
    std::size_t count;
    std::size_t last;  // size of the last segment
  };
  const Case cases[] = {
      {"equal segments", 1000, 8, 1000},
      {"a shorter last", 1000, 7, 1},
      {"64 segments", 1000, 64, 1000},
      {"segments across the slot's buffer and its overflow", 3000, 5, 2999},
      {"segments longer than a datagram may be, truncated", 9000, 3, 9000},
      // A bulk sender's full packets: the first receive of them sets the slots' buffers out one
      // a packet, the next ones land there; then other sizes and a lone datagram longer than
      // the buffers so laid out, which falls across two of them.
      {"full packets", 8088, 8, 8088},
      {"full packets again, in buffers laid out for them", 8088, 8, 8088},
      {"full packets and a shorter last", 8088, 5, 100},
      {"a lone datagram longer than a laid-out buffer", MAX_DATAGRAM_SIZE, 1, MAX_DATAGRAM_SIZE},
      {"other segments after full packets", 8000, 8, 8000},
      {"small segments after those", 1000, 30, 1000},
      {"full packets once more", 8088, 8, 8088},
      // The packets of a 1,500-byte path: 46 fill a receive.
      {"packets of a 1,500-byte path", 1400, 46, 1400},
      {"fewer of them and a shorter last", 1400, 9, 700},
      {"full packets after those", 8088, 8, 8088},
  };
  VyxSocket a = bind(), b = bind();
  auto rx = std::make_optional(BatchedTransport::create(b.native_handle()));
  ASSERT_TRUE(rx->coalesces_receives());
  // The datagrams of the case before, with the bytes each came with.
  std::vector<std::pair<Datagram, Bytes>> kept;
  const char* kept_from = "";
  for (const Case& c : cases) {
    // A lone datagram on either side stays as it came.
    Bytes whole;
    for (std::size_t i = 0; i < c.count; ++i) {
      const Bytes seg = pattern(i, i + 1 == c.count ? c.last : c.segment);
      whole.insert(whole.end(), seg.begin(), seg.end());
    }
    const Bytes lone(300, 9);
    ASSERT_TRUE(a.try_send_to(lone, b.local_address())) << c.name;
    ASSERT_TRUE(send_segmented(a.native_handle(), b.local_address(), whole, static_cast<std::uint16_t>(c.segment)))
        << c.name;
    ASSERT_TRUE(a.try_send_to(lone, b.local_address())) << c.name;
    settle();
    auto r = rx->recv_batch();
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->size(), c.count + 2) << c.name;
    EXPECT_TRUE(std::ranges::equal(r->front().bytes.view(), lone)) << c.name;
    EXPECT_TRUE(std::ranges::equal(r->back().bytes.view(), lone)) << c.name;
    for (std::size_t i = 0; i < c.count; ++i) {
      const Datagram& d = (*r)[i + 1];
      const std::size_t size = i + 1 == c.count ? c.last : c.segment;
      const ByteView expected = ByteView(whole).subspan(i * c.segment, std::min(size, MAX_DATAGRAM_SIZE));
      EXPECT_TRUE(std::ranges::equal(d.bytes.view(), expected)) << c.name << ", datagram " << i;
      EXPECT_EQ(d.source, a.local_address()) << c.name;
    }
    for (const auto& [d, bytes] : kept) {
      EXPECT_TRUE(std::ranges::equal(d.bytes.view(), bytes)) << kept_from << ": held across " << c.name;
    }
    kept.clear();
    for (auto& d : *r) {
      Bytes bytes(d.bytes.view().begin(), d.bytes.view().end());
      kept.emplace_back(std::move(d), std::move(bytes));
    }
    kept_from = c.name;
  }
  kept.clear();
  // Another reader of the socket must not be handed receives it cannot split.
  rx.reset();
  EXPECT_EQ(gro_option(b.native_handle()), 0);
}

// The receive buffers come back from whichever thread drops a datagram last: the receiving
// thread keeps its own without the lock, others give theirs back through it. Datagrams held
// across receives, and dropped on the receiving thread and on another one while it receives
// again, keep their bytes: no buffer is handed out while a datagram still holds it.
TEST_F(Sockets, ReceiveBuffersDroppedOnAnyThreadAreNotHandedOutWhileHeld) {
  VyxSocket a = bind(), b = bind();
  auto rx = BatchedTransport::create(b.native_handle());
  ASSERT_TRUE(rx.coalesces_receives());
  constexpr std::uint32_t kRounds = 60, kPerRound = 40;
  auto expected = [](std::uint32_t round, std::uint32_t i) { return round * 1000 + i; };
  std::vector<Datagram> kept;  // the previous round's, checked once more after the next receive
  std::vector<std::vector<Datagram>> handed;
  std::mutex handed_mutex;
  std::condition_variable handed_cv;
  bool done = false;
  // Drops what it is handed while the receiving thread goes on.
  std::thread dropper([&] {
    std::unique_lock lock(handed_mutex);
    for (;;) {
      handed_cv.wait(lock, [&] { return done || !handed.empty(); });
      if (handed.empty()) return;
      auto batch = std::move(handed.back());
      handed.pop_back();
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  });
  std::size_t bad = 0, received = 0;
  std::thread receiver([&] {
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      Bytes whole;
      for (std::uint32_t i = 0; i < kPerRound; ++i) {
        const Bytes d = numbered(1000, expected(round, i));
        whole.insert(whole.end(), d.begin(), d.end());
      }
      // Two segmented sends: one receive of up to 64 KiB holds about 60 of them.
      const std::size_t half = whole.size() / 2;
      if (!send_segmented(a.native_handle(), b.local_address(), ByteView(whole).first(half), 1000) ||
          !send_segmented(a.native_handle(), b.local_address(), ByteView(whole).subspan(half), 1000)) {
        ++bad;
        return;
      }
      std::vector<Datagram> got;
      for (int tries = 0; got.size() < kPerRound && tries < 200; ++tries) {
        auto r = rx.recv_batch();
        if (!r) break;
        if (r->empty()) std::this_thread::sleep_for(1ms);
        for (auto& d : *r) got.push_back(std::move(d));
      }
      received += got.size();
      for (std::uint32_t i = 0; i < got.size(); ++i) bad += number_of(got[i].bytes) != expected(round, i);
      for (std::uint32_t i = 0; i < kept.size(); ++i) bad += number_of(kept[i].bytes) != expected(round - 1, i);
      // The previous round's go: half here, half on the other thread.
      std::vector<Datagram> elsewhere;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i % 2) elsewhere.push_back(std::move(kept[i]));
      }
      kept = std::move(got);
      {
        std::lock_guard lock(handed_mutex);
        handed.push_back(std::move(elsewhere));
      }
      handed_cv.notify_one();
    }
  });
  receiver.join();
  {
    std::lock_guard lock(handed_mutex);
    done = true;
  }
  handed_cv.notify_one();
  dropper.join();
  EXPECT_EQ(received, std::size_t{kRounds} * kPerRound);
  EXPECT_EQ(bad, 0u);
}

// Waiting receives and the ones that take only what was already handed over share one order.
TEST_F(Sockets, ReceiverThreadDeliversInArrivalOrder) {
  VyxSocket a = bind(), b = bind();
  auto receiver = BatchedPacketReceiver::create(b);
  ASSERT_TRUE(receiver);
  EXPECT_FALSE((*receiver)->try_recv()) << "nothing has arrived";
  constexpr std::uint32_t kCount = 500;
  auto tx = BatchedTransport::new_send_only(a.native_handle());
  std::vector<Bytes> storage;
  for (std::uint32_t i = 0; i < kCount; ++i) storage.push_back(numbered(64, i));
  std::vector<ByteView> views(storage.begin(), storage.end());
  ASSERT_EQ(tx.send_batch(b.local_address(), views).value_or(0), kCount);
  std::size_t without_wait = 0;
  auto got = run([&]() -> asio::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> numbers;
    while (numbers.size() < kCount) {
      auto d = co_await rt::timeout(2s, (*receiver)->recv());
      if (!d || !*d) break;
      numbers.push_back(number_of((**d).bytes));
      while (auto ready = (*receiver)->try_recv()) {
        numbers.push_back(number_of(ready->bytes));
        ++without_wait;
      }
    }
    co_return numbers;
  }());
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
  EXPECT_GT(without_wait, 0u) << "a batch of 64 is taken without a wait after its first datagram";
  EXPECT_FALSE((*receiver)->try_recv());
  EXPECT_TRUE((*receiver)->is_running());
}

// While its owner awaits a reply, the thread keeps looking for the next datagram for a while
// after the last one (the answer to a request sent since may take a handler's time to come),
// then sleeps all the same; with no reply awaited it sleeps sooner. Tries on which the
// processors were contested (every spin then ends at once) are left out.
TEST_F(Sockets, ReceiverThreadKeepsLookingAWhileItsOwnerAwaitsAReply) {
  using Clock = std::chrono::steady_clock;
  VyxSocket a = bind(), b = bind();
  std::atomic<bool> awaited{false};
  std::mutex mu;
  std::optional<Clock::time_point> took, slept;
  auto receiver = BatchedPacketReceiver::create(
      b,
      [&](std::span<Datagram> batch) {
        std::lock_guard lock(mu);
        took = Clock::now();
        slept.reset();
        return BatchedPacketReceiver::Taken(batch.size());
      },
      [&](bool sleeping) {
        if (sleeping) {
          std::lock_guard lock(mu);
          if (took && !slept) slept = Clock::now();
        }
        return BatchedPacketReceiver::IdleLook{false, awaited.load()};
      });
  ASSERT_TRUE(receiver);
  // How long after a datagram the thread went to sleep; nullopt when the try does not count.
  auto looked_for = [&](bool await) -> std::optional<Clock::duration> {
    std::this_thread::sleep_for(5ms);  // asleep before the datagram comes
    awaited = await;
    {
      std::lock_guard lock(mu);
      took.reset();
      slept.reset();
    }
    EXPECT_TRUE(a.try_send_to(Bytes(16, 1), b.local_address()));
    const auto until = Clock::now() + 1s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (took && slept) {
          if (rt::processors_contested()) return std::nullopt;
          return *slept - *took;
        }
      }
      if (Clock::now() > until) {
        ADD_FAILURE() << "the thread did not sleep within 1 s of the datagram";
        return std::nullopt;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  std::optional<Clock::duration> shortest_plain, shortest_awaited;
  for (int i = 0; i < 5; ++i) {
    for (bool await : {false, true}) {
      auto& shortest = await ? shortest_awaited : shortest_plain;
      if (auto gap = looked_for(await)) shortest = shortest ? std::min(*shortest, *gap) : *gap;
    }
  }
  if (!shortest_plain || !shortest_awaited) GTEST_SKIP() << "the processors were contested throughout";
  EXPECT_LT(*shortest_plain, 250us) << "without a reply awaited the thread looks about 50 us";
  EXPECT_GE(*shortest_awaited, 250us) << "a reply awaited keeps the thread looking some 300 us";
}

TEST_F(Sockets, DroppingTheReceiverWithAFullChannelReturnsPromptly) {
  VyxSocket a = bind(), b = bind();
  auto receiver = BatchedPacketReceiver::create(b);
  ASSERT_TRUE(receiver);
  // Bursts 3 ms apart arrive as separate batches (the thread waits between them); nobody takes
  // them, so the thread ends up blocked on the full channel of 64.
  const Bytes d(32, 1);
  for (int burst = 0; burst < 100; ++burst) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.try_send_to(d, b.local_address()));
    std::this_thread::sleep_for(3ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*receiver)->is_running());
  const auto start = std::chrono::steady_clock::now();
  receiver->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(Sockets, ClosingTheSocketEndsTheThreadAfterDelivery) {
  VyxSocket a = bind(), b = bind();
  auto receiver = BatchedPacketReceiver::create(b);
  ASSERT_TRUE(receiver);
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(a.try_send_to(numbered(16, i), b.local_address()));
  auto first = run(rt::timeout(2s, (*receiver)->recv()));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(number_of((**first).bytes), 0u);
  std::this_thread::sleep_for(20ms);  // the thread has taken the other four by now
  b.close();
  const auto start = std::chrono::steady_clock::now();
  while ((*receiver)->is_running() && std::chrono::steady_clock::now() - start < 1s) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE((*receiver)->is_running());
  auto rest = run([&]() -> asio::awaitable<std::pair<std::vector<std::uint32_t>, std::optional<IoError>>> {
    std::vector<std::uint32_t> numbers;
    for (;;) {
      auto d = co_await rt::timeout(2s, (*receiver)->recv());
      if (!d) co_return std::pair{numbers, std::optional<IoError>()};
      if (!*d) co_return std::pair{numbers, std::optional<IoError>((*d).error())};
      numbers.push_back(number_of((**d).bytes));
    }
  }());
  EXPECT_EQ(rest.first, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  ASSERT_TRUE(rest.second.has_value()) << "recv must report closed, not hang";
  EXPECT_EQ(rest.second->kind, IoErrorKind::kReceiverClosed);
  EXPECT_EQ(message(*rest.second), "batch receiver closed");
  EXPECT_EQ(rest.second->code, std::errc::connection_reset);
}

// The reports a socket asks for: one per datagram sent to a closed port, naming where it went;
// the error each leaves pending fails no later send or receive, whoever meets it first.
class Reports : public Sockets {
 protected:
  struct Seen {
    std::mutex mutex;
    std::vector<SocketAddress> destinations;
    std::size_t size() {
      std::lock_guard lock(mutex);
      return destinations.size();
    }
  };

  // A socket that asks for reports and records them.
  VyxSocket reporting(const std::shared_ptr<Seen>& seen) {
    VyxSocket s = bind();
    EXPECT_TRUE(s.enable_error_reports([seen](const SocketAddress& to) {
      std::lock_guard lock(seen->mutex);
      seen->destinations.push_back(to);
    }));
    return s;
  }

  // An address whose port nobody holds.
  SocketAddress closed_port() {
    VyxSocket gone = bind();
    const SocketAddress at = gone.local_address();
    gone.close();
    return at;
  }

  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST_F(Reports, ADatagramToAClosedPortIsReportedAndFailsNoLaterCall) {
  auto seen = std::make_shared<Seen>();
  VyxSocket a = reporting(seen);
  VyxSocket b = bind();
  const SocketAddress gone = closed_port();
  const Bytes d(32, 7);
  struct Case {
    const char* name;
    std::function<bool()> send;  // true when the datagram went to b
    // Whether the socket learns that a report waits: a batch goes out on the bare descriptor,
    // and its report waits for the reader's next look at the queue.
    bool flagged = true;
  };
  const SocketAddress to_b = b.local_address();
  const std::vector<Case> cases = {
      {"a lone send", [&] { return a.try_send_to(d, to_b).has_value(); }},
      {"a send to each", [&] { return a.try_send_each(d, std::span(&to_b, 1)) == 1; }},
      {"a run", [&] {
         const std::array<ByteView, 2> run{ByteView(d), ByteView(d)};
         return a.try_send_run(run, to_b) == 2;
       }},
      {"a batch", [&] {
         auto tx = BatchedTransport::new_send_only(a.native_handle());
         const std::array<ByteView, 2> run{ByteView(d), ByteView(d)};
         return tx.send_batch(to_b, run).value_or(0) == 2;
       }, false},
  };
  for (const auto& c : cases) {
    const std::size_t before = seen->size();
    ASSERT_TRUE(a.try_send_to(d, gone)) << c.name;
    settle();  // the kernel's refusal has come back: the report is pending
    EXPECT_TRUE(c.send()) << c.name;
    EXPECT_EQ(a.error_reports_pending(), c.flagged) << c.name;
    EXPECT_GE(a.drain_error_reports(), 1u) << c.name;
    EXPECT_FALSE(a.error_reports_pending()) << c.name;
    ASSERT_EQ(seen->size(), before + 1) << c.name;
    EXPECT_EQ(seen->destinations.back(), gone) << c.name;
  }
  // A receive that meets a pending report goes on to the datagram behind it.
  ASSERT_TRUE(a.try_send_to(d, gone));
  settle();
  ASSERT_TRUE(b.try_send_to(d, a.local_address()));
  auto got = run(rt::timeout(2s, a.recv_from()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).source, to_b);
  EXPECT_EQ(seen->size(), cases.size() + 1);
}

TEST_F(Reports, TheReceiveThreadReadsThemWhetherIdleOrBusy) {
  auto seen = std::make_shared<Seen>();
  VyxSocket a = reporting(seen);
  VyxSocket b = bind();
  auto receiver = BatchedPacketReceiver::create(a);
  ASSERT_TRUE(receiver);
  const SocketAddress gone = closed_port();
  const Bytes d(32, 7);
  // Idle: the socket polls in error until the thread has read its queue.
  ASSERT_TRUE(a.try_send_to(d, gone));
  EXPECT_TRUE(eventually([&] { return seen->size() == 1; }));
  // While datagrams keep coming, and they keep coming in.
  for (std::uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(b.try_send_to(numbered(16, i), a.local_address()));
    if (i % 20 == 0) {
      ASSERT_TRUE(a.try_send_to(d, gone));
    }
  }
  auto numbers = run([&]() -> asio::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> out;
    while (out.size() < 200) {
      auto got = co_await rt::timeout(2s, (*receiver)->recv());
      if (!got || !*got) break;
      out.push_back(number_of((**got).bytes));
    }
    co_return out;
  }());
  EXPECT_EQ(numbers.size(), 200u);
  EXPECT_TRUE(eventually([&] { return seen->size() == 11; })) << seen->size();
  EXPECT_TRUE((*receiver)->is_running());
}

TEST_F(Reports, AnIpv6SocketIsToldToo) {
  const auto v6 = *SocketAddress::parse("[::1]:0");
  auto seen = std::make_shared<Seen>();
  auto a = VyxSocket::with_config(runtime.executor(), v6, 262144, 262144);
  auto gone = VyxSocket::with_config(runtime.executor(), v6, 262144, 262144);
  if (!a || !gone) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(a->enable_error_reports([seen](const SocketAddress& to) {
    std::lock_guard lock(seen->mutex);
    seen->destinations.push_back(to);
  }));
  const SocketAddress closed = gone->local_address();
  gone->close();
  ASSERT_TRUE(a->try_send_to(Bytes(8, 1), closed));
  settle();
  EXPECT_TRUE(a->try_send_to(Bytes(8, 1), a->local_address())) << "the pending report fails no send";
  EXPECT_GE(a->drain_error_reports(), 1u);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->destinations[0], closed);
}

// A drain sets the socket's error again for each report still queued as it takes one off, so a
// send beside it could meet several pending in a row; it failed once two retries were spent,
// as a migration's first send to a peer just killed did ("send failed: Connection refused").
TEST_F(Reports, ASendBesideADrainOfManyReportsStillGoes) {
  auto seen = std::make_shared<Seen>();
  VyxSocket a = reporting(seen);
  VyxSocket b = bind();
  const SocketAddress gone = closed_port();
  const SocketAddress to_b = b.local_address();
  const Bytes d(32, 7);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 48; ++i) (void)a.try_send_to(d, gone);
      (void)a.drain_error_reports();
    }
  });
  auto tx = BatchedTransport::new_send_only(a.native_handle());
  const std::array<ByteView, 2> pair{ByteView(d), ByteView(d)};
  int failed_lone = 0, failed_batch = 0;
  for (int i = 0; i < 3000; ++i) {
    if (!a.try_send_to(d, to_b)) ++failed_lone;
    if (tx.send_batch(to_b, pair).value_or(0) != 2) ++failed_batch;
    char sink[64];
    while (::recv(b.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed_lone, 0);
  EXPECT_EQ(failed_batch, 0);
  EXPECT_GT(seen->size(), 0u);
}

TEST_F(Reports, ASocketThatAskedForNoneHasNone) {
  VyxSocket a = bind();
  ASSERT_TRUE(a.try_send_to(Bytes(8, 1), closed_port()));
  settle();
  EXPECT_EQ(a.drain_error_reports(), 0u);
  EXPECT_FALSE(a.error_reports_pending());
}

}  // namespace
}  // namespace vyx::transport
