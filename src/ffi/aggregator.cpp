// The two discovery clients of the C interface: the aggregator registry client and the
// fold-query client. Each handle wraps the fold engine's client over the node's RPC caller
// (frontend/aggregator_caller.h) and lives in a slot table of its own, like the mesh handles:
// a released handle's slot drains, drops its node and cache references and its detail text,
// and is reused under a new generation, while the released token keeps being refused (99,
// NULL or -1).
//
// A remote call enters its handle only to copy the client (a node reference, the cache, the
// deadline and the time-to-live) and again to store a failure's detail; it holds neither the
// handle nor a lock while it waits, so a release racing it finishes at once and the call ends
// on its own copy, writing only its code.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "ffi/mesh_handle.h"
#include "frontend/aggregator_caller.h"
#include "mesh/fold/query_client.h"
#include "mesh/fold/registry_client.h"
#include "mesh/subnet/subnet_id.h"
#include "vyx/vyx.h"

namespace vyx::ffi::aggregator {

namespace {

namespace fold = vyx::mesh::fold;
using ffi::mesh::SlotTable;

constexpr auto kDefaultDeadline = std::chrono::seconds(3);

// What one client handle holds: the client configuration behind its reader/writer lock, and
// the last error detail behind its mutex. The two locks are never held together.
template <class Core>
struct ClientState {
  explicit ClientState(Core c) : client(std::move(c)) {}

  Core copy() const {
    std::shared_lock lock(config_mu);
    return client;
  }

  mutable std::shared_mutex config_mu;
  Core client;
  std::mutex detail_mu;
  std::optional<std::string> detail;
};

template <class Core>
struct ClientRecord {
  std::unique_ptr<ClientState<Core>> state;
};

using RegistryTable = SlotTable<ClientRecord<fold::RegistryClient>, 0x6>;
using FoldTable = SlotTable<ClientRecord<fold::FoldQueryClient>, 0xA>;

RegistryTable& table(const fold::RegistryClient*) noexcept {
  static RegistryTable* const t = new RegistryTable;  // never destroyed: tokens outlive static teardown
  return *t;
}
FoldTable& table(const fold::FoldQueryClient*) noexcept {
  static FoldTable* const t = new FoldTable;
  return *t;
}

template <class Core>
auto& table_of() noexcept {
  return table(static_cast<const Core*>(nullptr));
}

// A short call inside a client handle: true while the handle is open; its state stays put
// until the call leaves.
template <class Core>
class ClientCall {
 public:
  explicit ClientCall(const void* token) noexcept : slot_(table_of<Core>().enter(token)) {}
  ~ClientCall() {
    if (slot_ != nullptr) slot_->gate.leave();
  }
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  explicit operator bool() const noexcept { return slot_ != nullptr; }
  ClientState<Core>& state() const noexcept { return *slot_->payload.state; }

