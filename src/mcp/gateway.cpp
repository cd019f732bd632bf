#include "mcp/gateway.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "core/rt/time.h"
#include "core/utf8.h"
#include "crypto/siphash.h"
#include "mcp/codes.h"
#include "mesh/capability/filter.h"
#include "mesh/node/mesh_node.h"
#include "mesh/rpc/served_calls.h"

namespace vyx::mcp {

using mesh::rpc::RpcError;
using Kind = RpcError::Kind;

namespace {

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &cp);
    if (n <= 0) {
      out.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

void feed(std::string& out, std::string_view text) {
  out += text;
  out.push_back('\xFF');
}

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string hex4(std::uint16_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", status);
  return buf;
}

bool parse_digits(std::string_view s, unsigned base, std::uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

mesh::capability::CapabilityFilter tag_filter(std::string_view tag) {
  mesh::capability::CapabilityFilter f;
  f.require_tags.emplace_back(tag);
  return f;
}

using Fetched = std::expected<std::vector<BridgedToolInfo>, GatewayError>;
using Reply = std::expected<mesh::rpc::SharedBytes, RpcError>;

using ReadCatalogs = std::vector<std::shared_ptr<const MeshGateway::ReadCatalog>>;

// The texts a search reads from a record read in full.
BridgedToolTexts texts_of(const BridgedToolInfo& r) {
  BridgedToolTexts t;
  t.tool_id = r.tool_id;
  t.name = r.name;
  if (r.description) t.description = *r.description;
  t.compat_tier = r.compat_tier;
  t.credential_status = r.credential_status;
  t.substitutability = r.substitutability;
  return t;
}

// One batch of a search's concurrent catalog fetches: a slot per candidate, and the count of
// fetches still running (the last one to finish wakes the search).
struct Fanout {
  ReadCatalogs catalogs;
  std::atomic<std::size_t> left{0};
  rt::Notify done;
  // A search that is cancelled while it waits stops its fetches through these.
  std::deque<boost::asio::cancellation_signal> stops;
};
}  // namespace

// A catalogue as it arrived, read into its groups whatever the query: one per run of records
// with equal keys, in key order (catalogue order among equal keys). The search reads each reply
// as it arrives, while later ones are still on their way, and merges the catalogues' groups once
// the last one is in; only the groups the result lists become summaries.
//
// The texts are borrowed from the reply itself, or from the texts decoded from it, or from the
// records read in full where the search needs them (fingerprints for equivalence grouping) or
// the reply is not in the form the direct reader takes: the catalogue owns all three and is
// never changed once read (but for its lower-cased texts, made once when first asked for), so
// that the next search whose reply from the node has the same bytes takes it as it is instead
// of reading it again, and so that the catalogues a merge was made from tell whether the next
// search may take its rows.
struct MeshGateway::ReadCatalog {
  // The texts of the run's first record are kept beside its key: the merge reads them group
  // after group, and through `order` they were a cache miss each.
  struct Group {
    grouping::GroupKey key;
    std::size_t first = 0;  // the run's records: order[first, last)
    std::size_t last = 0;
    std::string_view name;
    std::string_view compat_tier;
    std::string_view credential_status;
    std::optional<std::string_view> description;
  };
  std::uint64_t node = 0;
  std::string provider;  // the node id in decimal
  mesh::rpc::SharedBytes reply;
  std::deque<std::string> decoded;
  std::vector<BridgedToolInfo> records;
  std::vector<BridgedToolTexts> texts;  // per record
  std::vector<std::uint64_t> fingerprints;  // per record, with equivalence grouping
  std::vector<std::size_t> order;  // record indices in key order
  std::vector<Group> groups;

  // Whether group `g` matches a lower-cased, non-empty query: its tool id, or the name or
  // description of any of its records, contains it once lower-cased.
  bool matches(std::size_t g, std::string_view needle) const;

 private:
  // The lower-cased texts, made once by the first search with a query: the same catalogue
  // serves search after search while its provider's tools stay as they are.
  struct Lowered {
    std::vector<std::string> tool_ids;  // per group
    std::vector<std::string> names;     // per record, in key order
    std::vector<std::optional<std::string>> descriptions;
  };
  mutable std::once_flag lowered_once_;
  mutable Lowered lowered_;
};

bool MeshGateway::ReadCatalog::matches(std::size_t g, std::string_view needle) const {
  std::call_once(lowered_once_, [this] {
    lowered_.tool_ids.reserve(groups.size());
    for (const auto& group : groups) lowered_.tool_ids.push_back(unicode_lower(group.key.tool_id));
    lowered_.names.reserve(order.size());
    lowered_.descriptions.reserve(order.size());
    for (const std::size_t k : order) {
      const auto& t = texts[k];
      lowered_.names.push_back(unicode_lower(t.name));
      lowered_.descriptions.push_back(t.description ? std::optional(unicode_lower(*t.description)) : std::nullopt);
    }
  });
  auto contains = [needle](std::string_view text) { return text.find(needle) != std::string_view::npos; };
  const auto& group = groups[g];
  if (contains(lowered_.tool_ids[g])) return true;
  for (std::size_t e = group.first; e < group.last; ++e) {
    if (contains(lowered_.names[e]) || (lowered_.descriptions[e] && contains(*lowered_.descriptions[e]))) return true;
  }
  return false;
}

// The rows of the last merge, with what they were merged from: the catalogue read from each
// candidate in order (nullptr: none, which lists nothing) and the lower-cased query. A search
// that reads the same catalogues, in the same order, for the same query gives these rows again;
// any other input is merged anew. The rows borrow from the catalogues held here and from
// `providers`.
struct MeshGateway::MergedSearch {
  std::string needle;
  ReadCatalogs catalogs;
  std::vector<std::uint64_t> providers;
  std::vector<SummaryRow> rows;

  bool same_input(std::string_view n, const ReadCatalogs& read) const { return needle == n && catalogs == read; }
};

// A catalog request that keeps the gateway alive for as long as it runs, for the search's
// fan-out: the reply as it came.
rt::awaitable<std::expected<mesh::rpc::SharedBytes, RpcError>> MeshGateway::fetch_owned(
    std::shared_ptr<MeshGateway> self, std::uint64_t node) {
  auto fetching = self->describe_call(node, std::nullopt);
  co_return co_await std::move(fetching);
}

std::string GatewayError::message() const {
  switch (kind) {
    case Kind::NotFound: return "no capability found for `" + text + "`";
    case Kind::Denied: return text;
    case Kind::NoDaemon: return "no Vyx daemon is running";
    case Kind::Transport: return "transport error: " + text;
    case Kind::Other: return text;
  }
  return text;
}

std::string_view GatewayError::status_word() const noexcept {
  switch (kind) {
    case Kind::NotFound: return "not_found";
    case Kind::Denied: return "denied";
    case Kind::NoDaemon: return "no_daemon";
    case Kind::Transport: return "transport_error";
    case Kind::Other: return "error";
  }
  return "error";
}

CapabilityDetail detail_from(const CapabilityId& id, BridgedToolInfo r) {
  return CapabilityDetail{id,
                          std::move(r.name),
                          std::move(r.compat_tier),
                          std::move(r.credential_status),
                          std::move(r.substitutability),
                          std::move(r.version),
                          std::move(r.description),
                          std::move(r.pricing_terms),
                          std::move(r.input_schema),
                          std::move(r.output_schema)};
}

namespace grouping {
namespace {
// The fingerprint's input written into `in` (cleared first), whose room later records reuse.
std::uint64_t fingerprint_into(std::string& in, const BridgedToolInfo& r) {
  in.clear();
  // Two schema hashes of 32 digits, eight bytes of presence, six closing bytes.
  in.reserve(r.tool_id.size() + r.compat_tier.size() + r.substitutability.size() + r.credential_status.size() + 78);
  feed(in, r.tool_id);
  feed(in, r.compat_tier);
  append_schema_hash(in, r.input_schema);
  in.push_back('\xFF');
  const std::uint64_t present = r.output_schema ? 1 : 0;
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<char>(present >> (8 * i)));
  if (r.output_schema) {
    append_schema_hash(in, *r.output_schema);
    in.push_back('\xFF');
  }
  feed(in, r.substitutability);
  feed(in, r.credential_status);
  return crypto::siphash13(0, 0, as_bytes(in));
}
}  // namespace

std::uint64_t descriptor_fingerprint(const BridgedToolInfo& r) {
  std::string in;
  return fingerprint_into(in, r);
}
}  // namespace grouping

namespace mesh_gateway {
bool is_retriable(const RpcError& e) {
  return e.kind == Kind::NoRoute || e.kind == Kind::Timeout || e.kind == Kind::Transport;
}
bool retriable_send_safe(const RpcError& e) { return e.kind == Kind::NoRoute; }

std::expected<std::uint64_t, GatewayError> parse_node(std::string_view text) {
  std::string_view t = text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  std::uint64_t v = 0;
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  if (hex ? parse_digits(t.substr(2), 16, v) : parse_digits(t, 10, v)) return v;
  return std::unexpected(GatewayError::not_found("provider `" + std::string(text) + "` is not a node id"));
}
}  // namespace mesh_gateway

std::shared_ptr<MeshGateway> MeshGateway::create(std::shared_ptr<const sdk::Veva> mesh, Options options) {
  return std::shared_ptr<MeshGateway>(new MeshGateway(std::move(mesh), std::move(options)));
}

void MeshGateway::remember_fingerprint(std::uint64_t node, const BridgedToolInfo& record) {
  const auto fp = grouping::descriptor_fingerprint(record);
  std::lock_guard lock(fingerprints_mu_);
  known_fingerprints_[node].insert_or_assign(record.tool_id, fp);
}

void MeshGateway::remember_fingerprints(std::uint64_t node, const std::vector<BridgedToolInfo>& records,
                                        const std::vector<std::uint64_t>& fingerprints) {
  std::lock_guard lock(fingerprints_mu_);
  auto& known = known_fingerprints_[node];
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A search finds the same tools again and again: look first, copy the id only when new.
    if (auto it = known.find(std::string_view(records[i].tool_id)); it != known.end()) {
      it->second = fingerprints[i];
    } else {
      known.emplace(records[i].tool_id, fingerprints[i]);
    }
  }
}

