#include "mesh/fold/registry_client.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "core/json_text.h"
#include "mesh/fold/internal/try.h"

namespace vyx::mesh::fold {

namespace {

using core::Reader;
using core::Writer;
using core::json::debug_quote;

template <class T>
using R = Reader::Result<T>;

R<RegistryReplicaSummary> read_replica(Reader& r) {
  RegistryReplicaSummary s;
  VYX_FOLD_TRY(gen, r.read_u64());
  VYX_FOLD_TRY(healthy, r.read_bool());
  VYX_FOLD_TRY(diag, core::read_option<std::string>(r, [](Reader& rr) { return rr.read_string_owned(); }));
  VYX_FOLD_TRY(node, core::read_option<std::uint64_t>(r, [](Reader& rr) { return rr.read_u64(); }));
  s.generation = *gen;
  s.healthy = *healthy;
  s.diagnostic = std::move(*diag);
  s.placement_node_id = *node;
  return s;
}

R<RegistryGroupSummary> read_group(Reader& r) {
  RegistryGroupSummary g;
  VYX_FOLD_TRY(name, r.read_string_owned());
  VYX_FOLD_TRY(seed, r.read_fixed<8>());
  VYX_FOLD_TRY(subnet, r.read_u32());
  VYX_FOLD_TRY(kinds, core::read_sequence<std::uint16_t>(r, [](Reader& rr) { return rr.read_u16(); }));
  VYX_FOLD_TRY(replicas, core::read_sequence<RegistryReplicaSummary>(r, read_replica, 4));
  g.name = std::move(*name);
  g.group_seed_fingerprint.bytes = *seed;
  g.source_subnet = *subnet;
  g.fold_kinds = std::move(*kinds);
  g.replicas = std::move(*replicas);
  return g;
}

void write_group(Writer& w, const RegistryGroupSummary& g) {
  w.write_string(g.name);
  w.write_fixed(g.group_seed_fingerprint.bytes);
  w.write_u32(g.source_subnet);
  w.write_count(g.fold_kinds.size());
  for (auto k : g.fold_kinds) w.write_u16(k);
  w.write_count(g.replicas.size());
  for (const auto& rep : g.replicas) {
    w.write_u64(rep.generation);
    w.write_bool(rep.healthy);
    w.write_option_tag(rep.diagnostic.has_value());
    if (rep.diagnostic) w.write_string(*rep.diagnostic);
    w.write_option_tag(rep.placement_node_id.has_value());
    if (rep.placement_node_id) w.write_u64(*rep.placement_node_id);
  }
}

constexpr bool carries_text(RegistryRpcError::Kind k) {
  using K = RegistryRpcError::Kind;
  return k != K::SpawnNotSupported && k != K::ScaleNotSupported && k != K::Unauthorized;
}

std::string debug(const RegistryGroupSummary& g) {
  std::string replicas;
  for (const auto& r : g.replicas) {
    if (!replicas.empty()) replicas += ", ";
    replicas += fmt::format(
        "RegistryReplicaSummary {{ generation: {}, healthy: {}, diagnostic: {}, placement_node_id: {} }}",
        r.generation, r.healthy, r.diagnostic ? "Some(" + debug_quote(*r.diagnostic) + ")" : "None",
        r.placement_node_id ? fmt::format("Some({})", *r.placement_node_id) : "None");
  }
  std::string kinds;
  for (auto k : g.fold_kinds) kinds += (kinds.empty() ? "" : ", ") + std::to_string(k);
  return fmt::format(
      "RegistryGroupSummary {{ name: {}, group_seed_fingerprint: {}, source_subnet: SubnetId({}), "
      "fold_kinds: [{}], replicas: [{}] }}",
      debug_quote(g.name), g.group_seed_fingerprint.debug_string(), g.source_subnet, kinds, replicas);
}

}  // namespace

std::string SeedFingerprint::to_hex() const { return core::to_hex(bytes); }

std::string SeedFingerprint::debug_string() const {
  return fmt::format("SeedFingerprint([{}])", fmt::join(bytes, ", "));
}

Bytes RegistryRequest::encode() const {
  Bytes out;
  Writer w(out);
  w.write_variant(static_cast<std::uint32_t>(op.index()));
  if (const auto* s = std::get_if<Spawn>(&op)) {
    w.write_string(s->template_name);
    w.write_string(s->group_name);
    w.write_u8(s->replica_count);
  } else if (const auto* u = std::get_if<Unregister>(&op)) {
    w.write_string(u->group_name);
  } else if (const auto* c = std::get_if<Scale>(&op)) {
    w.write_string(c->first);
    w.write_string(c->second);
    w.write_u8(c->count);
  }
  return out;
}

std::string RegistryRpcError::debug_string() const {
  static constexpr std::string_view kNames[] = {
      "DecodeFailed", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
      "UnknownGroup", "ScaleRejected",   "ScaleNotSupported",  "Unauthorized"};
  const std::string_view name = kNames[static_cast<std::size_t>(kind)];
  return carries_text(kind) ? fmt::format("{}({})", name, debug_quote(text)) : std::string(name);
}

std::string RegistryResponse::debug_string() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Groups>) {
          std::string list;
          for (const auto& g : r.groups) list += (list.empty() ? "" : ", ") + debug(g);
          return "Groups([" + list + "])";
        } else if constexpr (std::is_same_v<T, Spawned>) {
          return "Spawned(" + debug(r.group) + ")";
        } else if constexpr (std::is_same_v<T, Unregistered>) {
          return fmt::format("Unregistered {{ existed: {} }}", r.existed);
        } else if constexpr (std::is_same_v<T, Scaled>) {
          return "Scaled(" + debug(r.group) + ")";
        } else {
          return "Error(" + r.debug_string() + ")";
        }
      },
      reply);
}

