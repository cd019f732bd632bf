// C functions of channels: the name hash, configuration registration, subscription at a
// publisher (with or without a permission token) and publishing with its delivery report.
#include <fmt/format.h>

#include "core/json_text.h"
#include "ffi/mesh_handle.h"
#include "ffi/mesh_json.h"
#include "ffi/mesh_records.h"
#include "frontend/identity.h"
#include "mesh/capability/channel_view.h"
#include "mesh/channel/channel_config.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/token.h"
#include "mesh/identity/token_chain.h"
#include "mesh/node/membership_requests.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/publish_types.h"
#include "transport/shared_bytes.h"

namespace vyx::ffi::mesh {

namespace {

namespace channel = vyx::mesh::channel;
namespace channels = vyx::mesh::node::channels;

// ---- registration ----

// A ChannelConfigInput document as the configuration it registers, or its code.
std::expected<channel::ChannelConfig, std::int32_t> channel_config(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(VYX_ERR_INVALID);
  // The position in this list is the index used on `v` below, so `v[0]` is the name and `v[7]` and
  // `v[8]` are the two capability filters. A new key has to go in at the same place in both, and
  // the count handed to `record_fields` has to grow with it.
  static constexpr std::string_view kKeys[] = {"name",     "visibility",   "reliable",     "require_token", "token_roots",
                                               "priority", "max_rate_pps", "publish_caps", "subscribe_caps"};
  auto f = record_fields(doc->root(), kKeys, 9);
  if (!f) return std::unexpected(VYX_ERR_INVALID);
  const auto& v = *f;
  // Reading: types and ranges of every field.
  auto name = required(v[0]);
  // The name is the one field that must be present; the others may be absent or null and then
  // leave a default.
  if (!name || !name->is_string()) return std::unexpected(VYX_ERR_INVALID);
  auto visibility = opt_text(v[1]);
  auto reliable = opt_bool(v[2]);
  auto require_token = opt_bool(v[3]);
  // Starts as a valid empty list, so that absent or null roots pass the joint check below and
  // `text_list` runs only on a value that is there.
  Read<std::vector<std::string>> roots = std::vector<std::string>{};
  if (v[4] && !v[4]->is_null()) roots = text_list(v[4]);
  // The bounds given here and for the rate are the limits of the types that both values are
  // narrowed to further down.
  auto priority = opt_uint(v[5], UINT8_MAX);
  auto rate = opt_uint(v[6], UINT32_MAX);
  std::optional<FilterJson> caps[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is 0 for `publish_caps` (`v[7]`) and 1 for `subscribe_caps` (`v[8]`); the loop that
    // converts the filters uses the same numbering.
    const Field& c = v[7 + i];
    if (!c || c->is_null()) continue;
    auto read = read_filter(*c);
    if (!read) return std::unexpected(VYX_ERR_INVALID);
    caps[i] = std::move(*read);
  }
  // Each result has two levels: the outer one is empty for a value that could not be read, the
  // inner one for a field that was not given. Checking all outer levels before any meaning makes a
  // malformed field win: a document with a bad channel name and a text as priority gets
  // VYX_ERR_INVALID, not VYX_ERR_CHANNEL.
  if (!visibility || !reliable || !require_token || !roots || !priority || !rate) return std::unexpected(VYX_ERR_INVALID);

  // Meaning, in the order of the fields.
  auto valid = channel::ChannelName::create(name->as_string());
  if (!valid) return std::unexpected(VYX_ERR_CHANNEL);
  channel::ChannelConfig config{channel::ChannelId(std::move(*valid))};
  // Without a visibility the value that `ChannelConfig` starts with stays in place.
  if (*visibility) {
    auto vis = channel::visibility_from_text(**visibility);
    if (!vis) return std::unexpected(VYX_ERR_CHANNEL);
    config.visibility = *vis;
  }
  config.reliable = reliable->value_or(false);
  config.require_token = require_token->value_or(false);
  // The document is asked again because `roots` is empty both for a missing field and for `[]`,
  // and the two differ: `{"require_token":false,"token_roots":[]}` ends with `require_token` true
  // and no roots, while the same document without `token_roots` keeps false.
  if (v[4] && !v[4]->is_null()) {
    // One id that does not parse refuses the whole configuration; nothing has been registered by
    // then.
    for (const auto& hex : *roots) {
      auto id = vyx::mesh::identity::EntityId::from_hex(hex);
      if (!id) return std::unexpected(VYX_ERR_CHANNEL);
      config.token_roots.push_back(*id);
    }
    config.require_token = true;  // a list of roots, also an empty one, demands tokens
  }
  config.priority = static_cast<std::uint8_t>(priority->value_or(0));
  // Tests whether a rate was given, not its value: a rate of 0 is stored as 0, and only an absent
  // one leaves the field as it was.
  if (*rate) config.max_rate_pps = static_cast<std::uint32_t>(**rate);
  for (int i = 0; i < 2; ++i) {
    if (!caps[i]) continue;
    // A filter that reads well but does not convert answers VYX_ERR_INVALID, unlike the name,
    // visibility and roots, whose meaning errors answer VYX_ERR_CHANNEL.
    auto filter = to_filter(std::move(*caps[i]));
    if (!filter) return std::unexpected(VYX_ERR_INVALID);
    (i == 0 ? config.publish_caps : config.subscribe_caps) = capability::channel_filter(std::move(*filter));
  }
  return config;
}

// The visibility of vyx_register_channel's codes, which are not the stored values.
std::optional<channel::Visibility> visibility_of_code(std::uint32_t code) {
  // The codes are spelled out one by one, so they stay fixed for C callers whatever values the
  // enum gives its members. A code above 3 yields nothing, which the caller turns into its failure
  // code.
  switch (code) {
    case 0: return channel::Visibility::Global;
    case 1: return channel::Visibility::ParentVisible;
    case 2: return channel::Visibility::Exported;
    case 3: return channel::Visibility::SubnetLocal;
    default: return std::nullopt;
  }
}

// ---- membership ----

// The answer to a membership request: refused as unauthorized is its own code, every other
// failure (no session, no answer in time, any other reason) is a channel failure.
std::int32_t membership_code(const std::expected<channels::MembershipOutcome, vyx::mesh::node::NodeError>& r) {
  // Two failures are told apart here: an empty `r` means no answer came, while a refusal is an
  // answer with `accepted` false. Only the first sets the last error in this function.
  if (!r) {
    // The request was not answered: no session to the publisher, no answer in time, this node
    // shut down. vyx_last_error says which.
    set_last_error(vyx::mesh::node::message(r.error()));
    return VYX_ERR_CHANNEL;
  }
  if (r->accepted) return VYX_OK;
  return r->reason == channel::AckReason::Unauthorized ? VYX_ERR_CHANNEL_UNAUTHORIZED : VYX_ERR_CHANNEL;
}

// Common body of subscribe, unsubscribe and subscribe with a token. `with_token` is separate from
// the pointer so that a NULL token is an error where a token is expected and is ignored where none
// is.
std::int32_t membership(VyxMeshHandle* handle, std::uint64_t publisher, const char* channel_text, bool subscribe,
                        const uint8_t* token, size_t token_len, bool with_token) {
  if (handle == nullptr || channel_text == nullptr || (with_token && token == nullptr)) return VYX_ERR_NULL;
  // `call` lives outside the lambda and so until the answer has arrived: a release of the handle
  // on another thread waits for this request, up to its drain limit.
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto text = utf8(channel_text);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto name = channel::ChannelName::create(*text);
    if (!name) return VYX_ERR_CHANNEL;
    std::optional<Bytes> chain;
    if (with_token) {
      // Both length checks come before the bytes are looked at. A length past `kMaxLength` is an
      // invalid argument; any other length than `kSize` is a bad token, also 0.
      if (token_len > kMaxLength) return VYX_ERR_INVALID;
      if (token_len != vyx::mesh::identity::token_layout::kSize) return VYX_ERR_BAD_TOKEN;
      auto t = vyx::mesh::identity::PermissionToken::from_bytes(ByteView(token, token_len));
      if (!t) return VYX_ERR_BAD_TOKEN;
      // The request carries a serialized chain, so a lone token is wrapped as a chain of one.
      chain = vyx::mesh::identity::TokenChain::single(*t).to_bytes();
    }
    return membership_code(block_on(
        call.node().send_membership_request_typed(publisher, std::move(*name), subscribe, std::move(chain), std::nullopt)));
  });
}