std::optional<std::uint64_t> MeshGateway::known_fingerprint(std::string_view tool_id, std::uint64_t node) const {
  std::lock_guard lock(fingerprints_mu_);
  auto of_node = known_fingerprints_.find(node);
  if (of_node == known_fingerprints_.end()) return std::nullopt;
  auto it = of_node->second.find(tool_id);
  if (it == of_node->second.end()) return std::nullopt;
  return it->second;
}

rt::awaitable<std::expected<mesh::rpc::SharedBytes, RpcError>> MeshGateway::call_retry(
    std::chrono::milliseconds timeout, std::uint64_t node, std::string service, mesh::rpc::SharedBytes body,
    mesh::rpc::Headers headers, mesh_gateway::RetryPredicate retry, bool sign) {
  std::optional<RpcError> last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    mesh::node::rpc_client::CallOptions options;
    if (sign && options_.delegation_signer) options.headers = options_.delegation_signer->sign(service, body.view());
    options.headers.insert(options.headers.end(), headers.begin(), headers.end());
    attempts_.fetch_add(1);
    // The node's own deadline bounds the attempt: it withdraws the call when the time is up.
    options.deadline = mesh::node::rpc_client::CallOptions::deadline_in(timeout);
    auto calling = mesh_->call(node, service, body, std::move(options));
    auto reply = co_await std::move(calling);
    if (reply) co_return std::move(reply->body);
    RpcError error = std::move(reply.error());
    if (error.kind == Kind::Timeout) error = RpcError::timeout(static_cast<std::uint64_t>(timeout.count()));
    if (!retry(error)) co_return std::unexpected(std::move(error));
    last = std::move(error);
    if (attempt + 1 < kMaxAttempts) {
      auto pausing = rt::sleep(kRetryPause);
      co_await std::move(pausing);
    }
  }
  co_return std::unexpected(std::move(*last));
}

