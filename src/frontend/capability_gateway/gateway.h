// The capability gateway: find, describe and invoke the tools other nodes offer, behind the
// local consent gate (the machine-shared pin store) and, for priced tools, the caller payment
// flow under the machine-shared spend policy; and the operator's verbs over that policy.
//
// Every operation answers with one result document: a compact JSON object whose keys are in
// ascending byte order at every level, non-ASCII text written as UTF-8, with a "status" word.
// Outcomes of the gate, the mesh, the payment flow and the spend store are documents, never
// errors: a caller (or a model driving it) reads every outcome as data.
//
// A `GatewayState` is built once and never changes; its shared parts are thread-safe, so any
// number of operations may run on one state at once. Each body owns its inputs (copies and
// shared references), so it can run as a task of its own and outlive the object that started
// it. The pin store and the policy file are read afresh by every operation that needs them:
// approvals written by another process count from the next call on.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/rt/join_handle.h"
#include "mcp/gated.h"
#include "mcp/gateway.h"
#include "mesh/identity/entity_keypair.h"
#include "payments/flow/signer.h"
#include "payments/spend.h"
#include "sdk/consent/capability_id.h"
#include "sdk/consent/policy.h"
#include "sdk/pins/pin_store.h"

namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::mesh::channel {
class ChannelConfigRegistry;
}