 private:
  typename std::remove_reference_t<decltype(table_of<Core>())>::Slot* slot_;
};

template <class Core, class Handle>
Handle* new_client(VyxMeshHandle* mesh, auto make) noexcept {
  if (mesh == nullptr) return nullptr;
  ffi::mesh::NodeRef node;
  {
    ffi::mesh::MeshCall call(mesh);
    if (!call) return nullptr;
    node = call.node_ref();
  }
  Core core = make(frontend::node_rpc_caller(std::move(node)));
  core.with_deadline(kDefaultDeadline);
  ClientRecord<Core> record{std::make_unique<ClientState<Core>>(std::move(core))};
  return static_cast<Handle*>(table_of<Core>().insert(std::move(record)));
}

template <class Core>
void free_client(const void* token) noexcept {
  if (token == nullptr) return;
  table_of<Core>().release(token);
}

template <class Core>
void set_deadline(const void* token, std::uint64_t millis) noexcept {
  if (token == nullptr) return;
  ClientCall<Core> call(token);
  if (!call) return;
  const auto deadline = millis == 0 ? std::chrono::nanoseconds(kDefaultDeadline) : frontend::saturating_millis(millis);
  std::unique_lock lock(call.state().config_mu);
  call.state().client.with_deadline(deadline);
}

template <class Core>
char* last_error_detail(const void* token) noexcept {
  if (token == nullptr) return nullptr;
  ClientCall<Core> call(token);
  if (!call) return nullptr;
  std::lock_guard lock(call.state().detail_mu);
  if (!call.state().detail) return nullptr;
  char* copy = copy_c_string(*call.state().detail);
  if (copy == nullptr) std::abort();  // out of memory: stored details hold no NUL byte
  return copy;
}

// The client of an open handle, copied under the shared lock; nothing for a closing one.
template <class Core>
std::optional<Core> copy_client(const void* token) {
  if (token == nullptr) return std::nullopt;
  ClientCall<Core> call(token);
  if (!call) return std::nullopt;
  return call.state().copy();
}

// Stores a failure's detail unless the handle has closed since the call copied its client.
template <class Core>
void store_detail(const void* token, std::string text) {
  ClientCall<Core> call(token);
  if (!call) return;
  if (text.find('\0') != std::string::npos) text = "invalid utf-8 in error detail";
  std::optional<std::string> previous;
  {
    std::lock_guard lock(call.state().detail_mu);
    previous = std::exchange(call.state().detail, std::move(text));
  }
}

void write_code(std::int32_t* out_code, std::int32_t code) noexcept {
  if (out_code != nullptr) *out_code = code;
}

struct Failure {
  std::int32_t code;
  std::string detail;
};

Failure classify(fold::RegistryClientError error) {
  using K = fold::RegistryRpcError::Kind;
  if (auto* rpc = std::get_if<fold::RpcError>(&error.error)) return {VYX_CLIENT_CALL_FAILED, std::move(rpc->detail)};
  if (auto* codec = std::get_if<fold::RegistryClientError::Codec>(&error.error)) {
    return {VYX_CLIENT_CODEC, std::move(codec->text)};
  }
  auto& reply = std::get<fold::RegistryRpcError>(error.error);
  switch (reply.kind) {
    case K::DecodeFailed: return {VYX_CLIENT_CODEC, "server decode: " + reply.text};
    case K::UnknownTemplate: return {VYX_CLIENT_UNKNOWN_TEMPLATE, "unknown template: " + reply.text};
    case K::DuplicateGroupName: return {VYX_CLIENT_DUPLICATE_GROUP, "duplicate group name: " + reply.text};
    case K::SpawnRejected: return {VYX_CLIENT_SPAWN_REJECTED, "spawn rejected: " + reply.text};
    case K::SpawnNotSupported:
      return {VYX_CLIENT_SPAWN_NOT_SUPPORTED, "daemon is read-only (no spawn handler installed)"};
    case K::UnknownGroup: return {VYX_CLIENT_UNKNOWN_GROUP, "unknown group: " + reply.text};
    case K::ScaleRejected: return {VYX_CLIENT_SCALE_REJECTED, "scale rejected: " + reply.text};
    case K::ScaleNotSupported:
      return {VYX_CLIENT_SCALE_NOT_SUPPORTED, "daemon doesn't accept dynamic scale (no scaler installed)"};
    case K::Unauthorized:
      return {VYX_CLIENT_UNAUTHORIZED, "caller is not an operator of the target daemon's aggregator registry"};
  }
  return {VYX_CLIENT_CODEC, reply.debug_string()};
}

Failure classify(fold::FoldQueryClientError error) {
  if (auto* rpc = std::get_if<fold::RpcError>(&error.error)) return {VYX_CLIENT_CALL_FAILED, std::move(rpc->detail)};
  if (auto* codec = std::get_if<fold::FoldQueryClientError::Codec>(&error.error)) {
    return {VYX_CLIENT_CODEC, std::move(codec->text)};
  }
  auto& reply = std::get<fold::FoldQueryRpcError>(error.error);
  if (auto* unknown = std::get_if<fold::FoldQueryRpcError::UnknownKind>(&reply.error)) {
    return {VYX_CLIENT_UNKNOWN_FOLD_KIND, fmt::format("unknown fold kind: 0x{:04x}", unknown->kind)};
  }
  return {VYX_CLIENT_CODEC, "server decode: " + std::get<fold::FoldQueryRpcError::DecodeFailed>(reply.error).text};
}

// Runs one remote operation of a copied client to completion as a task of the interface
// runtime that the calling thread drives itself: a cache hit then costs no hop through the
// runtime's workers, and a remote call none for its start and its end. The rendered result
// with code 0, or nothing with the failure's code written and its detail stored. An exception (memory exhaustion, a runtime torn down under the wait) ends the
// process: nothing unwinds into C.
template <class Core, class Op, class Render>
auto run_call(const void* token, std::int32_t* out_code, Op op, Render render) noexcept
    -> std::optional<decltype(render(*ffi::mesh::block_on(op(std::declval<const Core&>()))))> {
  std::optional<Core> client = copy_client<Core>(token);
  if (!client) {
    write_code(out_code, VYX_CLIENT_BAD_CALL);
    return std::nullopt;
  }
  auto result = ffi::mesh::block_on_here(op(*client));
  client.reset();
  if (!result) {
    Failure failure = classify(std::move(result.error()));
    store_detail<Core>(token, std::move(failure.detail));
    write_code(out_code, failure.code);
    return std::nullopt;
  }
  auto rendered = render(*result);
  write_code(out_code, VYX_OK);
  return rendered;
}

// A JSON text handed to the caller.
char* hand_out(const std::string& json) noexcept {
  char* text = copy_c_string(json);
  if (text == nullptr) std::abort();  // out of memory: the JSON escapes every NUL byte
  return text;
}

// ---- JSON ----

void append_group(std::string& out, const fold::RegistryGroupSummary& g) {
  out += "{\"name\":";
  core::json::append_json_string(out, g.name);
  out += ",\"group_seed_fingerprint_hex\":\"";
  out += g.group_seed_fingerprint.to_hex();
  out += "\",\"replicas\":[";
  for (std::size_t i = 0; i < g.replicas.size(); ++i) {
    const auto& r = g.replicas[i];
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"generation\":{},\"healthy\":{},\"diagnostic\":", r.generation,
                   r.healthy ? "true" : "false");
    if (r.diagnostic) {
      core::json::append_json_string(out, *r.diagnostic);
    } else {
      out += "null";
    }
    out += ",\"placement_node_id\":";
    out += r.placement_node_id ? std::to_string(*r.placement_node_id) : "null";
    out += '}';
  }
  out += "]}";
}

std::string group_json(const fold::RegistryGroupSummary& g) {
  std::string out;
  append_group(out, g);
  return out;
}

std::string groups_json(const std::vector<fold::RegistryGroupSummary>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i != 0) out += ',';
    append_group(out, groups[i]);
  }
  out += ']';
  return out;
}