namespace {
// The provider could not send its reply: past the codec's body limit.
bool reply_too_large(const RpcError& e) {
  return e.kind == Kind::Server && e.status == static_cast<std::uint16_t>(mesh::rpc::RpcStatus::Fixed::Internal) &&
         e.text.starts_with("response length ");
}

// The provider shut down while its handler ran: it answered the call itself, and gave back a
// quote the call had redeemed (a provider of an earlier build kept it spent, and says so when
// the caller presents it again).
bool cut_by_provider_shutdown(const RpcError& e) {
  return e.kind == Kind::Server && e.status == static_cast<std::uint16_t>(mesh::rpc::RpcStatus::Fixed::Internal) &&
         e.text == mesh::rpc::kServerShutDownText;
}

// The catalog a describe reply carries, or the error its fetch ends with.
Fetched catalog_of(std::uint64_t node, const std::expected<mesh::rpc::SharedBytes, RpcError>& reply) {
  if (reply) {
    auto tools = read_describe_response(text_of(reply->view()));
    if (!tools) return std::unexpected(GatewayError::other("decode describe response: " + tools.error().to_string()));
    return std::move(*tools);
  }
  const RpcError& e = reply.error();
  const std::string n = std::to_string(node);
  switch (e.kind) {
    case Kind::NoRoute:
      // The node's own reason says which (declared failed, no session, its reply channel
      // refused for want of the service...).
      return std::unexpected(GatewayError::transport("node " + n +
                                                     " does not serve the describe service (not a bridge provider, or "
                                                     "withdrawn) or cannot be reached: " + e.text));
    case Kind::Timeout:
      return std::unexpected(
          GatewayError::transport("describe on node " + n + " timed out after " + std::to_string(e.millis) + "ms"));
    case Kind::Server:
      if (e.status == kCodeNotAdmitted) return std::unexpected(GatewayError::denied(e.text));
      // A record that cannot travel: the provider answered, and another would answer alike.
      if (reply_too_large(e)) return std::unexpected(GatewayError::other("describe on node " + n + ": " + e.text));
      [[fallthrough]];
    default: return std::unexpected(GatewayError::transport(mesh::rpc::message(e)));
  }
}
}  // namespace

