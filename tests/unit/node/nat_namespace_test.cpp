// NAT traversal across real NATs: nodes in host namespaces behind full-cone and symmetric NAT
// routers (nftables), a coordinating node in the root namespace. Reflex probes classify each
// NAT, a punch opens a direct path between two cone hosts, and pairings that cannot punch
// end on a session through the coordinator without the caller seeing an error. The second
// test measures the punch success rate over 100 attempts per pairing and prints it with the
// median time to a direct path. Without root, iproute2 or nftables, or when the kernel refuses
// namespaces or NAT rules, both tests skip and say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/direct.h"
#include "mesh/node/internal/connect/reflex.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/netns_lab.h"
#include "unit/node/traversal_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using connect::NatClass;
using testing::NatKind;
using testing::NetnsLab;
using testing::NetnsScope;
using transport::SocketAddress;

class NatNamespaces : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4, .thread_name = "nat-test"});
  std::vector<std::shared_ptr<MeshNode>> nodes;

  ~NatNamespaces() override {
    for (auto& n : nodes) (void)rt::block_on(runtime, n->shutdown());
  }

  static SocketAddress addr_of(MeshNode& n) { return n.local_address(); }

  // A node bound to `ip` in namespace `ns` (the root namespace when empty); with `heartbeats`
  // every 200 ms, a peer silent for three session time-outs of 1 s declared failed.
  std::shared_ptr<MeshNode> make_in(const std::string& ns, const std::string& ip, bool heartbeats = false) {
    auto config = MeshNodeConfig::make(*SocketAddress::parse(ip + ":0"), Key32{4, 2});
    // The measurement runs for minutes, and nothing refreshes a peer meanwhile (no heartbeats or
    // pingwaves are sent yet): failure detection would fail the coordinator's peers after three
    // intervals, and routes would age out after three session time-outs, both taking the
    // coordinator's routes away.
    config.heartbeat_interval = heartbeats ? std::chrono::milliseconds(200) : std::chrono::hours(1);
    config.session_timeout = heartbeats ? std::chrono::milliseconds(1000) : std::chrono::hours(1);
    auto made = rt::block_on(runtime, [](std::string ns, MeshNodeConfig config) -> rt::awaitable<MeshNode::CreateResult> {
      // Building a node does not wait, so the whole construction runs on this thread.
      const auto thread = std::this_thread::get_id();
      std::optional<NetnsScope> scope;
      if (!ns.empty()) {
        scope.emplace(ns);
        if (!scope->ok()) co_return std::unexpected(NodeError::refused("setns into " + ns + " failed"));
      }
      auto n = co_await MeshNode::create(identity::EntityKeypair::generate(), std::move(config));
      if (std::this_thread::get_id() != thread) std::abort();  // the scope would restore the wrong thread
      co_return n;
    }(ns, std::move(config)));
    EXPECT_TRUE(made.has_value()) << (made ? "" : bus::message(to_adapter_error(made.error())));
    if (!made) return nullptr;
    nodes.push_back(*made);
    return *made;
  }

  // `initiator` connects to `responder`, which accepts (neither started).
  void pair(MeshNode& initiator, MeshNode& responder) {
    auto accepted = runtime.spawn(responder.accept(initiator.node_id()));
    auto connected = rt::block_on(runtime, initiator.connect(addr_of(responder), responder.keys().static_keypair.public_key,
                                                             responder.node_id()));
    ASSERT_TRUE(connected.has_value()) << bus::message(to_adapter_error(connected.error()));
    auto got = rt::block_on(runtime, accepted.result());
    ASSERT_TRUE(got.has_value() && got->has_value());
  }

  void start_all() {
    for (auto& n : nodes) {
      ASSERT_EQ(rt::block_on(runtime, [](MeshNode& m) -> rt::awaitable<StartOutcome> { co_return m.start(); }(*n)),
                StartOutcome::kStarted);
    }
  }

  // What announcements would carry: every host's NAT tag and reflexive address, everywhere.
  void share_announcements(const std::vector<MeshNode*>& hosts, const std::vector<MeshNode*>& receivers) {
    for (MeshNode* r : receivers) {
      for (MeshNode* h : hosts) {
        if (h != r) testing::announce_nat(*r, *h);
      }
    }
  }

  static void set_class(MeshNode& n, NatClass c, std::optional<SocketAddress> reflex) {
    auto& t = *node_access::connect(n).traversal();
    t.publish_nat_class(c, reflex);
  }

  static SocketAddress path_of(MeshNode& from, std::uint64_t peer) {
    return node_access::peers(from).peers()->read(peer, [](const intake::PeerInfo* p) { return p ? p->address : SocketAddress(); });
  }
};

