// A scripted "aggregator.registry" and "fold.query" server for the discovery client tests: a
// loopback mesh node in a process of its own that serves both services through the node's RPC
// server and answers from a script that the test sets over standard input. Replies are
// encoded with the fold engine's own wire records.
//
//   vyx_aggregator_fixture         prints "ready node=<id> port=<port> key=<hex>"
//   accept <caller node id>        "accepting", then (once the caller connected) "serving"
//   registry groups|groups0|spawned|mismatch|garbage|unregistered 0|1|error <kind> [text]
//   fold summaries|empty|garbage|unknown <kind>|decode <text>
//   stall <ms>                     every answer waits that long first (0: none)
//   count                          "ok registry=<n> fold=<n> last=<last request>"
//   quit                           (also end of input) shuts the node down and exits
//
// Every command but accept answers "ok". The registry error kinds are numbered in the order of
// the wire (0 DecodeFailed ... 8 Unauthorized); "\0" in an error text is a NUL byte. "summaries" answers two summaries whose
// generation is the number of fold requests served so far, so a test tells a fresh answer
// from a cached one; the first is of the root subnet, the second of subnet 10.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/codec.h"
#include "core/rt/time.h"
#include "ffi/mesh_handle.h"
#include "mesh/fold/query_client.h"
#include "mesh/fold/registry_client.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/handler.h"
#include "vyx/vyx.h"

namespace {

using namespace vyx;
namespace fold = mesh::fold;
namespace rpc = mesh::rpc;

constexpr const char* kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Script {
  std::mutex mu;
  std::string registry = "groups0";
  std::string fold_mode = "empty";
  std::uint64_t stall_ms = 0;
  std::uint64_t registry_count = 0;
  std::uint64_t fold_count = 0;
  std::string last = "none";
};

fold::RegistryGroupSummary sample_group(std::string name) {
  fold::RegistryGroupSummary g;
  g.name = std::move(name);
  g.group_seed_fingerprint.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  g.source_subnet = 0x0A000000;
  g.fold_kinds = {1, 2};
  g.replicas.push_back({7, true, std::string("warm \"cache\" \xC3\xA9"), 42});
  g.replicas.push_back({8, false, std::nullopt, std::nullopt});
  return g;
}

Bytes registry_reply(const std::string& line) {
  std::istringstream in(line);
  std::string mode;
  in >> mode;
  fold::RegistryResponse r;
  if (mode == "groups") {
    fold::RegistryGroupSummary empty;
    empty.name = "empty";
    r.reply = fold::RegistryResponse::Groups{{sample_group("alpha"), empty}};
  } else if (mode == "spawned") {
    r.reply = fold::RegistryResponse::Spawned{sample_group("spawned")};
  } else if (mode == "unregistered") {
    int existed = 0;
    in >> existed;
    r.reply = fold::RegistryResponse::Unregistered{existed != 0};
  } else if (mode == "mismatch") {
    r.reply = fold::RegistryResponse::Unregistered{true};
  } else if (mode == "garbage") {
    return Bytes{0x7f};
  } else if (mode == "error") {
    int kind = 0;
    in >> kind;
    std::string text;
    std::getline(in >> std::ws, text);
    // "\0" in the text stands for a NUL byte.
    for (std::size_t at; (at = text.find("\\0")) != std::string::npos;) text.replace(at, 2, 1, '\0');
    r.reply = fold::RegistryRpcError{static_cast<fold::RegistryRpcError::Kind>(kind), text};
  } else {
    r.reply = fold::RegistryResponse::Groups{};
  }
  return r.encode();
}

Bytes fold_reply(const std::string& line, std::uint64_t served) {
  std::istringstream in(line);
  std::string mode;
  in >> mode;
  fold::FoldQueryResponse r;
  if (mode == "summaries") {
    std::vector<fold::SummaryAnnouncement> s;
    s.push_back({0, 1, served, {{"gpu", 3}, {"cpu \xE2\x9C\x93", 18446744073709551615ull}}});
    s.push_back({0x0A020000, 1, served, {}});
    r = std::move(s);
  } else if (mode == "unknown") {
    unsigned kind = 0;
    in >> kind;
    r = fold::FoldQueryRpcError{fold::FoldQueryRpcError::UnknownKind{static_cast<std::uint16_t>(kind)}};
  } else if (mode == "decode") {
    std::string text;
    std::getline(in >> std::ws, text);
    r = fold::FoldQueryRpcError{fold::FoldQueryRpcError::DecodeFailed{text}};
  } else if (mode == "garbage") {
    return Bytes{0x7f};
  } else {
    r = std::vector<fold::SummaryAnnouncement>{};
  }
  return fold::encode_fold_query_response(r);
}

// "list", "spawn <template> <group> <replicas>", "unregister <group>", "latest <kind>"...
std::string describe_registry(ByteView body) {
  core::Reader r(body);
  auto op = r.read_u64();
  if (!op) return "undecodable";
  if (*op == 0) return "list";
  if (*op == 1) {
    auto t = r.read_string();
    auto g = t ? r.read_string() : decltype(t){};
    auto n = g ? r.read_u8() : decltype(r.read_u8()){};
    if (!n) return "undecodable";
    return fmt::format("spawn {} {} {}", *t, *g, *n);
  }
  if (*op == 2) {
    auto g = r.read_string();
    return g ? fmt::format("unregister {}", *g) : "undecodable";
  }
  return fmt::format("op {}", *op);
}

std::string describe_fold(ByteView body) {
  core::Reader r(body);
  auto kind = r.read_u16();
  auto mode = kind ? r.read_u8() : decltype(r.read_u8()){};
  if (!mode) return "undecodable";
  return fmt::format("{} {}", *mode == 0 ? "latest" : "summarize_now", *kind);
}

class ScriptedService final : public rpc::RpcHandler {
 public:
  ScriptedService(std::shared_ptr<Script> script, bool registry) : script_(std::move(script)), registry_(registry) {}

  rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> call(rpc::RpcContext ctx) override {
    const ByteView body = ctx.request.body.view();
    Bytes reply;
    std::uint64_t stall = 0;
    {
      std::lock_guard lock(script_->mu);
      if (registry_) {
        ++script_->registry_count;
        script_->last = describe_registry(body);
        reply = registry_reply(script_->registry);
      } else {
        ++script_->fold_count;
        script_->last = describe_fold(body);
        reply = fold_reply(script_->fold_mode, script_->fold_count);
      }
      stall = script_->stall_ms;
    }
    if (stall != 0) co_await rt::sleep(std::chrono::milliseconds(stall));
    rpc::RpcResponsePayload out;
    out.body = rpc::SharedBytes::copy_of(reply);
    co_return out;
  }

 private:
  std::shared_ptr<Script> script_;
  bool registry_;
};

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

int main() {
  const int port = free_udp_port();
  VyxMeshHandle* node = nullptr;
  const std::string doc = fmt::format(R"({{"bind_addr":"127.0.0.1:{}","psk_hex":"{}"}})", port, kPsk);
  if (vyx_mesh_new(doc.c_str(), &node) != 0) {
    say("error: node");
    return 1;
  }
  char* key = nullptr;
  std::size_t len = 0;
  if (vyx_mesh_public_key_hex(node, &key, &len) != 0) {
    say("error: key");
    return 1;
  }
  say(fmt::format("ready node={} port={} key={}", vyx_mesh_node_id(node), port, key));
  vyx_free_string(key);

  auto script = std::make_shared<Script>();
  std::vector<mesh::node::rpc_server::ServeHandle> served;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") break;
    if (verb == "accept") {
      std::uint64_t caller = 0;
      in >> caller;
      say("accepting");
      char* seen = nullptr;
      if (vyx_mesh_accept(node, caller, &seen, &len) != 0 || vyx_mesh_start(node) != 0) {
        say("error: accept");
        continue;
      }
      vyx_free_string(seen);
      vyx::ffi::mesh::MeshCall call(node);
      for (bool registry : {true, false}) {
        auto handle = mesh::node::MeshNode::serve_rpc_unary_impl(
            call.node_ref(), registry ? fold::kRegistryService : fold::kFoldQueryService,
            std::make_shared<ScriptedService>(script, registry), mesh::node::rpc_server::ServeAccess::make_public());
        if (!handle) {
          say("error: serve");
          return 1;
        }
        served.push_back(std::move(*handle));
      }
      say("serving");
      continue;
    }
    {
      std::lock_guard lock(script->mu);
      std::string rest;
      std::getline(in >> std::ws, rest);
      if (verb == "registry") {
        script->registry = rest;
      } else if (verb == "fold") {
        script->fold_mode = rest;
      } else if (verb == "stall") {
        script->stall_ms = std::stoull(rest);
      } else if (verb == "count") {
        say(fmt::format("ok registry={} fold={} last={}", script->registry_count, script->fold_count, script->last));
        continue;
      } else {
        say("error: unknown command");
        continue;
      }
    }
    say("ok");
  }
  served.clear();
  vyx_mesh_shutdown(node);
  vyx_mesh_free(node);
  return 0;
}
