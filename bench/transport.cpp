// The transport's figures, printed from one run:
//  - seal+open of 1,400-byte payloads on the packet path beside the raw ChaCha20-Poly1305 calls
//    on the same buffer (OpenSSL EVP with the key set once; libsodium's detached IETF calls);
//  - complete Noise handshakes per second on one core;
//  - loopback datagrams per second with batched I/O beside a plain sendto/recvfrom loop.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/chacha20poly1305.h"
#include "crypto/sodium.h"
#include "transport/batched_io.h"
#include "transport/builder.h"
#include "transport/header.h"
#include "transport/noise.h"
#include "transport/seal.h"

using namespace vyx;
using namespace vyx::transport;

namespace {

// Times encryption, handshakes and UDP loopback, and compares the project's own paths with direct
// library or system calls. The benchmark functions prepare their buffers, start a timer, run the
// loop and store a rate in a shared map under a string key. After the library has finished, main
// reads the map by the same keys and prints rates and ratios. The keys are thus the contract
// between the two halves: a key changed on one side alone reads as 0.
constexpr std::size_t kPayload = 1400;
constexpr std::uint64_t kSession = 0x5EED5EED12345678ull;

// Items per second of the last (measured) run of each benchmark.
std::map<std::string, double> rates;

// The clock starts at construction, so a Timer is declared after the setup and right before the
// loop. 500,000 items in 0.5 s give 1,000,000; an elapsed time of zero gives 0 instead of a
// division by zero.
struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double rate(std::int64_t items) const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return s > 0 ? items / s : 0;
  }
};