#define SKIP_WITHOUT_LAB(lab)                                                 \
  if (!(lab).error.empty()) {                                                 \
    std::printf("NAT namespace test skipped: %s\n", (lab).error.c_str());     \
    GTEST_SKIP() << (lab).error;                                              \
  }

TEST_F(NatNamespaces, ReflexClassificationPunchAndRelayFallback) {
  NetnsLab lab({NatKind::kFullCone, NatKind::kFullCone, NatKind::kSymmetric, NatKind::kSymmetric});
  SKIP_WITHOUT_LAB(lab);
  auto coord = make_in("", lab.root_ip());
  auto helper = make_in("", lab.root_ip());
  std::vector<MeshNode*> hosts;
  for (const auto& site : lab.sites) hosts.push_back(make_in(site.host, site.host_ip).get());
  for (MeshNode* h : hosts) {
    pair(*h, *coord);
    pair(*h, *helper);
  }
  start_all();

  // Each host learns its public address from two peers and classifies its NAT.
  const NatClass want[] = {NatClass::kCone, NatClass::kCone, NatClass::kSymmetric, NatClass::kSymmetric};
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    rt::block_on(runtime, connect::reclassify_nat(connect::traversal_handles(node_access::connect_uses(*hosts[i]))));
    const auto& t = *node_access::connect(*hosts[i]).traversal();
    EXPECT_EQ(t.own_class(), want[i]) << "site " << i + 1;
    ASSERT_TRUE(t.reflex_addr()) << "site " << i + 1;
    EXPECT_EQ(*t.reflex_addr(), *SocketAddress::parse(lab.sites[i].public_ip + ":" + std::to_string(t.reflex_addr()->port())));
    std::printf("site %zu (%s NAT): bound %s, seen as %s, class %s\n", i + 1,
                lab.sites[i].kind == NatKind::kFullCone ? "full-cone" : "symmetric", addr_of(*hosts[i]).to_string().c_str(),
                t.reflex_addr()->to_string().c_str(), std::string(connect::word(t.own_class())).c_str());
  }
  std::vector<MeshNode*> everyone = hosts;
  everyone.push_back(coord.get());
  share_announcements(hosts, everyone);

  auto direct = [&](MeshNode& from, MeshNode& to) {
    return rt::block_on(runtime, connect::connect_direct(node_access::connect_uses(from), to.node_id(), to.keys().static_keypair.public_key,
                                                         coord->node_id()));
  };
  // Cone to cone: a punched direct path, at the target's public address.
  auto punched = direct(*hosts[0], *hosts[1]);
  ASSERT_TRUE(punched.has_value()) << connect::message(punched.error());
  auto s0 = node_access::connect(*hosts[0]).traversal()->stats().snapshot();
  EXPECT_EQ(s0.punches_succeeded, 1u);
  EXPECT_EQ(path_of(*hosts[0], hosts[1]->node_id()), *node_access::connect(*hosts[1]).traversal()->reflex_addr());

  // Cone to symmetric: the punch cannot open; the session goes through the coordinator.
  auto via_relay = direct(*hosts[0], *hosts[2]);
  ASSERT_TRUE(via_relay.has_value()) << connect::message(via_relay.error());
  s0 = node_access::connect(*hosts[0]).traversal()->stats().snapshot();
  EXPECT_EQ(s0.punches_attempted, 2u);
  EXPECT_EQ(s0.punches_succeeded, 1u);
  EXPECT_EQ(s0.punch_timeouts, 1u);
  EXPECT_EQ(s0.relay_fallbacks, 1u);
  EXPECT_EQ(path_of(*hosts[0], hosts[2]->node_id()), addr_of(*coord));

  // Symmetric to symmetric: relay only, no punch.
  auto relay_only = direct(*hosts[2], *hosts[3]);
  ASSERT_TRUE(relay_only.has_value()) << connect::message(relay_only.error());
  const auto s2 = node_access::connect(*hosts[2]).traversal()->stats().snapshot();
  EXPECT_EQ(s2.punches_attempted, 0u);
  EXPECT_EQ(s2.relay_fallbacks, 1u);
  EXPECT_EQ(path_of(*hosts[2], hosts[3]->node_id()), addr_of(*coord));
}