rt::awaitable<std::expected<mesh::rpc::SharedBytes, RpcError>> MeshGateway::describe_call(
    std::uint64_t node, std::optional<std::string> tool_id) {
  // The whole catalogue's request is the same for every call: written once, shared by all.
  static const mesh::rpc::SharedBytes kWholeCatalog = mesh::rpc::SharedBytes::copy_of(as_bytes(write_describe_request({})));
  const bool whole = !tool_id;
  auto body = tool_id ? mesh::rpc::SharedBytes::copy_of(as_bytes(write_describe_request(tool_id))) : kWholeCatalog;
  auto calling = call_retry(kDescribeTimeout, node, std::string(kDescribeService), std::move(body), {},
                            mesh_gateway::is_retriable, false);
  auto reply = co_await std::move(calling);
  if (reply || !whole || !reply_too_large(reply.error())) co_return reply;
  auto each = describe_each_tool(node);
  co_return co_await std::move(each);
}

rt::awaitable<std::expected<mesh::rpc::SharedBytes, RpcError>> MeshGateway::describe_each_tool(std::uint64_t node) {
  // The tools the node announces, asked for one by one; their records make the catalogue its
  // whole reply would have been. A tool whose own record cannot travel is left out.
  std::vector<std::string> ids;
  const auto node_api = mesh_->node();
  for (auto& tool : node_api->list_tools()) {
    const auto nodes = node_api->find_nodes(tag_filter(tool.tool_id));
    if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) ids.push_back(std::move(tool.tool_id));
  }
  std::vector<BridgedToolInfo> records;
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  std::optional<std::expected<mesh::rpc::SharedBytes, RpcError>> ended;
  for (auto& id : ids) {
    auto asking = describe_call(node, std::move(id));
    auto one = co_await std::move(asking);
    if (!one) {
      if (reply_too_large(one.error())) continue;
      ended.emplace(std::unexpected(std::move(one.error())));
      break;
    }
    auto read = read_describe_response(text_of(one->view()));
    if (!read) {
      ended.emplace(std::move(*one));  // read again, and refused, by the caller
      break;
    }
    for (auto& record : *read) records.push_back(std::move(record));
  }
  if (ended) co_return std::move(*ended);
  co_return mesh::rpc::SharedBytes::copy_of(as_bytes(write_describe_response(records)));
}

rt::awaitable<std::expected<std::vector<BridgedToolInfo>, GatewayError>> MeshGateway::fetch_catalog(
    std::uint64_t node, std::optional<std::string> tool_id) {
  auto calling = describe_call(node, std::move(tool_id));
  auto reply = co_await std::move(calling);
  co_return catalog_of(node, reply);
}