// A fixed pattern, so that two ciphers or handshake sides built separately hold the same key.
Key32 bench_key() {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

// The packet path: header in front, seal_packet (counter, nonce, associated data, in-place
// encryption, tag), then the receive side on the same buffer: parse, length rule, in-place
// open, replay commit.
void BM_PacketPathSealOpen(benchmark::State& state, AeadBackend backend) {
  const Key32 key = bench_key();
  PacketCipher tx(key, kSession, make_packet_counter(), backend);
  PacketCipher rx(key, kSession, make_packet_counter(), backend);
  // The length of the sealed packet, which must fit in the MAX_PACKET_SIZE block allocated below.
  const std::size_t n = HEADER_SIZE + kPayload + TAG_SIZE;
  SharedBytes::Block block = std::make_shared_for_overwrite<std::uint8_t[]>(MAX_PACKET_SIZE);
  VyxHeader h;
  h.session_id = kSession;
  h.payload_len = kPayload;
  h.event_count = 1;
  h.encode(std::span<std::uint8_t, HEADER_SIZE>(block.get(), HEADER_SIZE));
  std::memset(block.get() + HEADER_SIZE, 0x42, kPayload);
  const SocketAddress from;
  Timer t;
  for (auto _ : state) {
    tx.seal_packet({block.get(), n});
    auto parsed = ParsedPacket::parse(SharedBytes(std::move(block), 0, n), from);
    auto plain = open_received(rx, std::move(*parsed));
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
    // The block was moved into the parsed packet, so it must be taken back before the next seal.
    // Opening in place left the plaintext in it, which is why the payload is filled only once.
    block = std::move(*plain).take_block();
  }
  rates[backend == AeadBackend::kOpenSsl ? "path_openssl" : "path_sodium"] = t.rate(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPayload);
}

// The builder: framing one event plus sealing, the packet split off a reused buffer.
void BM_BuilderSeal(benchmark::State& state) {
  const Key32 key = bench_key();
  auto pool = *ThreadLocalPool::create(key, kSession, 4);
  // Framing puts a 4-byte length before the event, so 1,396 bytes of event make the same
  // 1,400-byte payload as the other cases.
  const Bytes event(kPayload - 4, 0x42);
  const ByteView events[] = {event};
  std::uint64_t seq = 0;
  Timer t;
  for (auto _ : state) {
    auto loan = pool->get();
    SharedBytes p = loan.build(1, seq++, events, 0);
    benchmark::DoNotOptimize(p.data());
  }
  rates["builder_seal"] = t.rate(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_RawOpenSsl(benchmark::State& state) {
  const Key32 key = bench_key();
  crypto::ChaChaPolyCipher cipher(key);
  Bytes buf(kPayload + TAG_SIZE, 0x42);
  // Has the size of the packet path's associated data, so the raw calls authenticate as many
  // bytes.
  const Bytes aad(ASSOCIATED_DATA_SIZE, 0x11);
  std::uint64_t counter = 0;
  Timer t;
  for (auto _ : state) {
    // A nonce must not repeat under one key when sealing with ChaCha20-Poly1305, hence the
    // counter. The open below needs the same nonce, and it restores the plaintext for the next
    // iteration.
    const auto nonce = packet_nonce(1, counter++);
    if (!cipher.seal_in_place(nonce, aad, buf, kPayload)) state.SkipWithError("seal failed");
    if (!cipher.open_in_place(nonce, aad, buf)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  rates["raw_openssl"] = t.rate(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPayload);
}

void BM_RawSodium(benchmark::State& state) {
  const Key32 key = bench_key();
  Bytes buf(kPayload + TAG_SIZE, 0x42);
  const Bytes aad(ASSOCIATED_DATA_SIZE, 0x11);
  std::uint64_t counter = 0;
  Timer t;
  for (auto _ : state) {
    const auto nonce = packet_nonce(1, counter++);
    // Message and ciphertext share one pointer, so this encrypts in place, and the tag goes right
    // behind the 1,400 bytes. The null arguments are the optional tag length, the secret nonce
    // this construction does not use, and its place in the output order. The key is passed on each
    // call, with no cipher object kept between calls.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + kPayload, nullptr, buf.data(),
                                                       kPayload, aad.data(), aad.size(), nullptr, nonce.data(),
                                                       key.data());
    // Returns 0 only when the tag matches the ciphertext and the associated data.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), kPayload,
                                                           buf.data() + kPayload, aad.data(), aad.size(),
                                                           nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  rates["raw_sodium"] = t.rate(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPayload);
}

// Both sides of one complete handshake, on one thread.
void BM_Handshake(benchmark::State& state) {
  const Key32 psk = bench_key();
  // Generated once outside the loop, so creating the responder's static key is not part of the
  // rate. The initiator is given the public half in advance.
  const StaticKeypair responder = StaticKeypair::generate();
  Timer t;
  for (auto _ : state) {
    auto init = *NoiseHandshake::initiator_with_prologue(psk, responder.public_key, {});
    auto resp = *NoiseHandshake::responder_with_prologue(psk, responder.private_key.view(), {});
    // The order is fixed: the responder has to read the first message before it can write the
    // second, and the initiator has to read that one before keys can be derived. Deriving them
    // consumes both handshake objects, so each iteration builds new ones.
    auto m1 = *init.write_message({});
    (void)*resp.read_message(m1);
    auto m2 = *resp.write_message({});
    (void)*init.read_message(m2);
    auto ki = std::move(init).into_session_keys();
    auto kr = std::move(resp).into_session_keys();
    if (!ki || !kr || ki->session_id != kr->session_id) state.SkipWithError("handshake failed");
  }
  rates["handshake"] = t.rate(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// Two non-blocking UDP sockets on loopback, where the benchmarks send on a and receive on b. The
// destructor closes both descriptors, so a pair is to stay a local object and not be copied.
struct UdpPair {
  int a = -1, b = -1;
  SocketAddress b_addr;
  UdpPair() {
    a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Asks for 8 MiB, which Linux caps at the system's limits for these options. One burst of 64
    // datagrams of 1,400 bytes is 89,600 bytes of payload.
    const int big = 8 << 20;
    for (int fd : {a, b}) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    const SocketAddress any = SocketAddress::v4(0x7f000001, 0);
    ::bind(a, any.sockaddr_ptr(), any.sockaddr_len());
    ::bind(b, any.sockaddr_ptr(), any.sockaddr_len());
    // Binding to port 0 let the kernel choose the port, so the address has to be read back before
    // anything can be sent to b.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&ss), &len);
    b_addr = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~UdpPair() {
    ::close(a);
    ::close(b);
  }
};

constexpr std::size_t kBurst = 64;

// Bursts of 64 datagrams (of the size given): one sendmmsg and one recvmmsg per burst.
void BM_LoopbackBatched(benchmark::State& state) {
  UdpPair p;
  auto tx = BatchedTransport::new_send_only(p.a);
  auto rx = BatchedTransport::create(p.b);
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes d(size, 0x42);
  // The 64 views share the bytes of d, which must therefore outlive the burst.
  const std::vector<ByteView> burst(kBurst, d);
  std::int64_t received = 0;
  Timer t;
  for (auto _ : state) {
    auto sent = tx.send_batch(p.b_addr, burst);
    if (!sent || *sent != kBurst) state.SkipWithError("short send");
    std::size_t got = 0;
    // One receive may return part of a burst. Collecting all 64 before the next send keeps at most
    // one burst queued in the socket.
    while (got < kBurst) {
      auto r = rx.recv_batch();
      if (!r) state.SkipWithError("receive failed");
      got += r->size();
    }
    received += static_cast<std::int64_t>(got);
  }
  // The rate counts datagrams, not iterations: 1,000 iterations give 64,000. The size in the key
  // keeps the two argument runs apart.
  rates["udp_batched_" + std::to_string(size)] = t.rate(received);
  state.SetItemsProcessed(received);
}

// The same bursts with one sendto and one recvfrom per datagram.
void BM_LoopbackPlain(benchmark::State& state) {
  UdpPair p;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> d(size, 0x42), in(MAX_PACKET_SIZE);
  std::int64_t received = 0;
  Timer t;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst; ++i) {
      if (::sendto(p.a, d.data(), d.size(), 0, p.b_addr.sockaddr_ptr(), p.b_addr.sockaddr_len()) < 0) {
        state.SkipWithError("sendto failed");
      }
    }
    std::size_t got = 0;
    while (got < kBurst) {
      sockaddr_storage ss;
      // recvfrom overwrites the length with that of the sender's address, so it is set again
      // before each call.
      socklen_t len = sizeof ss;
      // The socket does not block, so an empty queue returns -1 and the loop simply tries again.
      if (::recvfrom(p.b, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len) >= 0) ++got;
    }
    received += static_cast<std::int64_t>(got);
  }
  rates["udp_plain_" + std::to_string(size)] = t.rate(received);
  state.SetItemsProcessed(received);
}

BENCHMARK_CAPTURE(BM_PacketPathSealOpen, openssl, AeadBackend::kOpenSsl);
BENCHMARK_CAPTURE(BM_PacketPathSealOpen, sodium, AeadBackend::kSodium);
BENCHMARK(BM_RawOpenSsl);
BENCHMARK(BM_RawSodium);
BENCHMARK(BM_BuilderSeal);
BENCHMARK(BM_Handshake);
// The sizes must match the strings main loops over when it prints, or a result is never looked up.
BENCHMARK(BM_LoopbackBatched)->Arg(1400)->Arg(64);
BENCHMARK(BM_LoopbackPlain)->Arg(1400)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  // libsodium has to be initialised before its functions are used, so this comes ahead of the
  // benchmarks.
  vyx::crypto::ensure_sodium();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Gives 0 for a benchmark that did not run, for example because of a filter. Checking count
  // first keeps operator[] from adding an entry for the missing key.
  auto r = [](const char* k) { return rates.count(k) ? rates[k] : 0.0; };
  const double fastest_raw = std::max(r("raw_openssl"), r("raw_sodium"));
  std::printf("\nseal+open of 1400-byte payloads (per second): packet path %.0f (OpenSSL), %.0f (libsodium); "
              "raw OpenSSL EVP %.0f, raw libsodium %.0f\n",
              r("path_openssl"), r("path_sodium"), r("raw_openssl"), r("raw_sodium"));
  if (fastest_raw > 0) {
    // Takes the faster backend on both sides, which need not be the same one. A path rate of
    // 900,000 against a raw rate of 1,000,000 prints 0.900.
    std::printf("ratio packet path vs fastest raw AEAD: %.3f\n",
                std::max(r("path_openssl"), r("path_sodium")) / fastest_raw);
  }
  if (r("raw_sodium") > 0) std::printf("ratio raw openssl vs libsodium: %.3f\n", r("raw_openssl") / r("raw_sodium"));
  std::printf("handshakes per second per core (both sides of each): %.0f\n", r("handshake"));
  for (const char* size : {"1400", "64"}) {
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid during the lookup.
    const double batched = r(("udp_batched_" + std::string(size)).c_str());
    const double plain = r(("udp_plain_" + std::string(size)).c_str());
    std::printf("loopback datagrams of %s bytes per second: batched %.0f, plain sendto/recvfrom %.0f\n", size,
                batched, plain);
    if (plain > 0) std::printf("ratio batched vs plain (%s bytes): %.3f\n", size, batched / plain);
  }
  return 0;
}