// A host behind a symmetric NAT that dialled an open node holds a direct session with it. Its
// NAT-aware connect to that node (as a call makes first) punches from a symmetric NAT towards an
// open node, through a coordinator; a punch that failed moved the pair onto that coordinator as
// relay, whose own route to the open node runs back through the host, so the pair's packets
// went round between the two and nothing arrived either way. The direct session stays.
TEST_F(NatNamespaces, ASymmetricHostKeepsItsDirectSessionWithAnOpenNodeItConnectsTo) {
  NetnsLab lab({NatKind::kSymmetric});
  SKIP_WITHOUT_LAB(lab);
  auto open = make_in("", lab.root_ip());
  auto coord = make_in("", lab.root_ip());
  auto host = make_in(lab.sites[0].host, lab.sites[0].host_ip);
  pair(*host, *open);
  pair(*host, *coord);
  testing::Recorder at_open, at_host;
  node_access::intake(*open).set_handler(intake::SUBPROTOCOL_FOLD, at_open.handler());
  node_access::intake(*host).set_handler(intake::SUBPROTOCOL_FOLD, at_host.handler());
  start_all();
  set_class(*host, NatClass::kSymmetric, std::nullopt);
  set_class(*open, NatClass::kOpen, addr_of(*open));
  testing::announce_nat(*host, *open);
  // What the coordinator learns from the host's relayed pingwaves: the open node is one hop
  // beyond it.
  (void)node_access::transport(*coord).routing_table()->add_authenticated_route_with_metric(
      open->node_id(), path_of(*coord, host->node_id()), host->node_id(), 2);

  const auto session_id = [&] {
    const auto s = node_access::peers(*host).session_of(open->node_id());
    return s ? s->session_id() : 0;
  };
  const std::uint64_t direct = session_id();
  auto made = rt::block_on(runtime, connect::connect_direct_auto(node_access::connect_uses(*host), open->node_id(),
                                                                 open->keys().static_keypair.public_key));
  ASSERT_TRUE(made.has_value()) << connect::message(made.error());
  EXPECT_EQ(session_id(), direct);
  EXPECT_EQ(path_of(*host, open->node_id()).to_string(), addr_of(*open).to_string());
  for (auto [from, to, at] : {std::tuple{host.get(), open.get(), &at_open}, std::tuple{open.get(), host.get(), &at_host}}) {
    const Bytes event{4, 7};
    auto sent = rt::block_on(runtime, from->send_subprotocol_to_node(to->node_id(), intake::SUBPROTOCOL_FOLD, ByteView(event)));
    ASSERT_TRUE(sent.has_value()) << message(sent.error());
    ASSERT_TRUE(testing::eventually([&] { return at->count() == 1; }))
        << "nothing arrived at the " << (to == open.get() ? "open node" : "host");
  }
}

