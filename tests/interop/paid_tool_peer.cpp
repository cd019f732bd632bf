// A paying caller node as a line-driven process: it finds a provider's priced tool through the
// MCP adapter's mesh gateway, pays it through the caller payment flow with a real spend policy
// file, and calls it with the proof. Words are space-separated; keys are hexadecimal.
//
//   (start-up)                                   -> node <node id> <address> <static key>
//   accept <node id> / connect <address> <key> <node id> / start   as in the island peer
//   call <policy> <profile> <provider> <tool> <args>   a gated call: describe, consent, pay,
//                                                 invoke -> invoked <is_error> <quote id> <text> |
//                                                 approval <quote id> | error <status> <text>
//   again <provider> <tool> <args>               the last paid proof presented once more
//                                                 -> invoked ... | refused <schematic json>
//   pay_terms <policy> <provider> <tool> <terms>  the flow alone with terms of the caller's own
//                                                 making -> paid <quote id> | refused <text> |
//                                                 unavailable <text>
//   approve <policy> <quote id>                   the operator's approval -> approved | unknown
//   allow <policy> <network>                      a policy file enabling one real network -> allowed
//   evm <signing program> <secret hex> <address>  pay "eip155" through the program, which is
//                                                 given the secret and a file holding the
//                                                 typed data and prints the signature -> evm
//   quit
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mcp/gated.h"
#include "mcp/gateway.h"
#include "mcp/payment_gate.h"
#include "mesh/capability/capability_set.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "payments/clock.h"
#include "payments/flow/caller.h"
#include "payments/meshpay/channel.h"
#include "payments/registry.h"
#include "payments/spend.h"
#include "sdk/consent/policy.h"
#include "transport/address.h"

using namespace vyx;
using mesh::node::MeshNode;
namespace pay = vyx::payments;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(2);
}

void say(const std::string& line) { std::cout << line << std::endl; }

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The caller flow seen by the gateway, remembering the last proof it handed out.
class RecordingFlow final : public mcp::PaymentFlow {
 public:
  explicit RecordingFlow(std::shared_ptr<mcp::CallerFlowPayment> inner) : inner_(std::move(inner)) {}
  rt::awaitable<std::expected<pay::PaymentProof, mcp::PaymentFlowError>> pay(mcp::CapabilityId id,
                                                                             std::string terms) override {
    auto paying = inner_->pay(std::move(id), std::move(terms));
    auto paid = co_await std::move(paying);
    if (paid) last = *paid;
    co_return paid;
  }
  std::optional<pay::PaymentProof> last;

 private:
  std::shared_ptr<mcp::CallerFlowPayment> inner_;
};

}  // namespace