std::string summaries_to_json(const std::vector<fold::SummaryAnnouncement>& summaries) {
  std::string out = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const auto& s = summaries[i];
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"fold_kind\":{},\"source_subnet\":", s.fold_kind);
    core::json::append_json_string(out, vyx::mesh::subnet::SubnetId(s.source_subnet).to_string());
    fmt::format_to(std::back_inserter(out), ",\"generation\":{},\"buckets\":[", s.generation);
    for (std::size_t j = 0; j < s.buckets.size(); ++j) {
      if (j != 0) out += ',';
      out += "{\"name\":";
      core::json::append_json_string(out, s.buckets[j].name);
      fmt::format_to(std::back_inserter(out), ",\"count\":{}}}", s.buckets[j].count);
    }
    out += "]}";
  }
  out += ']';
  return out;
}

// A NUL-terminated UTF-8 argument copied, or nothing.
std::optional<std::string> text_arg(const char* p) {
  if (p == nullptr) return std::nullopt;
  auto s = ffi::mesh::utf8(p);
  if (!s) return std::nullopt;
  return std::string(*s);
}

using Registry = fold::RegistryClient;
using FoldQuery = fold::FoldQueryClient;

}  // namespace

extern "C" {

// ---- the registry client ----

VYX_API VyxRegistryClientHandle* vyx_registry_client_new(VyxMeshHandle* mesh) {
  return new_client<Registry, VyxRegistryClientHandle>(
      mesh, [](std::shared_ptr<fold::RpcCaller> caller) { return Registry(std::move(caller)); });
}

VYX_API void vyx_registry_client_free(VyxRegistryClientHandle* client) { free_client<Registry>(client); }

VYX_API void vyx_registry_client_set_deadline(VyxRegistryClientHandle* client, uint64_t millis) {
  set_deadline<Registry>(client, millis);
}

VYX_API char* vyx_registry_last_error_detail(VyxRegistryClientHandle* client) {
  return last_error_detail<Registry>(client);
}

VYX_API char* vyx_registry_client_list(VyxRegistryClientHandle* client, uint64_t target_node_id, int32_t* out_code) {
  if (out_code == nullptr) return nullptr;
  return run_call<Registry>(
             client, out_code, [&](const Registry& c) { return c.list(target_node_id); },
             [](const std::vector<fold::RegistryGroupSummary>& groups) { return hand_out(groups_json(groups)); })
      .value_or(nullptr);
}

VYX_API char* vyx_registry_client_spawn(VyxRegistryClientHandle* client, uint64_t target_node_id,
                                        const char* template_name, const char* group_name, uint8_t replica_count,
                                        int32_t* out_code) {
  auto template_text = text_arg(template_name);
  auto group_text = text_arg(group_name);
  if (!template_text || !group_text) {
    write_code(out_code, VYX_CLIENT_BAD_CALL);
    return nullptr;
  }
  return run_call<Registry>(
             client, out_code,
             [&](const Registry& c) {
               return c.spawn(target_node_id, std::move(*template_text), std::move(*group_text), replica_count);
             },
             [](const fold::RegistryGroupSummary& g) { return hand_out(group_json(g)); })
      .value_or(nullptr);
}

VYX_API int32_t vyx_registry_client_unregister(VyxRegistryClientHandle* client, uint64_t target_node_id,
                                               const char* group_name, int32_t* out_code) {
  auto group_text = text_arg(group_name);
  if (!group_text) {
    write_code(out_code, VYX_CLIENT_BAD_CALL);
    return -1;
  }
  return run_call<Registry>(
             client, out_code,
             [&](const Registry& c) { return c.unregister(target_node_id, std::move(*group_text)); },
             [](bool existed) { return int32_t{existed ? 1 : 0}; })
      .value_or(-1);
}

// ---- the fold-query client ----

VYX_API VyxFoldQueryClientHandle* vyx_fold_query_client_new(VyxMeshHandle* mesh) {
  return new_client<FoldQuery, VyxFoldQueryClientHandle>(mesh, [](std::shared_ptr<fold::RpcCaller> caller) {
    FoldQuery c(std::move(caller));
    c.with_ttl(std::chrono::seconds(5));
    return c;
  });
}

VYX_API void vyx_fold_query_client_free(VyxFoldQueryClientHandle* client) { free_client<FoldQuery>(client); }

VYX_API void vyx_fold_query_client_set_deadline(VyxFoldQueryClientHandle* client, uint64_t millis) {
  set_deadline<FoldQuery>(client, millis);
}

VYX_API void vyx_fold_query_client_set_ttl(VyxFoldQueryClientHandle* client, uint64_t millis) {
  if (client == nullptr) return;
  ClientCall<FoldQuery> call(client);
  if (!call) return;
  std::unique_lock lock(call.state().config_mu);
  call.state().client.with_ttl(vyx::frontend::saturating_millis(millis));
}

VYX_API char* vyx_fold_query_last_error_detail(VyxFoldQueryClientHandle* client) {
  return last_error_detail<FoldQuery>(client);
}

VYX_API char* vyx_fold_query_client_query_latest(VyxFoldQueryClientHandle* client, uint64_t target_node_id,
                                                 uint16_t kind, int32_t* out_code) {
  if (out_code == nullptr) return nullptr;
  return run_call<FoldQuery>(
             client, out_code, [&](const FoldQuery& c) { return c.query_latest(target_node_id, kind); },
             [](const std::vector<fold::SummaryAnnouncement>& s) { return hand_out(summaries_to_json(s)); })
      .value_or(nullptr);
}

VYX_API char* vyx_fold_query_client_query_summarize_now(VyxFoldQueryClientHandle* client, uint64_t target_node_id,
                                                        uint16_t kind, int32_t* out_code) {
  if (out_code == nullptr) return nullptr;
  return run_call<FoldQuery>(
             client, out_code, [&](const FoldQuery& c) { return c.query_summarize_now(target_node_id, kind); },
             [](const std::vector<fold::SummaryAnnouncement>& s) { return hand_out(summaries_to_json(s)); })
      .value_or(nullptr);
}

VYX_API void vyx_fold_query_client_invalidate_cache(VyxFoldQueryClientHandle* client) {
  if (client == nullptr) return;
  ClientCall<FoldQuery> call(client);
  if (!call) return;
  std::shared_lock lock(call.state().config_mu);
  call.state().client.invalidate_cache();
}

VYX_API void vyx_fold_query_client_invalidate_target(VyxFoldQueryClientHandle* client, uint64_t target_node_id) {
  if (client == nullptr) return;
  ClientCall<FoldQuery> call(client);
  if (!call) return;
  std::shared_lock lock(call.state().config_mu);
  call.state().client.invalidate_target(target_node_id);
}

}  // extern "C"

}  // namespace vyx::ffi::aggregator