std::shared_ptr<const MeshGateway::ReadCatalog> MeshGateway::read_catalog(std::uint64_t node,
                                                                          mesh::rpc::SharedBytes reply) {
  const bool equivalence = options_.equivalence_failover;
  std::shared_ptr<const ReadCatalog> last;
  {
    std::lock_guard lock(read_mu_);
    if (auto it = last_read_.find(node); it != last_read_.end()) last = it->second;
  }
  if (last && last->reply.size() == reply.size() &&
      (reply.empty() || std::memcmp(last->reply.data(), reply.data(), reply.size()) == 0)) {
    // The fingerprints are remembered again: a describe since may have replaced one.
    if (equivalence) remember_fingerprints(node, last->records, last->fingerprints);
    return last;
  }
  auto c = std::make_shared<ReadCatalog>();
  c->node = node;
  c->provider = std::to_string(node);
  c->reply = std::move(reply);
  const std::string_view body = text_of(c->reply.view());
  // With equivalence grouping the records are read in full for their fingerprints, which a
  // later failover compares; without it only their texts are read.
  auto direct = equivalence ? std::nullopt : read_describe_texts(body, c->decoded);
  if (direct) {
    c->texts = std::move(*direct);
  } else {
    auto tools = read_describe_response(body);
    if (!tools) return nullptr;
    c->records = std::move(*tools);
    c->texts.reserve(c->records.size());
    for (const auto& record : c->records) c->texts.push_back(texts_of(record));
    if (equivalence) {
      c->fingerprints.reserve(c->records.size());
      std::string scratch;
      for (const auto& record : c->records) c->fingerprints.push_back(grouping::fingerprint_into(scratch, record));
      remember_fingerprints(node, c->records, c->fingerprints);
    }
  }
  std::vector<grouping::GroupKey> keys;
  keys.reserve(c->texts.size());
  for (std::size_t k = 0; k < c->texts.size(); ++k) {
    const auto& t = c->texts[k];
    if (equivalence && t.substitutability == "provider_equivalent" && t.credential_status == "none") {
      keys.push_back({false, t.tool_id, c->fingerprints[k]});
    } else {
      keys.push_back({true, t.tool_id, node});
    }
  }
  c->order.resize(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) c->order[k] = k;
  // Catalogue order among equal keys (the index breaks ties): a stable order without the
  // buffer a stable sort takes.
  std::sort(c->order.begin(), c->order.end(), [&keys](std::size_t a, std::size_t b) {
    const auto order = keys[a] <=> keys[b];
    return order != 0 ? order < 0 : a < b;
  });
  for (std::size_t first = 0; first < c->order.size();) {
    std::size_t last = first + 1;
    while (last < c->order.size() && keys[c->order[last]] == keys[c->order[first]]) ++last;
    const auto& t = c->texts[c->order[first]];
    c->groups.push_back({keys[c->order[first]], first, last, t.name, t.compat_tier, t.credential_status, t.description});
    first = last;
  }
  std::lock_guard lock(read_mu_);
  last_read_.insert_or_assign(node, c);
  return c;
}

void MeshGateway::keep_read_catalogs(const std::vector<std::uint64_t>& nodes) {
  std::lock_guard lock(read_mu_);
  std::erase_if(last_read_, [&nodes](const auto& entry) {
    return std::find(nodes.begin(), nodes.end(), entry.first) == nodes.end();
  });
}

rt::awaitable<std::expected<std::vector<CapabilitySummary>, GatewayError>> MeshGateway::search(std::string query) {
  return search(std::move(query), nullptr);
}

rt::awaitable<std::expected<std::vector<CapabilitySummary>, GatewayError>> MeshGateway::search(
    std::string query, std::function<void()> meanwhile) {
  std::vector<CapabilitySummary> out;
  auto summaries = [&out](std::span<const SummaryRow> rows, const std::shared_ptr<const void>&) {
    out.reserve(rows.size());
    for (const auto& r : rows) {
      std::optional<std::string> description;
      if (r.description) description.emplace(*r.description);
      out.push_back(CapabilitySummary{CapabilityId::of_node(r.providers.front(), r.capability), std::string(r.name),
                                      std::string(r.compat_tier), std::string(r.credential_status),
                                      std::vector<std::uint64_t>(r.providers.begin(), r.providers.end()),
                                      std::move(description)});
    }
  };
  auto searching = search_rows(std::move(query), std::move(meanwhile), summaries);
  auto searched = co_await std::move(searching);
  if (!searched) co_return std::unexpected(std::move(searched.error()));
  co_return out;
}