// A host behind a NAT whose mapping changes mid-session: its router forgot the mapping in a
// short outage, and the host's next packet got a new port. The open node hears the host's
// heartbeats from that port and follows them there; the session goes on both ways. Before, the
// open node went on sending to the old port: the host heard nothing, declared it failed after
// three session time-outs, while the open node kept the session (it heard the host) and took
// no new handshake from it for 30 session time-outs.
TEST_F(NatNamespaces, AHostWhoseNatGivesItANewPortMidSessionKeepsItsSession) {
  NetnsLab lab({NatKind::kSymmetric});
  SKIP_WITHOUT_LAB(lab);
  auto open = make_in("", lab.root_ip(), true);
  auto host = make_in(lab.sites[0].host, lab.sites[0].host_ip, true);
  pair(*host, *open);
  testing::Recorder at_open, at_host;
  node_access::intake(*open).set_handler(intake::SUBPROTOCOL_FOLD, at_open.handler());
  node_access::intake(*host).set_handler(intake::SUBPROTOCOL_FOLD, at_host.handler());
  start_all();
  // The n-th event each way, and both arrived within `within`.
  const auto exchange = [&](std::size_t n, std::chrono::milliseconds within) {
    for (auto [from, to] : {std::pair{host.get(), open.get()}, std::pair{open.get(), host.get()}}) {
      const Bytes event{4, static_cast<std::uint8_t>(n)};
      auto sent = rt::block_on(runtime, from->send_subprotocol_to_node(to->node_id(), intake::SUBPROTOCOL_FOLD, ByteView(event)));
      if (!sent) return false;
    }
    return testing::eventually([&] { return at_open.count() == n && at_host.count() == n; }, within);
  };
  ASSERT_TRUE(exchange(1, 3s));
  const SocketAddress mapped = path_of(*open, host->node_id());
  ASSERT_TRUE(lab.forget_mappings(lab.sites[0], 1500ms));
  // The events are not resent when lost: the open node's first goes once it has heard the host.
  ASSERT_TRUE(testing::eventually([&] { return path_of(*open, host->node_id()) != mapped; }, 2s))
      << "the open node still sends to " << mapped.to_string();
  const SocketAddress remapped = path_of(*open, host->node_id());
  EXPECT_EQ(remapped.as_v4().sin_addr.s_addr, mapped.as_v4().sin_addr.s_addr);  // the router's, a new port
  EXPECT_EQ(node_access::peers(*open).node_at(remapped), host->node_id());
  EXPECT_TRUE(exchange(2, 3s)) << "open node at " << at_open.count() << ", host at " << at_host.count();
  EXPECT_FALSE(node_access::peers(*open).node_at(mapped));
  std::this_thread::sleep_for(3500ms);  // past the failure detector's bound
  EXPECT_TRUE(exchange(3, 1s)) << "open node at " << at_open.count() << ", host at " << at_host.count();
  EXPECT_TRUE(node_access::peers(*host).connected(open->node_id()) && node_access::peers(*open).connected(host->node_id()));
}