// ---- publishing ----

std::expected<channels::PublishConfig, std::int32_t> publish_config(const char* json) {
  channels::PublishConfig config;
  // NULL stands for a default configuration and is not an error, unlike an empty string, which
  // goes on to be parsed.
  if (json == nullptr) return config;
  auto text = utf8(json);
  if (!text) return std::unexpected(VYX_ERR_NOT_UTF8);
  auto doc = parse_document(*text);
  if (!doc) return std::unexpected(VYX_ERR_INVALID);
  static constexpr std::string_view kKeys[] = {"reliability", "on_failure", "max_inflight"};
  auto f = record_fields(doc->root(), kKeys, 3);
  if (!f) return std::unexpected(VYX_ERR_INVALID);
  auto reliability = opt_text((*f)[0]);
  auto on_failure = opt_text((*f)[1]);
  auto inflight = opt_uint((*f)[2], UINT32_MAX);
  if (!reliability || !on_failure || !inflight) return std::unexpected(VYX_ERR_INVALID);
  // `fire_and_forget` is accepted and changes nothing, because it names what the configuration
  // already starts with. An unknown word answers VYX_ERR_CHANNEL, whereas a value that cannot be
  // read as text was refused above with VYX_ERR_INVALID.
  if (*reliability) {
    if (**reliability == "reliable") {
      config.reliable = true;
    } else if (**reliability != "fire_and_forget") {
      return std::unexpected(VYX_ERR_CHANNEL);
    }
  }
  // Same pattern as for the reliability: `best_effort` is the starting value, so it only has to be
  // recognized.
  if (*on_failure) {
    if (**on_failure == "fail_fast") {
      config.on_failure = channels::OnFailure::kFailFast;
    } else if (**on_failure == "collect") {
      config.on_failure = channels::OnFailure::kCollect;
    } else if (**on_failure != "best_effort") {
      return std::unexpected(VYX_ERR_CHANNEL);
    }
  }
  // A given 0 is passed on as 0; only an absent or null field keeps the default.
  if (*inflight) config.max_inflight = static_cast<std::size_t>(**inflight);
  return config;
}