rt::awaitable<std::expected<void, GatewayError>> MeshGateway::search_rows(std::string query,
                                                                          std::function<void()> meanwhile,
                                                                          SummaryRows rows) {
  const auto candidates = mesh_->node()->find_nodes(tag_filter(kBridgeTag));
  const std::string needle = unicode_lower(query);
  auto run_meanwhile = [&meanwhile] {
    if (!meanwhile) return;
    auto work = std::move(meanwhile);
    meanwhile = nullptr;
    work();
  };
  // Up to eight fetches at once, taken in candidate order whatever order they finish in. A
  // reply is read into its catalogue as it arrives, or gives nothing when it cannot be read
  // (that provider then lists nothing).
  ReadCatalogs catalogs(candidates.size());
  auto runtime = rt::Runtime::current();
  for (std::size_t start = 0; start < candidates.size(); start += kSearchFetchesInFlight) {
    const std::size_t end = std::min(candidates.size(), start + kSearchFetchesInFlight);
    if (runtime) {
      // The fetches run as operations of this task, on its own executor: they all start at
      // once and resume where the search runs. Spawned as tasks of their own, each one first
      // waited for a worker to wake, and on a busy machine those wake-ups came one after
      // another, so the fetches went out nearly one at a time.
      auto fan = std::make_shared<Fanout>();
      fan->catalogs.resize(end - start);
      fan->left = end - start;
      fan->stops.resize(end - start);
      const auto ex = co_await boost::asio::this_coro::executor;
      for (std::size_t i = start; i < end; ++i) {
        auto self = shared_from_this();
        boost::asio::co_spawn(
            ex, fetch_owned(self, candidates[i]),
            boost::asio::bind_cancellation_slot(
                fan->stops[i - start].slot(),
                [fan, self, node = candidates[i], slot = i - start](std::exception_ptr failed, Reply reply) {
                  // Read here, on the search's own thread: handed to a worker, each reply
                  // first waited for that worker to wake, longer than its reading takes.
                  if (!failed && reply) fan->catalogs[slot] = self->read_catalog(node, std::move(*reply));
                  if (fan->left.fetch_sub(1) == 1) fan->done.notify_one();
                }));
      }
      run_meanwhile();
      auto waiting = fan->done.notified();
      try {
        co_await std::move(waiting);
      } catch (...) {
        for (auto& stop : fan->stops) stop.emit(boost::asio::cancellation_type::terminal);
        throw;
      }
      for (std::size_t i = start; i < end; ++i) catalogs[i] = std::move(fan->catalogs[i - start]);
    } else {
      run_meanwhile();
      for (std::size_t i = start; i < end; ++i) {
        auto fetching = describe_call(candidates[i], std::nullopt);
        auto reply = co_await std::move(fetching);
        if (reply) catalogs[i] = read_catalog(candidates[i], std::move(*reply));
      }
    }
  }

  run_meanwhile();
  keep_read_catalogs(candidates);
  std::shared_ptr<const MergedSearch> merged;
  {
    std::lock_guard lock(merged_mu_);
    if (last_merged_ && last_merged_->same_input(needle, catalogs)) merged = last_merged_;
  }
  if (!merged) {
    auto made = merge(needle, std::move(catalogs));
    std::lock_guard lock(merged_mu_);
    last_merged_ = made;
    merged = std::move(made);
  }
  if (rows) rows(merged->rows, merged);
  co_return std::expected<void, GatewayError>();
}

