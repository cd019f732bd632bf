// The consumer's end of MCP tools on the mesh. A `MeshGateway` over the SDK mesh handle finds
// the nodes that announce "mcp-bridge", reads their catalogs through "mcp.bridge.describe",
// groups copies of one tool, matches a query, describes one capability and invokes it on its
// provider with signed delegation headers, retrying a bounded number of times and failing
// over to equivalent providers when the chosen one cannot be reached.
//
// Every failure is a `GatewayError`; nothing is raised, logged or printed. Several searches,
// describes and invocations may run on one gateway at once.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/delegation.h"
#include "mcp/describe.h"
#include "mcp/invoke.h"
#include "mcp/schematic.h"
#include "payments/proof.h"
#include "mesh/rpc/error.h"
#include "sdk/consent/capability_id.h"
#include "sdk/mesh/veva.h"

namespace vyx::mcp {

using sdk::consent::CapabilityId;

// The paid quote's id and the optional invocation binding, sent with a paid call.
using payments::PaymentProof;

struct CapabilitySummary {
  CapabilityId cap_id;
  std::string name;
  std::string compat_tier;
  std::string credential_status;
  std::vector<std::uint64_t> providers;  // distinct, ascending, never empty
  std::optional<std::string> description;
};

// A summary as the search's merge gives it, borrowed from the catalogues it read: valid only
// during the call it is handed to.
struct SummaryRow {
  std::string_view provider;  // the id's provider: the lowest of `providers`, in decimal
  std::string_view capability;
  std::string_view name;
  std::string_view compat_tier;
  std::string_view credential_status;
  std::optional<std::string_view> description;
  std::span<const std::uint64_t> providers;  // distinct, ascending, never empty
};

struct CapabilityDetail {
  CapabilityId cap_id;
  std::string name;
  std::string compat_tier;
  std::string credential_status;
  std::string substitutability;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> pricing_terms;
  boost::json::value input_schema;
  std::optional<boost::json::value> output_schema;
};

struct GatewayError {
  enum class Kind : std::uint8_t { NotFound, Denied, NoDaemon, Transport, Other };
  Kind kind;
  std::string text;
  std::optional<FailureSchematic> schematic;  // Denied
  // Other: the provider ran the call and could not send its answer (past the reply's limit), or
  // shut down while it ran.
  bool undelivered = false;

  static GatewayError not_found(std::string t) { return {Kind::NotFound, std::move(t), {}}; }
  static GatewayError denied(std::string t, std::optional<FailureSchematic> s = {}) {
    return {Kind::Denied, std::move(t), std::move(s)};
  }
  static GatewayError transport(std::string t) { return {Kind::Transport, std::move(t), {}}; }
  static GatewayError other(std::string t) { return {Kind::Other, std::move(t), {}}; }
  // "no capability found for `x`", the message, "no Vyx daemon is running",
  // "transport error: x", the text.
  std::string message() const;
  // "not_found", "denied", "no_daemon", "transport_error", "error".
  std::string_view status_word() const noexcept;
};

CapabilityDetail detail_from(const CapabilityId& id, BridgedToolInfo record);

namespace grouping {
// SipHash-1-3 (zero key) over the tool id, compat tier, input schema hash, output schema
// presence and hash, substitutability and credential status, each closed by 0xFF.
std::uint64_t descriptor_fingerprint(const BridgedToolInfo& record);

// The tool id is borrowed from the record the key was made for.
struct GroupKey {
  bool per_provider = false;  // Equivalent keys sort first
  std::string_view tool_id;
  std::uint64_t number = 0;   // the fingerprint, or the node id
  friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};
}  // namespace grouping

namespace mesh_gateway {
using RetryPredicate = bool (*)(const mesh::rpc::RpcError&);
// NoRoute, Timeout and Transport are retried.
bool is_retriable(const mesh::rpc::RpcError& e);
// Only NoRoute: the request never left this node, so the tool cannot have run.
bool retriable_send_safe(const mesh::rpc::RpcError& e);
// Decimal, or "0x" hexadecimal, after trimming; one leading "+" allowed. Otherwise
// NotFound "provider `{text}` is not a node id".
std::expected<std::uint64_t, GatewayError> parse_node(std::string_view text);
}  // namespace mesh_gateway

inline constexpr int kMaxAttempts = 4;
inline constexpr std::chrono::milliseconds kRetryPause{120};
inline constexpr std::chrono::milliseconds kDescribeTimeout{5000};
inline constexpr std::chrono::seconds kDefaultCallTimeout{120};
inline constexpr std::size_t kSearchFetchesInFlight = 8;

class MeshGateway : public std::enable_shared_from_this<MeshGateway> {
 public:
  struct Options {
    std::chrono::milliseconds call_timeout = kDefaultCallTimeout;
    std::shared_ptr<DelegationSigner> delegation_signer;
    bool equivalence_failover = false;
  };
  static std::shared_ptr<MeshGateway> create(std::shared_ptr<const sdk::Veva> mesh, Options options);