namespace vyx::frontend::gateway {

using sdk::consent::CapabilityId;

// --- result documents ------------------------------------------------------------------------

// {"error":<message>,"status":<status>}.
std::string err_json(std::string_view status, std::string_view message);
std::string err_json(const sdk::consent::CapabilityIdError& e);  // "invalid_capability_id"
std::string err_json(const mcp::GatewayError& e);                // the kind's status word
std::string err_json(const payments::SpendError& e);             // "error"
// The one document of an approval verb or daily spend on a gateway without a policy file.
std::string no_policy_json();
inline constexpr std::string_view kNoPolicyText =
    "no spend policy configured \u2014 construct the gateway with payment_policy_path (the machine-shared "
    "spend-policy store) to use the approval verbs";

// The tool's arguments as one JSON object: null is the empty object, an object passes, any
// other value is refused with "arguments must be a JSON object", text that does not read as
// one JSON value with "arguments must be a JSON object: <reader message>".
std::expected<boost::json::object, std::string> normalize_invoke_args(std::string_view text);

// "vyx mcp pin approve <cap_id>": the command line a person approves a capability with.
std::string approve_command(const CapabilityId& id);

// --- state -----------------------------------------------------------------------------------

// The pin store as last read from its file by a thread that may block, kept with the file's
// status then. A later read takes it again while the store change check (the revocation
// store's) finds the file as it was at that read and settled; otherwise it reads and parses
// the file afresh, as the next call always sees a change.
class PinFileCache;

// The last search document written from a merge of the mesh gateway's (given again for the same
// merge, consent policy and pins).
class SearchDocumentCache;

// The caller's delegated authority: the leaf key pair (holding its secret) and the encoded
// token chain that delegates to it. Presented with every tool call; checked by the providers.
struct Delegation {
  mesh::identity::EntityKeypair leaf;
  Bytes chain;
};

// The checked payment arguments, with the signers already made (the front end makes them of
// its host's callables). Signers register in the order given.
struct PaymentSettings {
  std::string policy_path;
  std::string profile = "production";
  bool unsafe_mock_auto_allow = false;
  std::vector<std::pair<std::string, std::shared_ptr<const payments::SchemeSigner>>> signers;
};

struct GatewayState {
  std::string profile = "production";
  std::optional<std::filesystem::path> pin_store_path;
  std::optional<std::string> policy_path;
  std::shared_ptr<mcp::MeshGateway> gateway;
  std::shared_ptr<const sdk::consent::ConsentPolicy> consent;
  std::shared_ptr<mcp::PaymentFlow> payment;  // absent without payment settings
  std::shared_ptr<PinFileCache> pin_cache;
  std::shared_ptr<SearchDocumentCache> search_documents;
};

// The state over a live node: the SDK mesh handle over `node` and `channel_configs` (no
// identity), a mesh gateway with a 120 s tool-call time-out, equivalence grouping off and the
// delegation's signer, an empty consent policy, and with payment settings a caller payment
// flow paying as the node's own identity over the mesh. The error is the ValueError text of
// an unknown profile; nothing is read or written.
std::expected<GatewayState, std::string> build_state(std::shared_ptr<mesh::node::MeshNode> node,
                                                     std::shared_ptr<mesh::channel::ChannelConfigRegistry> channel_configs,
                                                     std::optional<std::filesystem::path> pin_store_path,
                                                     std::optional<Delegation> delegation,
                                                     std::optional<PaymentSettings> payment);

// What one search, describe or invoke takes from the state: its own copies and references.
struct Handles {
  std::optional<std::filesystem::path> pin_store_path;
  std::shared_ptr<mcp::MeshGateway> gateway;
  std::shared_ptr<const sdk::consent::ConsentPolicy> consent;
  std::shared_ptr<mcp::PaymentFlow> payment;
  std::shared_ptr<PinFileCache> pin_cache;
  std::shared_ptr<SearchDocumentCache> search_documents;  // may be absent
  // The pin store of this call, loaded already by load_pins_here (no store: none, or it could
  // not be loaded); `do_invoke` then loads nothing itself.
  std::optional<std::optional<sdk::pins::PinStore>> loaded_pins;
};
Handles handles(const GatewayState& state);
// Loads the call's pin store on the calling thread, which must be one that may block
// (sdk::pins::may_block_here): a blocking caller saves the body a hop to the blocking pool.
void load_pins_here(Handles& h);

// What one spend-policy verb takes: the policy path (absent: the no-policy document) and the
// profile name.
struct SpendHandles {
  std::optional<std::string> policy_path;
  std::string profile;
};
SpendHandles spend_handles(const GatewayState& state);

// --- operations ------------------------------------------------------------------------------

// Describe, argument check, consent, payment when priced, invoke; the document of the first
// gate that stops the call, or the tool's "ok" document.
rt::awaitable<std::string> do_invoke(Handles h, CapabilityId id, boost::json::object arguments);
// {"capabilities":[...],"status":"ok"} or the error document of the mesh gateway's failure.
rt::awaitable<std::string> do_search(Handles h, std::string query);
// The describe document or the error document of the mesh gateway's failure.
rt::awaitable<std::string> do_describe(Handles h, CapabilityId id);

// The same two in two steps, for a caller that may block: the mesh part as a body to drive,
// then the document, which loads the pin store on the calling thread (as do_search and
// do_describe load it once the mesh part is done) and saves the body a hop to the blocking pool.
// A search driven by a thread that may block loads the pin store while its catalog fetches are
// in flight instead, and the document takes that one.
using Found = std::expected<std::vector<mcp::CapabilitySummary>, mcp::GatewayError>;
using Described = std::expected<mcp::CapabilityDetail, mcp::GatewayError>;
struct Searched {
  Found found;
  // The pin store loaded during the search (no store: none, or it could not be loaded);
  // absent when it was not loaded then.
  std::optional<std::optional<sdk::pins::PinStore>> pins;
  // The document, when the search wrote it from its rows with that pin store.
  std::optional<std::string> document;
};
rt::awaitable<Searched> find_capabilities(Handles h, std::string query);
rt::awaitable<Described> describe_capability(Handles h, CapabilityId id);
// Takes the search's outcome whole: a document written during the search is handed on, not copied.
std::string search_document_here(const Handles& h, Searched searched);
std::string describe_document_here(const Handles& h, const CapabilityId& id, const Described& detail);
// A search document the caller is done with (copied out): its room is kept for the next
// document written on this thread, up to 1 MiB.
void give_back_document(std::string document) noexcept;

// The spend-policy verbs. `now_ns` is the clock reading (nanoseconds since the Unix epoch)
// whose UTC day is "today".
rt::awaitable<std::string> do_spent_today(SpendHandles h, std::string network, std::string asset,
                                          std::uint64_t now_ns);
rt::awaitable<std::string> do_pending_payments(SpendHandles h);
rt::awaitable<std::string> do_approve_payment(SpendHandles h, std::string quote_id);
rt::awaitable<std::string> do_reject_payment(SpendHandles h, std::string quote_id);

// The real-time clock in nanoseconds since the Unix epoch: 0 before it, saturating at 2^64 - 1.
std::uint64_t now_ns() noexcept;

}  // namespace vyx::frontend::gateway