// {"attempted","delivered","errors":[{"node_id","message"}]}, counts narrowed to 32 bits.
std::string report_json(const channels::PublishReport& r) {
  // Doubled braces are fmt's escape for one brace. With three attempted, two delivered and node 7
  // failing, the text becomes
  // `{"attempted":3,"delivered":2,"errors":[{"node_id":7,"message":"..."}]}`.
  std::string out = fmt::format("{{\"attempted\":{},\"delivered\":{},\"errors\":[", static_cast<std::uint32_t>(r.attempted),
                                static_cast<std::uint32_t>(r.delivered));
  for (std::size_t i = 0; i < r.errors.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"node_id\":{},\"message\":", r.errors[i].first);
    // The message is free text, so it goes through the JSON string writer instead of being
    // formatted in, where a quote in it would break the document.
    core::json::append_json_string(out, bus::message(vyx::mesh::node::to_adapter_error(r.errors[i].second)));
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

}  // namespace vyx::ffi::mesh

using namespace vyx::ffi::mesh;
using vyx::ffi::guarded;

extern "C" {

// Needs no mesh handle. `*out_hash` is written on success alone and keeps its old value on any
// error.
VYX_API int32_t vyx_channel_hash(const char* name, uint64_t* out_hash) {
  if (name == nullptr || out_hash == nullptr) return VYX_ERR_NULL;
  auto text = utf8(name);
  if (!text) return VYX_ERR_NOT_UTF8;
  auto hash = vyx::frontend::channel_name_to_hash(*text);
  if (!hash) return VYX_ERR_BAD_ARGUMENT;
  *out_hash = *hash;
  return VYX_OK;
}

VYX_API int32_t vyx_mesh_register_channel(VyxMeshHandle* handle, const char* config_json) {
  if (handle == nullptr || config_json == nullptr) return VYX_ERR_NULL;
  // The handle is entered before the text is examined, so a released handle answers
  // VYX_ERR_CLOSING even when the document is malformed as well.
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto text = utf8(config_json);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto config = channel_config(*text);
    if (!config) return config.error();
    // The registry comes from the handle's own record, not from the node as in
    // `vyx_register_channel`.
    call.channel_configs()->insert(std::move(*config));
    return VYX_OK;
  });
}