int main() {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "paid-peer"});
  if (!runtime) fail("runtime");
  mesh::node::Key32 psk{};
  psk.fill(0xab);  // the mesh key the driver's nodes use
  auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), psk);
  config.permissive_channels = true;
  auto created = rt::block_on(*runtime, MeshNode::create(pay::EntityKeypair::generate(), std::move(config)));
  if (!created) fail("create: " + bus::message(mesh::node::to_adapter_error(created.error())));
  std::shared_ptr<MeshNode> node = *created;
  say("node " + std::to_string(node->node_id()) + " " + node->local_address().to_string() + " " +
      core::to_hex(node->keys().static_keypair.public_key));

  auto veva = std::make_shared<const sdk::Veva>(
      sdk::Veva::from_node_arc(node, std::make_shared<mesh::channel::ChannelConfigRegistry>(), std::nullopt));
  auto gateway = mcp::MeshGateway::create(veva, {});
  auto identity = std::make_shared<const pay::EntityKeypair>(*node->keys().identity);
  auto channel = std::make_shared<pay::meshpay::MeshPaymentChannel>(*veva, identity, std::make_shared<pay::SystemClock>());
  pay::SignerMap signers;
  auto flow_for = [&](const std::string& policy, const std::string& profile) {
    auto parsed = pay::spend::parse_profile(profile);
    if (!parsed) fail("profile " + profile);
    return std::make_shared<mcp::CallerFlowPayment>(std::make_shared<const pay::CallerPaymentFlow>(
        pay::CallerPaymentFlow{pay::SpendPolicyEngine(policy, *parsed, *parsed == pay::SpendProfile::DevTest),
                               pay::registry::default_registry_v1(identity->entity_id()), identity, channel,
                               std::make_shared<pay::SystemClock>(), signers}));
  };
  std::shared_ptr<RecordingFlow> recording;
  sdk::consent::ConsentPolicy consent;

  auto report = [&](std::expected<mcp::CallToolResult, mcp::GatewayError> r) {
    if (r) {
      const std::string quote = recording && recording->last ? recording->last->quote_id : "-";
      say(std::string("invoked ") + (r->is_error ? "1 " : "0 ") + quote + " " + one_line(r->text()));
    } else if (r.error().schematic) {
      say("refused " + r.error().schematic->to_json().value_or("?"));
    } else {
      say("error " + std::string(r.error().status_word()) + " " + one_line(r.error().message()));
    }
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "accept") {
      std::uint64_t peer = 0;
      in >> peer;
      if (!rt::block_on(*runtime, node->accept(peer))) fail("accept");
      say("accepted");
    } else if (verb == "connect") {
      std::string addr, key;
      std::uint64_t peer = 0;
      in >> addr >> key >> peer;
      auto a = transport::SocketAddress::parse(addr);
      auto k = core::from_hex_array<32>(key);
      if (!a || !k) fail("bad connect line");
      if (!rt::block_on(*runtime, node->connect(*a, *k, peer))) fail("connect");
      say("connected");
    } else if (verb == "start") {
      rt::block_on(*runtime, [](MeshNode& n) -> rt::awaitable<void> {
        (void)n.start_arc();
        (void)co_await n.announce_capabilities(mesh::capability::CapabilitySet{});
      }(*node));
      say("started");
    } else if (verb == "call") {
      std::string policy, profile, provider, tool, args;
      in >> policy >> profile >> provider >> tool;
      std::getline(in >> std::ws, args);
      const mcp::CapabilityId id(provider, tool);
      consent.allow(id);
      recording = std::make_shared<RecordingFlow>(flow_for(policy, profile));
      auto outcome = rt::block_on(*runtime, mcp::gated_invoke(*gateway, consent, nullptr, recording, id,
                                                              boost::json::parse(args)));
      using K = mcp::GatedOutcome::Kind;
      if (outcome.kind == K::Invoked) {
        report(std::move(*outcome.result));
      } else if (outcome.kind == K::RequiresPaymentApproval) {
        say("approval " + std::any_cast<const mcp::PaymentApprovalHold&>(outcome.payment_approval).quote_id);
      } else if (outcome.kind == K::Gateway) {
        report(std::unexpected(std::move(*outcome.error)));
      } else {
        say("error gated " + std::to_string(static_cast<int>(outcome.kind)));
      }
    } else if (verb == "again") {
      std::string provider, tool, args;
      in >> provider >> tool;
      std::getline(in >> std::ws, args);
      if (!recording || !recording->last) fail("no proof yet");
      report(rt::block_on(*runtime, gateway->invoke(mcp::CapabilityId(provider, tool), boost::json::parse(args),
                                                    recording->last, true)));
    } else if (verb == "pay_terms") {
      std::string policy, provider, tool, terms;
      in >> policy >> provider >> tool;
      std::getline(in >> std::ws, terms);
      auto paid = rt::block_on(*runtime, flow_for(policy, "dev-test")->pay(mcp::CapabilityId(provider, tool), terms));
      if (paid) {
        say("paid " + paid->quote_id);
      } else if (paid.error().kind == mcp::PaymentFlowError::Kind::Refused) {
        say("refused " + one_line(paid.error().message));
      } else {
        say("unavailable " + one_line(paid.error().message));
      }
    } else if (verb == "approve") {
      std::string policy, quote_id;
      in >> policy >> quote_id;
      auto done = rt::block_on(*runtime, pay::SpendPolicyEngine(policy, pay::SpendProfile::Production, false).approve(quote_id));
      say(done && *done ? "approved" : "unknown");
    } else if (verb == "allow") {
      std::string policy, network;
      in >> policy >> network;
      pay::SpendPolicyFile f;
      f.defaults.allowed_networks = {network};
      std::ofstream(policy, std::ios::trunc) << f.to_store_json();
      say("allowed");
    } else if (verb == "evm") {
      std::string program, secret, address;
      in >> program >> secret >> address;
      const std::string file = "/tmp/paid-peer-typed-data." + std::to_string(node->node_id()) + ".json";
      signers["eip155"] = std::make_shared<pay::ExternalSigner>(
          address, [program, secret, file](boost::json::value typed) -> rt::awaitable<pay::SignResult> {
            std::ofstream(file, std::ios::trunc) << boost::json::serialize(typed);
            // The test's wallet is a short program; its run blocks this worker for a moment.
            FILE* p = ::popen(("/usr/bin/python3 " + program + " " + secret + " " + file).c_str(), "r");
            if (p == nullptr) co_return std::unexpected(std::string("wallet did not start"));
            char buf[256] = {};
            std::string out;
            while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
            const int rc = ::pclose(p);
            std::remove(file.c_str());
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
            if (rc != 0 || out.empty()) co_return std::unexpected(std::string("wallet failed"));
            co_return out;
          });
      say("evm");
    } else if (verb == "quit") {
      break;
    } else {
      fail("unknown verb: " + verb);
    }
  }
  (void)rt::block_on(*runtime, node->shutdown());
  return 0;
}
