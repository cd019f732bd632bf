// Tool publication: the tools of one wrapped MCP server (or of the host program) become mesh
// services on the local node. Every publication on a node is one contribution to the node's
// shared publisher state, whose union is announced as the node's capability set ("mcp-bridge",
// the tool ids, the bridge metadata) and listed by the one describe service it serves; each
// tool is served as a vRPC service named by its tool id behind a `WrapInvokeHandler`.
//
// A node has one `PublisherShared` (`PublisherShared::for_node`): two states on one node would
// both try to serve "mcp.bridge.describe" and each announce only its own tools.
//
// Releasing a `LocalPublicationHandle` stops its services and removes its contribution
// without a new announcement (the node keeps advertising the tools until its next
// announcement, the host's own included); `withdraw` re-announces the remainder first.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/rt/mutex.h"
#include "mcp/describe.h"
#include "mcp/invoke.h"
#include "mcp/model.h"
#include "mesh/node/rpc_server.h"
#include "sdk/mesh/veva.h"

namespace vyx::mcp {

struct WrapConfig {
  std::string server_label;   // descriptive only
  std::string version_label;  // descriptive only
  std::unordered_set<std::uint64_t> owner_scope;
  bool allow_any_caller = false;
  std::shared_ptr<DelegationGate> delegation_gate;
  std::shared_ptr<Approver> approver;
  std::map<std::string, std::string> pricing;  // MCP tool name -> pricing-terms JSON text
  std::shared_ptr<PaymentAdmission> payment_admission;
};

struct WrapError {
  enum class Kind : std::uint8_t {
    Mcp,
    Classify,
    Announce,
    Serve,
    Catalog,
    PricedWithoutGate,
    UnknownPricingKeys,
    PricingConflict,
    RollbackFailed,
    RecordTooLarge,
  };
  Kind kind;
  std::string text;    // Mcp, Classify, Announce, Catalog: the inner message; Serve: the error;
                       // RollbackFailed: the cause
  std::string detail;  // Serve: the tool; RollbackFailed: the rollback's message; RecordTooLarge:
                       // the tool's name (its id in `text`)
  std::size_t count = 0;          // PricedWithoutGate; RecordTooLarge: the record's length
  std::vector<std::string> keys;  // UnknownPricingKeys
  std::string message() const;
};

struct Contribution {
  std::vector<LoweredTool> tools;
  std::unordered_set<std::uint64_t> owner_scope;
  bool allow_any_caller = false;
};

class PublisherShared : public std::enable_shared_from_this<PublisherShared> {
 public:
  PublisherShared() = default;
  // The node's one state, made on first use and kept while anything holds it.
  static std::shared_ptr<PublisherShared> for_node(const std::shared_ptr<mesh::node::MeshNode>& node);

  // Announces the union of the contributions through `mesh` and installs the new catalog.
  // Callers hold publish_lock.
  rt::awaitable<std::expected<void, WrapError>> sync_mesh(const sdk::Veva& mesh);
  std::expected<std::vector<CatalogPart>, WrapError> merged() const;
  void remove(std::uint64_t key);
  void drop_describe_if_idle();
  // With no contribution left, empties the node's tool part without announcing: the node's
  // next announcement, whoever makes it, no longer lists tools nothing serves.
  void forget_if_idle(mesh::node::MeshNode& node);

  const std::shared_ptr<CatalogCell>& catalog() const noexcept { return catalog_; }
  bool describe_served() const;
  std::size_t contribution_count() const;

 private:
  friend class ServerPublisher;
  friend class LocalPublicationHandle;
  std::shared_ptr<CatalogCell> catalog_ = std::make_shared<CatalogCell>();
  mutable std::mutex contributions_mu_;
  std::map<std::uint64_t, Contribution> contributions_;
  std::atomic<std::uint64_t> next_key_{0};
  rt::Mutex publish_lock_;
  mutable std::mutex describe_mu_;
  std::optional<mesh::node::rpc_server::ServeHandle> describe_;
};

// The publication's share of the state; releasing it removes the contribution and stops the
// describe service when none remains.
class Registration {
 public:
  Registration(std::shared_ptr<const sdk::Veva> mesh, std::shared_ptr<PublisherShared> shared, std::uint64_t key)
      : mesh_(std::move(mesh)), shared_(std::move(shared)), key_(key) {}
  ~Registration() { release(); }
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  void release();
  std::uint64_t key() const noexcept { return key_; }

 private:
  friend class LocalPublicationHandle;
  std::shared_ptr<const sdk::Veva> mesh_;
  std::shared_ptr<PublisherShared> shared_;
  std::uint64_t key_;
};

class LocalPublicationHandle {
 public:
  LocalPublicationHandle(std::vector<std::string> tools, std::vector<std::string> skipped,
                         std::map<std::string, mesh::node::rpc_server::ServeHandle> handles, Registration registration)
      : tools_(std::move(tools)), skipped_(std::move(skipped)), handles_(std::move(handles)),
        registration_(std::move(registration)) {}
  LocalPublicationHandle(LocalPublicationHandle&&) noexcept = default;
  ~LocalPublicationHandle();

  const std::vector<std::string>& tools() const noexcept { return tools_; }
  const std::vector<std::string>& skipped_tools() const noexcept { return skipped_; }

  // Removes the contribution, re-announces the rest, stops the services. A failed
  // re-announcement is reported, but the withdrawal is complete all the same.
  static rt::awaitable<std::expected<void, WrapError>> withdraw(std::unique_ptr<LocalPublicationHandle> handle);

 private:
  std::vector<std::string> tools_;
  std::vector<std::string> skipped_;
  std::map<std::string, mesh::node::rpc_server::ServeHandle> handles_;
  Registration registration_;
};

class ServerPublisher {
 public:
  ServerPublisher(std::shared_ptr<const sdk::Veva> mesh, std::shared_ptr<PublisherShared> shared)
      : mesh_(std::move(mesh)), shared_(std::move(shared)) {}

  // Must run on a runtime (the services start their tasks on it).
  rt::awaitable<std::expected<std::unique_ptr<LocalPublicationHandle>, WrapError>> publish_tools(
      std::vector<spec::Tool> tools, LoweringContext ctx, WrapConfig config, std::shared_ptr<ToolInvoker> invoker) const;

 private:
  std::shared_ptr<const sdk::Veva> mesh_;
  std::shared_ptr<PublisherShared> shared_;
};

WrapError rollback_result(WrapError cause, const std::expected<void, WrapError>& rollback);

}  // namespace vyx::mcp