std::shared_ptr<const MeshGateway::MergedSearch> MeshGateway::merge(const std::string& needle,
                                                                    ReadCatalogs catalogs) {
  auto m = std::make_shared<MergedSearch>();
  m->needle = needle;
  m->catalogs = std::move(catalogs);
  const ReadCatalogs& read = m->catalogs;
  // Which groups of each catalogue match the query: a group matches when its tool id, or the
  // name or description of any of its records, contains the query (all lower-cased); an empty
  // query matches every group.
  std::vector<std::vector<char>> hits(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!read[i]) continue;
    hits[i].assign(read[i]->groups.size(), 1);
    if (needle.empty()) continue;
    for (std::size_t g = 0; g < read[i]->groups.size(); ++g) hits[i][g] = read[i]->matches(g, needle);
  }
  // The catalogues' groups merged in key order, earlier candidates first among equal keys.
  // Equal keys from several catalogues are one group: the first one's summary represents it,
  // with the providers of all of them, and it matches when any of them does. Its id names the
  // lowest of its providers. The catalogues' next groups wait in a heap, least key (then
  // earliest candidate) on top.
  std::size_t total = 0;
  for (const auto& c : read) total += c ? c->groups.size() : 0;
  std::vector<SummaryRow>& out = m->rows;
  out.reserve(total);
  // The rows' providers, reserved whole: the rows' spans point into it.
  std::vector<std::uint64_t>& providers = m->providers;
  providers.reserve(total);
  std::vector<std::size_t> next(read.size(), 0);
  auto head = [&](std::size_t i) -> const ReadCatalog::Group& { return read[i]->groups[next[i]]; };
  auto hit_of = [&](std::size_t i) { return hits[i][next[i]] != 0; };
  auto later = [&](std::size_t a, std::size_t b) {
    const auto order = head(a).key <=> head(b).key;
    return order != 0 ? order > 0 : a > b;
  };
  std::vector<std::size_t> heap;
  heap.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i] && !read[i]->groups.empty()) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  auto take = [&] {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::size_t i = heap.back();
    heap.pop_back();
    return i;
  };
  auto advance = [&](std::size_t i) {
    if (++next[i] >= read[i]->groups.size()) return;
    heap.push_back(i);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  while (!heap.empty()) {
    const std::size_t from = take();
    const ReadCatalog& catalog = *read[from];
    const ReadCatalog::Group& lowest = head(from);
    bool hit = hit_of(from);
    const std::size_t first = providers.size();
    providers.push_back(catalog.node);
    // A catalogue's keys are distinct, so its next group never equals this one's key.
    while (!heap.empty() && head(heap.front()).key == lowest.key) {
      const std::size_t i = take();
      hit = hit || hit_of(i);
      providers.push_back(read[i]->node);
      advance(i);
    }
    if (!hit) {
      providers.resize(first);
    } else {
      const auto begin = providers.begin() + static_cast<std::ptrdiff_t>(first);
      std::sort(begin, providers.end());
      providers.erase(std::unique(begin, providers.end()), providers.end());
      // The id names the lowest of the providers, whose catalogue is among these.
      const ReadCatalog* named = &catalog;
      for (std::size_t i = 0; i < read.size() && named->node != *begin; ++i) {
        if (read[i] && read[i]->node == *begin) named = read[i].get();
      }
      out.push_back(SummaryRow{named->provider, lowest.key.tool_id, lowest.name, lowest.compat_tier,
                               lowest.credential_status, lowest.description,
                               std::span<const std::uint64_t>(&*begin, providers.size() - first)});
    }
    advance(from);
  }
  return m;
}

rt::awaitable<std::expected<CapabilityDetail, GatewayError>> MeshGateway::describe_on(std::uint64_t node,
                                                                                      CapabilityId id) {
  auto fetching = fetch_catalog(node, id.capability());
  auto tools = co_await std::move(fetching);
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  for (auto& r : *tools) {
    if (r.tool_id != id.capability()) continue;
    // Only a failover reads the fingerprints back.
    if (options_.equivalence_failover) remember_fingerprint(node, r);
    co_return detail_from(id, std::move(r));
  }
  co_return std::unexpected(GatewayError::not_found(id.display()));
}

rt::awaitable<std::expected<CapabilityDetail, GatewayError>> MeshGateway::describe(CapabilityId id) {
  auto node = mesh_gateway::parse_node(id.provider());
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto describing = describe_on(*node, id);
  auto detail = co_await std::move(describing);
  if (detail || detail.error().kind != GatewayError::Kind::Transport) co_return detail;
  auto looking = equivalent_providers(id, *node);
  auto equivalents = co_await std::move(looking);
  if (!equivalents.empty()) co_return detail_from(id, equivalents.front().second);
  co_return std::unexpected(
      GatewayError::transport("no reachable provider for `" + id.display() + "` (" + detail.error().text + ")"));
}

rt::awaitable<std::vector<std::pair<std::uint64_t, BridgedToolInfo>>> MeshGateway::equivalent_providers(
    CapabilityId id, std::uint64_t primary) {
  std::vector<std::pair<std::uint64_t, BridgedToolInfo>> out;
  if (!options_.equivalence_failover) co_return out;
  const auto known = known_fingerprint(id.capability(), primary);
  if (!known) co_return out;
  auto nodes = mesh_->node()->find_nodes(tag_filter(id.capability()));
  std::erase(nodes, primary);
  std::sort(nodes.begin(), nodes.end());
  for (std::uint64_t node : nodes) {
    auto fetching = fetch_catalog(node, id.capability());
    auto tools = co_await std::move(fetching);
    if (!tools) continue;
    for (auto& record : *tools) {
      if (record.tool_id != id.capability()) continue;
      if (record.substitutability == "provider_equivalent" && record.credential_status == "none" &&
          grouping::descriptor_fingerprint(record) == *known) {
        out.emplace_back(node, std::move(record));
      }
      break;
    }
  }
  co_return out;
}