// Answers one failure code for whatever goes wrong, a closed handle included, so callers cannot
// tell the reasons apart.
VYX_API int32_t vyx_register_channel(VyxMeshHandle* handle, const char* name, uint32_t visibility) {
  if (handle == nullptr || name == nullptr) return VYX_REGISTER_CHANNEL_FAILED;
  auto vis = visibility_of_code(visibility);
  if (!vis) return VYX_REGISTER_CHANNEL_FAILED;
  const int32_t rc = guarded([&] {
    auto text = utf8(name);
    if (!text) return VYX_REGISTER_CHANNEL_FAILED;
    auto valid = vyx::mesh::channel::ChannelName::create(*text);
    if (!valid) return VYX_REGISTER_CHANNEL_FAILED;
    NodeRef node;
    {
      // The call is held only long enough to copy the node reference. From the end of this block a
      // release of the handle no longer waits for this function, and `node` alone keeps the node
      // alive for the insertion.
      MeshCall call(handle);
      if (!call) return VYX_REGISTER_CHANNEL_FAILED;
      node = call.node_ref();
    }
    auto registry = node->channel_configs();
    if (!registry) return VYX_REGISTER_CHANNEL_FAILED;
    vyx::mesh::channel::ChannelConfig config{vyx::mesh::channel::ChannelId(std::move(*valid))};
    config.visibility = *vis;
    registry->insert(std::move(config));
    return VYX_OK;
  });
  // Folds any other code that `guarded` may return into the single failure code of this function.
  return rc == VYX_OK ? VYX_OK : VYX_REGISTER_CHANNEL_FAILED;
}

VYX_API int32_t vyx_mesh_subscribe_channel(VyxMeshHandle* handle, uint64_t publisher_node_id, const char* channel) {
  return membership(handle, publisher_node_id, channel, true, nullptr, 0, false);
}

VYX_API int32_t vyx_mesh_unsubscribe_channel(VyxMeshHandle* handle, uint64_t publisher_node_id,
                                             const char* channel) {
  return membership(handle, publisher_node_id, channel, false, nullptr, 0, false);
}

VYX_API int32_t vyx_mesh_subscribe_channel_with_token(VyxMeshHandle* handle, uint64_t publisher_node_id,
                                                      const char* channel, const uint8_t* token, size_t token_len) {
  return membership(handle, publisher_node_id, channel, true, token, token_len, true);
}

VYX_API int32_t vyx_mesh_publish(VyxMeshHandle* handle, const char* channel, const uint8_t* payload,
                                 size_t payload_len, const char* config_json, char** out, size_t* out_len) {
  // `payload` and `config_json` are left out on purpose: a NULL configuration means defaults, and
  // a NULL payload is allowed with length 0. The payload is checked after the name and
  // configuration, so their errors are reported first.
  if (handle == nullptr || channel == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto text = utf8(channel);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto name = vyx::mesh::channel::ChannelName::create(*text);
    if (!name) return VYX_ERR_CHANNEL;
    auto config = publish_config(config_json);
    if (!config) return config.error();
    if (payload_len != 0 && payload == nullptr) return VYX_ERR_NULL;
    if (payload_len > vyx::ffi::kMaxLength) return VYX_ERR_INVALID;
    // Without this check a publication after the node's shutdown would report success although
    // nothing was sent.
    if (refused_as_shut_down(call)) return VYX_ERR_CLOSING;
    vyx::mesh::node::channels::ChannelPublisher publisher{vyx::mesh::channel::ChannelId(std::move(*name)), *config};
    auto report = block_on(call.node().publish(
        publisher, vyx::transport::SharedBytes::copy_of(vyx::ffi::bytes_of(payload, payload_len))));
    // The node fails a publication only as a channel failure: a publisher its configuration
    // does not admit, a payload past the 8 MiB of a message in pieces, or best effort reaching
    // nobody. vyx_last_error says which.
    if (!report) {
      set_last_error(vyx::mesh::node::message(report.error()));
      return VYX_ERR_CHANNEL;
    }
    // Failures towards single nodes do not change the code: the call answers VYX_OK and lists them
    // under `errors`, so a caller has to read the report to know who was missed.
    return write_string_out(report_json(*report), out, out_len);
  });
}

}  // extern "C"