Reader::Result<RegistryResponse> RegistryResponse::decode(ByteView body) {
  Reader r(body);
  VYX_FOLD_TRY(variant, r.read_variant(5));
  switch (*variant) {
    case 0: {
      VYX_FOLD_TRY(groups, core::read_sequence<RegistryGroupSummary>(r, read_group, 11));
      return RegistryResponse{Groups{std::move(*groups)}};
    }
    case 1: {
      VYX_FOLD_TRY(g, read_group(r));
      return RegistryResponse{Spawned{std::move(*g)}};
    }
    case 2: {
      VYX_FOLD_TRY(existed, r.read_bool());
      return RegistryResponse{Unregistered{*existed}};
    }
    case 3: {
      VYX_FOLD_TRY(g, read_group(r));
      return RegistryResponse{Scaled{std::move(*g)}};
    }
    default: {
      VYX_FOLD_TRY(kind, r.read_variant(9));
      RegistryRpcError e{static_cast<RegistryRpcError::Kind>(*kind), {}};
      if (carries_text(e.kind)) {
        VYX_FOLD_TRY(text, r.read_string_owned());
        e.text = std::move(*text);
      }
      return RegistryResponse{std::move(e)};
    }
  }
}

Bytes RegistryResponse::encode() const {
  Bytes out;
  Writer w(out);
  w.write_variant(static_cast<std::uint32_t>(reply.index()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Groups>) {
          w.write_count(r.groups.size());
          for (const auto& g : r.groups) write_group(w, g);
        } else if constexpr (std::is_same_v<T, Spawned> || std::is_same_v<T, Scaled>) {
          write_group(w, r.group);
        } else if constexpr (std::is_same_v<T, Unregistered>) {
          w.write_bool(r.existed);
        } else {
          w.write_variant(static_cast<std::uint32_t>(r.kind));
          if (carries_text(r.kind)) w.write_string(r.text);
        }
      },
      reply);
  return out;
}

rt::awaitable<RegistryClient::Result<RegistryResponse>> RegistryClient::send(
    std::uint64_t target, std::string service, RegistryRequest request) const {
  const CallOptions options = CallOptions::with_timeout(deadline_);
  auto reply = co_await node_->call(target, std::move(service), request.encode(), options);
  if (!reply) co_return std::unexpected(RegistryClientError{reply.error()});
  auto response = RegistryResponse::decode(reply->body);
  if (!response) {
    co_return std::unexpected(RegistryClientError{RegistryClientError::Codec{core::message(response.error())}});
  }
  co_return std::move(*response);
}

namespace {

// The expected variant's payload, the server's refusal, or a codec error naming the reply.
template <class V, class T, class F>
RegistryClient::Result<T> sort_reply(RegistryClient::Result<RegistryResponse> r, std::string_view op,
                                     F&& take) {
  if (!r) return std::unexpected(r.error());
  if (auto* v = std::get_if<V>(&r->reply)) return take(*v);
  if (auto* e = std::get_if<RegistryRpcError>(&r->reply)) return std::unexpected(RegistryClientError{*e});
  return std::unexpected(RegistryClientError{RegistryClientError::Codec{
      fmt::format("unexpected response for {}: {}", op, r->debug_string())}});
}

}  // namespace

rt::awaitable<RegistryClient::Result<std::vector<RegistryGroupSummary>>> RegistryClient::list(
    std::uint64_t target) const {
  // Requests are built as named values first: g++ 12 mis-destroys braced temporaries passed
  // straight into a coroutine call.
  RegistryRequest request{RegistryRequest::List{}};
  auto r = co_await send(target, std::string(kRegistryService), std::move(request));
  co_return sort_reply<RegistryResponse::Groups, std::vector<RegistryGroupSummary>>(
      std::move(r), "List", [](auto& v) { return std::move(v.groups); });
}

rt::awaitable<RegistryClient::Result<RegistryGroupSummary>> RegistryClient::spawn_with_service(
    std::uint64_t target, std::string service, std::string template_name, std::string group_name,
    std::uint8_t replicas) const {
  RegistryRequest request{RegistryRequest::Spawn{std::move(template_name), std::move(group_name), replicas}};
  auto r = co_await send(target, std::move(service), std::move(request));
  co_return sort_reply<RegistryResponse::Spawned, RegistryGroupSummary>(
      std::move(r), "Spawn", [](auto& v) { return std::move(v.group); });
}

rt::awaitable<RegistryClient::Result<bool>> RegistryClient::unregister_with_service(
    std::uint64_t target, std::string service, std::string group_name) const {
  RegistryRequest request{RegistryRequest::Unregister{std::move(group_name)}};
  auto r = co_await send(target, std::move(service), std::move(request));
  co_return sort_reply<RegistryResponse::Unregistered, bool>(std::move(r), "Unregister",
                                                             [](auto& v) { return v.existed; });
}

rt::awaitable<RegistryClient::Result<RegistryGroupSummary>> RegistryClient::spawn(
    std::uint64_t target, std::string template_name, std::string group_name, std::uint8_t replicas) const {
  return spawn_with_service(target, std::string(kRegistryService), std::move(template_name), std::move(group_name),
                            replicas);
}

rt::awaitable<RegistryClient::Result<bool>> RegistryClient::unregister(std::uint64_t target,
                                                                       std::string group_name) const {
  return unregister_with_service(target, std::string(kRegistryService), std::move(group_name));
}

}  // namespace vyx::mesh::fold