struct PairingResult {
  std::size_t attempts = 0;
  std::size_t punched = 0;
  std::size_t errors = 0;  // connect_direct failures the caller would have seen
  std::size_t longest_failure_run = 0;
  std::vector<double> punched_ms;
  std::vector<double> fallback_ms;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

TEST_F(NatNamespaces, PunchSuccessPerPairingOverOneHundredAttempts) {
  const std::size_t kPairs = std::getenv("VYX_NAT_PAIRS") ? std::stoul(std::getenv("VYX_NAT_PAIRS")) : 10;
  const std::size_t kRounds = std::getenv("VYX_NAT_ROUNDS") ? std::stoul(std::getenv("VYX_NAT_ROUNDS")) : 10;
  // One attempt of a requester every 5.5 s: its keepalive senders, and the target's, have
  // ended (they send for the whole 5 s window) before the next punch, which therefore has to
  // open its own path. That also keeps within the budgets as built (four requests per
  // requester and four introductions per coordinator in 10 s).
  constexpr auto kPace = 5500ms;
  NetnsLab lab({NatKind::kFullCone, NatKind::kFullCone, NatKind::kSymmetric, NatKind::kSymmetric});
  SKIP_WITHOUT_LAB(lab);
  auto coord = make_in("", lab.root_ip());

  struct Pairing {
    const char* name;
    std::size_t requester_site, target_site;
    std::vector<MeshNode*> requesters, targets;
    // Per requester: each attempt (punched, milliseconds) and the errors its caller saw.
    std::vector<std::vector<std::pair<bool, double>>> outcomes;
    std::vector<std::size_t> errors;
  };
  Pairing pairings[] = {{"cone-cone", 0, 1}, {"cone-symmetric", 0, 2}, {"symmetric-symmetric", 2, 3}};
  const auto chosen = [](const Pairing& p) {
    const char* only = std::getenv("VYX_NAT_ONLY");
    return !only || std::string(only) == p.name;
  };
  // Every pairing has requesters and targets of its own, so that the three pairings run at
  // once: a node takes part in one pairing only, and its budgets, keepalives and NAT mappings
  // are those of that pairing alone.
  std::vector<std::pair<MeshNode*, NatKind>> hosts;
  for (Pairing& p : pairings) {
    if (!chosen(p)) continue;
    for (std::size_t i = 0; i < kPairs; ++i) {
      p.requesters.push_back(make_in(lab.sites[p.requester_site].host, lab.sites[p.requester_site].host_ip).get());
      hosts.emplace_back(p.requesters.back(), lab.sites[p.requester_site].kind);
      p.targets.push_back(make_in(lab.sites[p.target_site].host, lab.sites[p.target_site].host_ip).get());
      hosts.emplace_back(p.targets.back(), lab.sites[p.target_site].kind);
    }
  }
  for (auto& [n, kind] : hosts) pair(*n, *coord);
  start_all();
  // Each node's public address, as the coordinator sees it; the class its site has (the first
  // test classifies them from two observers).
  for (auto& [n, kind] : hosts) {
    auto seen = rt::block_on(runtime, connect::probe_reflex(connect::traversal_handles(node_access::connect_uses(*n)), coord->node_id()));
    ASSERT_TRUE(seen.has_value()) << connect::message(seen.error());
    set_class(*n, kind == NatKind::kFullCone ? NatClass::kCone : NatClass::kSymmetric, *seen);
  }

  std::size_t runners = 0;
  for (Pairing& p : pairings) {
    p.outcomes.resize(p.requesters.size());
    p.errors.assign(p.requesters.size(), 0);
    // A symmetric requester would be sent to the relay by the pair matrix without punching;
    // it presents itself as cone here so that every attempt really punches.
    for (MeshNode* r : p.requesters) set_class(*r, NatClass::kCone, node_access::connect(*r).traversal()->reflex_addr());
    std::vector<MeshNode*> announcers = p.requesters;
    announcers.insert(announcers.end(), p.targets.begin(), p.targets.end());
    std::vector<MeshNode*> receivers = announcers;
    receivers.push_back(coord.get());
    share_announcements(announcers, receivers);
    runners += p.requesters.size();
  }

  // The requesters' first attempts are spread over one pace, so that the coordinator sees as
  // many requests in any moment as in any other.
  const auto begin = std::chrono::steady_clock::now();
  std::vector<rt::JoinHandle<void>> runs;
  std::size_t runner = 0;
  for (Pairing& p : pairings) {
    for (std::size_t i = 0; i < p.requesters.size(); ++i, ++runner) {
      const auto first = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPace * runner / runners);
      runs.push_back(runtime.spawn([](MeshNode& req, MeshNode& target, MeshNode& coord, std::vector<std::pair<bool, double>>& out,
                                      std::size_t& errors, std::size_t rounds, std::chrono::milliseconds pace,
                                      std::chrono::steady_clock::time_point first) -> rt::awaitable<void> {
        co_await rt::sleep_until(first);
        const auto& stats = node_access::connect(req).traversal()->stats();
        for (std::size_t r = 0; r < rounds; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          const auto before = stats.punches_succeeded.load();
          auto made = co_await connect::connect_direct(node_access::connect_uses(req), target.node_id(), target.keys().static_keypair.public_key,
                                                       coord.node_id());
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          const bool punched = stats.punches_succeeded.load() > before;
          if (!made) ++errors;
          out.emplace_back(punched, ms);
          if (std::getenv("VYX_NAT_TRACE") && !made) {
            auto hop = node_access::transport(coord).routing_table()->lookup(target.node_id());
            auto at_target = node_access::peers(target).peers()->read(req.node_id(), [](const intake::PeerInfo* p) {
              return p ? p->address.to_string() + (p->path == intake::PeerPath::kDirect ? " direct" : " relayed") : std::string("none");
            });
            std::printf("    coord route to target: %s (target at %s); target knows requester at %s; req at %s\n",
                        hop ? hop->to_string().c_str() : "none",
                        node_access::peers(coord).peers()->read(target.node_id(), [](const intake::PeerInfo* p) { return p->address.to_string(); }).c_str(),
                        at_target.c_str(), node_access::connect(req).traversal()->reflex_addr()->to_string().c_str());
          }
          if (std::getenv("VYX_NAT_TRACE")) {
            std::printf("  %016llx -> %016llx: %s in %.0f ms%s\n", static_cast<unsigned long long>(req.node_id()),
                        static_cast<unsigned long long>(target.node_id()), punched ? "punched" : "relayed", ms,
                        made ? "" : (" (" + connect::message(made.error()) + ")").c_str());
          }
          // Back on the relay before the next attempt, so that each punch makes a new direct path.
          if (punched) {
            (void)co_await connect::connect_via(node_access::connect_uses(req), coord.local_address(),
                                                target.keys().static_keypair.public_key, target.node_id());
          }
          co_await rt::sleep_until(t0 + pace);
        }
      }(*p.requesters[i], *p.targets[i], *coord, p.outcomes[i], p.errors[i], kRounds, kPace, first)));
    }
  }
  for (auto& run : runs) rt::block_on(runtime, run.wait());

