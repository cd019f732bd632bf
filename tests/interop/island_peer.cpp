// One mesh node as a line-driven process, for reservation races between processes and for a
// node that dies and comes back under its identity. Words are space-separated; keys are
// hexadecimal.
//
//   (start-up, argument: the 32-byte identity seed)  -> node <node id> <address> <static key>
//   accept <node id>              answers one handshake (before start)  -> accepted
//   connect <address> <static key> <node id>                            -> connected
//   start                         starts the node and announces it     -> started
//   knows <node id>               whether the peer's signed announcement verified here -> yes | no
//   reserve <island> <until>      -> won | lost
//   race <island> <until> <at>    waits for the wall clock to read <at> (µs), then reserves
//                                 -> won | lost
//   release <island>              -> won | lost
//   holder <island>               -> holder <node id> | holder none
//   quit
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/capability/capability_set.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "transport/address.h"

using namespace vyx;
using mesh::node::MeshNode;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(2);
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: island_peer <identity seed hex>");
  auto seed = core::from_hex_array<32>(argv[1]);
  if (!seed) fail("bad seed");
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "island-peer"});
  if (!runtime) fail("runtime");
  auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{4, 2});
  auto created = rt::block_on(*runtime, MeshNode::create(mesh::identity::EntityKeypair::from_bytes(*seed), std::move(config)));
  if (!created) fail("create: " + bus::message(mesh::node::to_adapter_error(created.error())));
  std::shared_ptr<MeshNode> node = *created;
  say("node " + std::to_string(node->node_id()) + " " + node->local_address().to_string() + " " +
      core::to_hex(node->keys().static_keypair.public_key));

  auto reserve = [&](std::uint64_t island, std::uint64_t until) {
    auto r = rt::block_on(*runtime, node->reserve_island(island, until));
    if (!r) fail("reserve: " + bus::message(to_adapter_error(r.error())));
    say(std::string(mesh::node::islands::to_text(*r)));
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "accept") {
      std::uint64_t peer = 0;
      in >> peer;
      auto r = rt::block_on(*runtime, node->accept(peer));
      if (!r) fail("accept: " + bus::message(mesh::node::to_adapter_error(r.error())));
      say("accepted");
    } else if (verb == "connect") {
      std::string addr, key;
      std::uint64_t peer = 0;
      in >> addr >> key >> peer;
      auto a = transport::SocketAddress::parse(addr);
      auto k = core::from_hex_array<32>(key);
      if (!a || !k) fail("bad connect line");
      auto r = rt::block_on(*runtime, node->connect(*a, *k, peer));
      if (!r) fail("connect: " + bus::message(mesh::node::to_adapter_error(r.error())));
      say("connected");
    } else if (verb == "start") {
      rt::block_on(*runtime, [](MeshNode& n) -> rt::awaitable<void> {
        (void)n.start_arc();
        // Peers take this node's fold broadcasts once its signed announcement told them its
        // identity.
        (void)co_await n.announce_capabilities(mesh::capability::CapabilitySet{});
      }(*node));
      say("started");
    } else if (verb == "knows") {
      std::uint64_t peer = 0;
      in >> peer;
      say(node->peer_entity_id(peer) ? "yes" : "no");
    } else if (verb == "reserve") {
      std::uint64_t island = 0, until = 0;
      in >> island >> until;
      reserve(island, until);
    } else if (verb == "race") {
      std::uint64_t island = 0, until = 0, at = 0;
      in >> island >> until >> at;
      // A real wait for a wall-clock instant both processes were given.
      while (core::unix_us() < at) std::this_thread::sleep_for(std::chrono::microseconds(50));
      reserve(island, until);
    } else if (verb == "release") {
      std::uint64_t island = 0;
      in >> island;
      auto r = rt::block_on(*runtime, node->release_island(island));
      if (!r) fail("release: " + bus::message(to_adapter_error(r.error())));
      say(std::string(mesh::node::islands::to_text(*r)));
    } else if (verb == "holder") {
      std::uint64_t island = 0;
      in >> island;
      const auto h = node->island_holder(island);
      say(h ? "holder " + std::to_string(*h) : "holder none");
    } else if (verb == "quit") {
      break;
    } else {
      fail("unknown verb: " + verb);
    }
  }
  (void)rt::block_on(*runtime, node->shutdown());
  return 0;
}
