/*
 * Publishes the tools of a wrapped server on a mesh node and takes them back again. Publications
 * on one node share a PublisherShared, where each adds a contribution under its own key; sync_mesh
 * rebuilds the announced set and the describe catalogue from all contributions together.
 * publish_tools checks its input first, then records the contribution, announces it, and serves
 * the describe service and one handler per tool; a serving failure rolls the contribution back.
 * publish_lock_ puts whole publications and withdrawals in sequence, while contributions_mu_ and
 * describe_mu_ are held only briefly and not across a suspension.
 */
#include "mcp/publish.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/rt/per_process.h"
#include "core/utf8.h"
#include "mcp/codes.h"
#include "mesh/capability/capability_set.h"
#include "mesh/node/mesh_node.h"

namespace vyx::mcp {

namespace json = core::json;
namespace srv = mesh::node::rpc_server;

namespace {

// The code points with the Unicode White_Space property. U+200B, the zero width space, is not one
// of them, so a name made of it counts as not blank.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs a sequence already found valid, with its length: nothing is checked here. The bytes E2 80
// A8 give 0x2000 | 0 | 0x28 = U+2028, a line separator.
char32_t decode_at(std::string_view s, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (len == 1) return p[0];
  if (len == 2) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (len == 3) return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Whether the name is empty once Unicode white space is trimmed from both ends.
bool blank_name(std::string_view name) {
  while (!name.empty()) {
    const auto ch = core::first_utf8_char(name);
    // Stops at the first character that is no white space, so nothing has to be trimmed from the
    // end. Invalid UTF-8 also makes the name not blank, and an empty name is blank.
    if (!ch.valid || !is_unicode_space(decode_at(name, ch.length))) return false;
    name.remove_prefix(ch.length);
  }
  return true;
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quote(keys[i]);
  }
  return out + "]";
}

}  // namespace

// What text and detail hold depends on the kind. For Serve, detail is the service or tool id and
// text the cause; for RecordTooLarge, text is the tool id and detail the wrapped name; for
// RollbackFailed, text is the first failure and detail the one met while undoing it.
std::string WrapError::message() const {
  switch (kind) {
    case Kind::Mcp: return "wrapped MCP server error: " + text;
    case Kind::Classify: return "credential classification: " + text;
    case Kind::Announce: return "capability announce failed: " + text;
    case Kind::Serve: return "serving tool " + json::debug_quote(detail) + " failed: " + text;
    case Kind::Catalog: return "describe catalog build failed: " + text;
    case Kind::PricedWithoutGate:
      return "config prices " + std::to_string(count) +
             " tool(s) but has no payment_admission gate \xE2\x80\x94 a priced tool cannot serve without payment "
             "verification";
    case Kind::UnknownPricingKeys:
      return "pricing keys matched no discovered tool: " + quoted_list(keys) +
             " \xE2\x80\x94 price a tool by its wrapped name (not its sanitized channel id), and check for "
             "typos/renames";
    case Kind::PricingConflict:
      return "pricing maps disagree between LoweringContext.pricing and WrapConfig.pricing \xE2\x80\x94 supply one "
             "source of truth (or identical maps)";
    case Kind::RecordTooLarge:
      return "tool " + json::debug_quote(detail) + " (id " + json::debug_quote(text) + "): its describe record is " +
             std::to_string(count) + " bytes, past the " + std::to_string(kMaxDescribeRecord) +
             " a describe reply can carry (a reply body stops at " + std::to_string(mesh::rpc::kMaxBody) +
             " bytes); nothing was published";
    case Kind::RollbackFailed:
      return text + "; ALSO failed to roll back the announcement (the mesh may still advertise stale tools): " + detail;
  }
  return text;
}

// A rollback that worked leaves the cause as it was. One that failed folds the cause into its
// text, so the caller sees the kind RollbackFailed and still reads both messages.
WrapError rollback_result(WrapError cause, const std::expected<void, WrapError>& rollback) {
  if (rollback) return cause;
  WrapError e{WrapError::Kind::RollbackFailed, cause.message(), rollback.error().message()};
  return e;
}

// ---- the node's shared state ----

std::shared_ptr<PublisherShared> PublisherShared::for_node(const std::shared_ptr<mesh::node::MeshNode>& node) {
  struct Slot {
    std::weak_ptr<mesh::node::MeshNode> node;
    std::weak_ptr<PublisherShared> shared;
  };
  // For each process: a child that fork() made has nodes of its own, and a lock of its own.
  struct Slots {
    std::mutex mu;
    std::map<const mesh::node::MeshNode*, Slot> by_node;
  };
  static rt::PerProcess<Slots> per_process;
  Slots& slots = per_process.get();
  std::lock_guard lock(slots.mu);
  // Clears dead entries on each call, so the map does not grow with nodes that are gone. Both
  // pointers are weak, so the map keeps neither a node nor its shared state alive.
  std::erase_if(slots.by_node, [](const auto& entry) { return entry.second.node.expired() || entry.second.shared.expired(); });
  auto& slot = slots.by_node[node.get()];
  // The raw address alone does not identify a node, since a new one may be allocated where an old
  // one was; the weak pointer must also lead to the very same node.
  if (auto shared = slot.shared.lock(); shared && slot.node.lock() == node) return shared;
  auto shared = std::make_shared<PublisherShared>();
  slot = Slot{node, shared};
  return shared;
}

// Reads contributions_ without locking, so the caller must hold contributions_mu_, as sync_mesh
// does. Each contribution stays a part of its own, because owner scope and allow_any_caller are
// set per publication. One tool that cannot be converted fails the whole catalogue.
std::expected<std::vector<CatalogPart>, WrapError> PublisherShared::merged() const {
  std::vector<CatalogPart> parts;
  for (const auto& [key, c] : contributions_) {
    auto tools = to_bridged_tools(c.tools);
    if (!tools) return std::unexpected(WrapError{WrapError::Kind::Catalog, tools.error().message()});
    parts.push_back(CatalogPart{std::move(*tools), c.owner_scope, c.allow_any_caller});
  }
  return parts;
}

// Callers hold publish_lock_, so the announcement and the catalogue of two changes cannot
// interleave. Everything read from contributions_ is gathered in the block below, before the first
// suspension.
rt::awaitable<std::expected<void, WrapError>> PublisherShared::sync_mesh(const sdk::Veva& mesh) {
  mesh::capability::CapabilitySet set;
  std::expected<std::vector<CatalogPart>, WrapError> catalog;
  mesh::node::CapabilityPart part;
  {
    std::lock_guard lock(contributions_mu_);
    // Decided under the lock forget_if_idle empties the part under: a set taken before the
    // last publication went never replaces the emptied part.
    part = mesh.node()->claim_capability_part(mesh::node::CapabilityOwner::kToolPublisher);
    const bool any_tool = std::any_of(contributions_.begin(), contributions_.end(),
                                      [](const auto& kv) { return !kv.second.tools.empty(); });
    // The bridge tag is announced only while some contribution has a tool; with none left the set
    // is empty, which is how a withdrawal clears the publisher's part.
    if (any_tool) set.add_tag(kBridgeTag);
    for (const auto& [key, c] : contributions_) {
      for (const auto& tool : c.tools) {
        const auto& id = tool.descriptor.tool_id;
        set.add_tag(id);
        for (const auto& [k, v] : tool.bridge_metadata) set.with_metadata(k, v);
        if (tool.descriptor.description) set.with_metadata(metadata_key(id, "description"), *tool.descriptor.description);
        if (tool.descriptor.input_schema) {
          // The hash is left out when the schema text does not parse.
          if (auto doc = json::Document::parse(*tool.descriptor.input_schema)) {
            if (auto value = json::to_boost(doc->root())) {
              set.with_metadata(metadata_key(id, "schema_hash"), schema_hash(*value));
            }
          }
        }
      }
    }
    catalog = merged();
  }
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // The tools are the publisher's part of the node's set: the host's own tags stay announced.
  auto announcing = mesh.announce_capabilities(std::move(set), part);
  auto announced = co_await std::move(announcing);
  if (!announced) co_return std::unexpected(WrapError{WrapError::Kind::Announce, announced.error().message()});
  // Stored only after the announcement succeeded, so a failure on either return above leaves the
  // previous catalogue in place for describe calls.
  catalog_->store(std::make_shared<const std::vector<CatalogPart>>(std::move(*catalog)));
  co_return std::expected<void, WrapError>{};
}

void PublisherShared::remove(std::uint64_t key) {
  std::lock_guard lock(contributions_mu_);
  contributions_.erase(key);
}

void PublisherShared::drop_describe_if_idle() {
  std::optional<srv::ServeHandle> released;
  {
    std::lock_guard lock(contributions_mu_);
    if (!contributions_.empty()) return;
    // Takes contributions_mu_ before describe_mu_; code that needs both must keep this order or
    // risk a deadlock.
    std::lock_guard dlock(describe_mu_);
    released = std::move(describe_);
    // Moving from an optional leaves it engaged with a moved-from handle. Without the reset,
    // describe_served would still answer true and the next publication would not serve the service
    // again.
    describe_.reset();
  }
  // Closed outside the locks: closing unregisters the service with the node.
  if (released) released->close();
}

bool PublisherShared::describe_served() const {
  std::lock_guard lock(describe_mu_);
  return describe_.has_value();
}

std::size_t PublisherShared::contribution_count() const {
  std::lock_guard lock(contributions_mu_);
  return contributions_.size();
}

// ---- handles ----

void PublisherShared::forget_if_idle(mesh::node::MeshNode& node) {
  // Under the contributions' lock, so that a publication that inserts its contribution after
  // the check announces (and stores) its tools after the part was emptied, never before.
  std::lock_guard lock(contributions_mu_);
  if (contributions_.empty()) node.forget_capabilities(mesh::node::CapabilityOwner::kToolPublisher);
}

// The contribution goes first, because the two steps after it act only when none is left. The
// pointers are cleared last, which turns a second call into a no-op.
void Registration::release() {
  if (!shared_) return;
  shared_->remove(key_);
  shared_->drop_describe_if_idle();
  shared_->forget_if_idle(*mesh_->node());
  shared_.reset();
  mesh_.reset();
}

LocalPublicationHandle::~LocalPublicationHandle() {
  // The services stop first, then the contribution goes.
  handles_.clear();
  registration_.release();
}

rt::awaitable<std::expected<void, WrapError>> LocalPublicationHandle::withdraw(
    std::unique_ptr<LocalPublicationHandle> handle) {
  // Copies the pointers, since the handle is destroyed before the end. Its services keep running
  // until the reset below, so the tools stay callable while the announcement without them goes
  // out.
  auto shared = handle->registration_.shared_;
  auto mesh = handle->registration_.mesh_;
  std::expected<void, WrapError> outcome;
  if (shared) {
    auto locking = shared->publish_lock_.lock();
    auto guard = co_await std::move(locking);
    shared->remove(handle->registration_.key_);
    auto syncing = shared->sync_mesh(*mesh);
    outcome = co_await std::move(syncing);
    shared->drop_describe_if_idle();
  }
  // Runs whether or not the sync succeeded, so a failed withdrawal still stops the services. The
  // destructor's release then removes the key again, which does nothing the second time.
  handle.reset();
  co_return outcome;
}

// ---- publication ----

rt::awaitable<std::expected<std::unique_ptr<LocalPublicationHandle>, WrapError>> ServerPublisher::publish_tools(
    std::vector<spec::Tool> tools, LoweringContext ctx, WrapConfig config, std::shared_ptr<ToolInvoker> invoker) const {
  using Kind = WrapError::Kind;
  // 1. Checks that change nothing.
  if (!config.pricing.empty()) {
    // One map alone is enough, and two are accepted only when equal. With {"a": X} in one and
    // {"a": Y} in the other, neither is preferred and the publication is refused.
    if (ctx.pricing.empty()) {
      ctx.pricing = config.pricing;
    } else if (ctx.pricing != config.pricing) {
      co_return std::unexpected(WrapError{Kind::PricingConflict, {}});
    }
  }
  if (!ctx.pricing.empty() && !config.payment_admission) {
    WrapError e{Kind::PricedWithoutGate, {}};
    e.count = ctx.pricing.size();
    co_return std::unexpected(std::move(e));
  }
  std::vector<LoweredTool> lowered;
  std::vector<std::string> skipped;
  for (const auto& t : tools) {
    if (blank_name(t.name)) {
      // A blank name is reported to the caller through the handle and does not fail the
      // publication.
      skipped.push_back(t.name);
    } else {
      lowered.push_back(lower_tool(t, ctx));
    }
  }
  if (!ctx.pricing.empty()) {
    std::vector<std::string> unknown;
    for (const auto& [name, terms] : ctx.pricing) {
      // Compares with the wrapped name, not the tool id. Skipped tools are not in lowered, so a
      // price for a blank name counts as unknown too.
      if (std::none_of(lowered.begin(), lowered.end(), [&](const LoweredTool& l) { return l.mcp_name == name; })) {
        unknown.push_back(name);
      }
    }
    if (!unknown.empty()) {
      WrapError e{Kind::UnknownPricingKeys, {}};
      e.keys = std::move(unknown);
      co_return std::unexpected(std::move(e));
    }
  }

  // A tool whose describe record cannot travel could be announced and served but never
  // described, so never invoked through a gateway: the whole publication is refused, as for
  // any other tool it cannot serve. A schema that is no JSON is left to the catalogue's own
  // error below.
  {
    std::string record;
    for (const auto& tool : lowered) {
      auto info = to_bridged_tool_info(tool);
      if (!info) continue;
      record.clear();
      append_describe_record(record, *info);
      if (record.size() > kMaxDescribeRecord) {
        WrapError e{Kind::RecordTooLarge, tool.descriptor.tool_id, tool.mcp_name};
        e.count = record.size();
        co_return std::unexpected(std::move(e));
      }
    }
  }

  // The key is unique within the node's shared state, so two publications of the same tools remain
  // separate contributions and each can be removed alone.
  const std::uint64_t key = shared_->next_key_.fetch_add(1);
  auto locking = shared_->publish_lock_.lock();
  // The guard lives until this coroutine returns, so the announcing, the serving and any rollback
  // form one step for other publications and withdrawals.
  auto guard = co_await std::move(locking);
  {
    std::lock_guard lock(shared_->contributions_mu_);
    // Inserted before the describe service is looked at: drop_describe_if_idle, running for
    // another handle, then sees a contribution and leaves the service open. lowered is copied
    // because the serving loop still needs it.
    shared_->contributions_[key] = Contribution{lowered, config.owner_scope, config.allow_any_caller};
  }
  auto syncing = shared_->sync_mesh(*mesh_);
  auto synced = co_await std::move(syncing);
  if (!synced) {
    shared_->remove(key);
    co_return std::unexpected(std::move(synced.error()));
  }

  const auto& node = mesh_->node();
  // The closure must outlive the coroutine it starts, as this and key live in the closure and not
  // in that coroutine's frame; being a local awaited here, it does. The contribution is removed
  // before the sync, which thus announces only the other publications.
  auto roll_back = [this, key](WrapError cause) -> rt::awaitable<WrapError> {
    shared_->remove(key);
    shared_->drop_describe_if_idle();
    auto resync = shared_->sync_mesh(*mesh_);
    auto again = co_await std::move(resync);
    co_return rollback_result(std::move(cause), again);
  };

  std::optional<WrapError> failure;
  {
    std::lock_guard lock(shared_->describe_mu_);
    // One describe service per node is enough: its handler shares catalog_, so later publications
    // show up through the store in sync_mesh.
    if (!shared_->describe_) {
      auto served = mesh::node::MeshNode::serve_rpc_unary_impl(node, kDescribeService,
                                                                std::make_shared<DescribeHandler>(shared_->catalog_),
                                                                srv::ServeAccess::make_public());
      if (served) {
        shared_->describe_.emplace(std::move(*served));
      } else {
        // Only noted here and acted on after the block. The rollback suspends and may take
        // describe_mu_ itself, so it must not run while this lock is held.
        failure = WrapError{Kind::Serve, mesh::rpc::message(served.error()), std::string(kDescribeService)};
      }
    }
  }
  if (failure) {
    auto rolling = roll_back(std::move(*failure));
    co_return std::unexpected(co_await std::move(rolling));
  }

  std::map<std::string, srv::ServeHandle> handles;
  for (const auto& tool : lowered) {
    WrapInvokeConfig wc;
    wc.mcp_name = tool.mcp_name;
    wc.tool_id = tool.descriptor.tool_id;
    wc.owner_scope = config.owner_scope;
    wc.allow_any_caller = config.allow_any_caller;
    wc.invoker = invoker;
    wc.delegation_gate = config.delegation_gate;
    wc.approver = config.approver;
    wc.payment_admission = config.payment_admission;
    // Taken from the lowered tool. The early check has made sure that a gate is configured
    // whenever any price is given.
    wc.priced = tool.descriptor.pricing_terms.has_value();
    auto served = mesh::node::MeshNode::serve_rpc_unary_impl(node, wc.tool_id, std::make_shared<WrapInvokeHandler>(wc),
                                                              srv::ServeAccess::make_public());
    if (!served) {
      failure = WrapError{Kind::Serve, mesh::rpc::message(served.error()), tool.descriptor.tool_id};
      break;
    }
    handles.insert_or_assign(tool.descriptor.tool_id, std::move(*served));
  }
  if (failure) {
    // Stops the tools already served before the rollback: if the third of five fails, the first
    // two are closed here and no later one is started.
    handles.clear();
    auto rolling = roll_back(std::move(*failure));
    co_return std::unexpected(co_await std::move(rolling));
  }

  std::vector<std::string> ids;
  // The handles are in a map, so the ids come out in ascending order and not in the order of the
  // tool list.
  for (const auto& [id, h] : handles) ids.push_back(id);
  co_return std::make_unique<LocalPublicationHandle>(std::move(ids), std::move(skipped), std::move(handles),
                                                     Registration(mesh_, shared_, key));
}

}  // namespace vyx::mcp