  std::vector<PairingResult> results;
  for (const Pairing& p : pairings) {
    if (!chosen(p)) {
      results.push_back({1, 1, 0, 0, {0}, {0}});
      continue;
    }
    PairingResult res;
    for (std::size_t i = 0; i < p.requesters.size(); ++i) {
      res.errors += p.errors[i];
      std::size_t run = 0;
      for (const auto& [ok, ms] : p.outcomes[i]) {
        ++res.attempts;
        if (ok) {
          ++res.punched;
          res.punched_ms.push_back(ms);
          run = 0;
        } else {
          res.fallback_ms.push_back(ms);
          res.longest_failure_run = std::max(res.longest_failure_run, ++run);
        }
      }
    }
    results.push_back(res);
  }

  std::printf("\nhole punching across namespace NATs (%zu requester/target pairs x %zu attempts per pairing)\n", kPairs,
              kRounds);
  std::printf("%-20s %9s %8s %10s %17s %17s %7s\n", "pairing", "attempts", "punched", "rate", "median to direct",
              "median fallback", "errors");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    std::printf("%-20s %9zu %8zu %9.1f%% %14.0f ms %14.0f ms %7zu\n", pairings[i].name, r.attempts, r.punched,
                100.0 * static_cast<double>(r.punched) / static_cast<double>(r.attempts), median(r.punched_ms),
                median(r.fallback_ms), r.errors);
  }
  std::printf("longest run of failed punches: cone-cone %zu, cone-symmetric %zu, symmetric-symmetric %zu\n",
              results[0].longest_failure_run, results[1].longest_failure_run, results[2].longest_failure_run);

  // Cone to cone punches every time (so within two attempts); the other pairings fall back
  // to the relay, and no caller saw an error.
  EXPECT_EQ(results[0].punched, results[0].attempts);
  EXPECT_LE(results[0].longest_failure_run, 1u);
  for (const auto& r : results) EXPECT_EQ(r.errors, 0u);
}

}  // namespace
}  // namespace vyx::mesh::node