rt::awaitable<std::expected<CallToolResult, GatewayError>> MeshGateway::invoke_on(std::uint64_t node,
                                                                                  std::string capability,
                                                                                  mesh::rpc::SharedBytes body,
                                                                                  mesh::rpc::Headers headers,
                                                                                  mesh_gateway::RetryPredicate retry) {
  auto calling = call_retry(options_.call_timeout, node, std::move(capability), std::move(body), std::move(headers),
                            retry, true);
  auto reply = co_await std::move(calling);
  if (reply) {
    auto result = decode_result(text_of(reply->view()));
    if (!result) co_return std::unexpected(GatewayError::other("decode tool result: " + result.error().to_string()));
    co_return std::move(*result);
  }
  const RpcError& e = reply.error();
  // A request the codec refuses (arguments past the body limit) never left: no provider is
  // unreachable, and no other one would take it either.
  if (e.kind == Kind::Codec) co_return std::unexpected(GatewayError::other(mesh::rpc::message(e)));
  if (e.kind != Kind::Server) co_return std::unexpected(GatewayError::transport(mesh::rpc::message(e)));
  switch (e.status) {
    case kCodeNotAdmitted:
    case kCodeDelegationRefused:
    case kCodePaymentRefused:
    case kCodeApprovalRefused:
      co_return std::unexpected(GatewayError::denied(e.text, schematic_from_error_headers(e.status, e.headers)));
    case kCodeBadArguments:
    case kCodeInvokerFailed: co_return CallToolResult::text_error(e.text);
    case kCodeToolError: {
      auto result = decode_result(e.text);
      if (result) co_return std::move(*result);
      co_return CallToolResult::text_error(e.text);
    }
    default:
      // A status of the call itself (the provider could not answer: its result past the
      // response limit, a handler that broke, overload, a deadline) is a failed invoke; only the
      // tool's own codes make an error result.
      if (e.status < mesh::rpc::RpcStatus::kFirstApplication) {
        auto failed = GatewayError::other("provider error " + hex4(e.status) + ": " + e.text);
        failed.undelivered = reply_too_large(e) || cut_by_provider_shutdown(e);
        co_return std::unexpected(std::move(failed));
      }
      co_return CallToolResult::text_error("provider error " + hex4(e.status) + ": " + e.text);
  }
}

rt::awaitable<std::expected<CallToolResult, GatewayError>> MeshGateway::invoke(CapabilityId id,
                                                                               boost::json::value arguments,
                                                                               std::optional<PaymentProof> payment,
                                                                               bool send_once) {
  auto node = mesh_gateway::parse_node(id.provider());
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto text = write_sorted_json(arguments);
  if (!text) co_return std::unexpected(GatewayError::other("encode arguments: " + text.error()));
  const auto body = mesh::rpc::SharedBytes::copy_of(as_bytes(*text));
  mesh::rpc::Headers headers;
  if (payment) {
    headers.push_back({std::string(kHeaderPaymentQuote), Bytes(payment->quote_id.begin(), payment->quote_id.end())});
    if (const auto& binding = payment->invocation_binding) {
      headers.push_back({std::string(kHeaderPaymentQuoteSig), Bytes(binding->begin(), binding->end())});
    }
  }
  const auto retry = send_once ? mesh_gateway::retriable_send_safe : mesh_gateway::is_retriable;
  auto calling = invoke_on(*node, id.capability(), body, headers, retry);
  auto result = co_await std::move(calling);
  if (result || result.error().kind != GatewayError::Kind::Transport) co_return result;
  const std::string primary_text = result.error().text;
  auto looking = equivalent_providers(id, *node);
  auto candidates = co_await std::move(looking);
  for (const auto& [candidate, record] : candidates) {
    auto trying = invoke_on(candidate, id.capability(), body, headers, retry);
    auto other = co_await std::move(trying);
    if (other || other.error().kind != GatewayError::Kind::Transport) co_return other;
  }
  co_return std::unexpected(GatewayError::transport("all providers for `" + id.display() +
                                                    "` are unreachable (primary: " + primary_text + ")"));
}

}  // namespace vyx::mcp