  rt::awaitable<std::expected<std::vector<CapabilitySummary>, GatewayError>> search(std::string query);
  // The same, running `meanwhile` (when set) on the search's own thread once, as soon as the
  // first catalog requests have left: work of the caller's that then overlaps the fetches.
  rt::awaitable<std::expected<std::vector<CapabilitySummary>, GatewayError>> search(std::string query,
                                                                                     std::function<void()> meanwhile);
  // The same, handing the result's rows, in order, to `rows` on the search's thread once they
  // are merged, instead of making summaries of them: a caller that writes them out makes no
  // copy of their texts. With them comes the merge they belong to, which owns them: a later
  // search whose merge is the same object gives the same rows, so that what a caller made of
  // them may be kept with it.
  using SummaryRows = std::function<void(std::span<const SummaryRow>, const std::shared_ptr<const void>& merge)>;
  rt::awaitable<std::expected<void, GatewayError>> search_rows(std::string query, std::function<void()> meanwhile,
                                                               SummaryRows rows);
  rt::awaitable<std::expected<CapabilityDetail, GatewayError>> describe(CapabilityId id);
  rt::awaitable<std::expected<CapabilityDetail, GatewayError>> describe_on(std::uint64_t node, CapabilityId id);
  rt::awaitable<std::expected<CallToolResult, GatewayError>> invoke(CapabilityId id, boost::json::value arguments,
                                                                    std::optional<PaymentProof> payment, bool send_once);
  // `body` is shared by every attempt and every provider tried, never copied.
  rt::awaitable<std::expected<CallToolResult, GatewayError>> invoke_on(std::uint64_t node, std::string capability,
                                                                       mesh::rpc::SharedBytes body,
                                                                       mesh::rpc::Headers headers,
                                                                       mesh_gateway::RetryPredicate retry);
  rt::awaitable<std::expected<std::vector<BridgedToolInfo>, GatewayError>> fetch_catalog(
      std::uint64_t node, std::optional<std::string> tool_id);
  // The body of an OK reply, or the error that ended the attempts.
  rt::awaitable<std::expected<mesh::rpc::SharedBytes, mesh::rpc::RpcError>> call_retry(
      std::chrono::milliseconds timeout, std::uint64_t node, std::string service, mesh::rpc::SharedBytes body,
      mesh::rpc::Headers headers, mesh_gateway::RetryPredicate retry, bool sign);
  rt::awaitable<std::vector<std::pair<std::uint64_t, BridgedToolInfo>>> equivalent_providers(CapabilityId id,
                                                                                              std::uint64_t primary);

  void remember_fingerprint(std::uint64_t node, const BridgedToolInfo& record);
  // The fingerprints of one node's catalog, remembered at once; `fingerprints[i]` is that of
  // `records[i]`.
  void remember_fingerprints(std::uint64_t node, const std::vector<BridgedToolInfo>& records,
                             const std::vector<std::uint64_t>& fingerprints);
  std::optional<std::uint64_t> known_fingerprint(std::string_view tool_id, std::uint64_t node) const;

  // A describe reply read for a search, and a search's merged rows (defined with the search).
  struct ReadCatalog;
  struct MergedSearch;

  const Options& options() const noexcept { return options_; }
  // Attempts made by call_retry since the gateway was built (every attempt, all calls).
  std::uint64_t attempts() const noexcept { return attempts_.load(); }

 private:
  static rt::awaitable<std::expected<mesh::rpc::SharedBytes, mesh::rpc::RpcError>> fetch_owned(
      std::shared_ptr<MeshGateway> self, std::uint64_t node);
  // The describe request for `tool_id` (absent: the whole catalog), with its retries.
  rt::awaitable<std::expected<mesh::rpc::SharedBytes, mesh::rpc::RpcError>> describe_call(
      std::uint64_t node, std::optional<std::string> tool_id);
  // The whole catalogue of a node whose reply to the whole request would pass the body limit,
  // gathered from one request per tool it announces, in the reply's form.
  rt::awaitable<std::expected<mesh::rpc::SharedBytes, mesh::rpc::RpcError>> describe_each_tool(std::uint64_t node);
  MeshGateway(std::shared_ptr<const sdk::Veva> mesh, Options options)
      : mesh_(std::move(mesh)), options_(std::move(options)) {}
  std::shared_ptr<const sdk::Veva> mesh_;
  Options options_;
  mutable std::mutex fingerprints_mu_;
  // By node, then by tool id (looked up without copying the id).
  std::map<std::uint64_t, std::map<std::string, std::uint64_t, std::less<>>> known_fingerprints_;
  std::atomic<std::uint64_t> attempts_{0};
  // The reply `node` answered the search's describe with, read; nullptr when it cannot be. A
  // reply of the same bytes as the one last read from the node is not read again.
  std::shared_ptr<const ReadCatalog> read_catalog(std::uint64_t node, mesh::rpc::SharedBytes reply);
  // Forgets the catalogues of nodes a search no longer finds.
  void keep_read_catalogs(const std::vector<std::uint64_t>& nodes);
  mutable std::mutex read_mu_;
  // By node: the catalogue last read from its describe reply.
  std::map<std::uint64_t, std::shared_ptr<const ReadCatalog>> last_read_;
  // The rows of the candidates' catalogues, in candidate order (nullptr: none read), that
  // match the lower-cased query, in the result's order.
  static std::shared_ptr<const MergedSearch> merge(const std::string& needle,
                                                   std::vector<std::shared_ptr<const ReadCatalog>> catalogs);
  mutable std::mutex merged_mu_;
  // The last search's merge, given again to a search that reads the same catalogues for the
  // same query.
  std::shared_ptr<const MergedSearch> last_merged_;
};

}  // namespace vyx::mcp
