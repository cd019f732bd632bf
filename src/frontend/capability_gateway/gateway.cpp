#include "frontend/capability_gateway/gateway.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/rt/thread_role.h"
#include "mcp/model.h"
#include "mcp/payment_gate.h"
#include "mesh/channel/channel_config.h"
#include "mesh/node/mesh_node.h"
#include "payments/clock.h"
#include "payments/flow/caller.h"
#include "payments/meshpay/channel.h"
#include "payments/registry.h"
#include "sdk/locked_file.h"
#include "sdk/mesh/veva.h"

namespace vyx::frontend::gateway {

namespace {

namespace bj = boost::json;
namespace pay = vyx::payments;

// The tool servers read arguments to this depth; deeper ones could never be served.
constexpr std::size_t kArgumentNesting = 128;

// The document text of `doc`; keys sorted at every level. A value that cannot be written (text
// that is not UTF-8, which no reader of this system hands on) becomes an "error" document.
std::string document(bj::object doc) {
  auto text = mcp::write_sorted_json(bj::value(std::move(doc)));
  if (text) return std::move(*text);
  return err_json("error", "result document: " + text.error());
}

bj::value optional_text(const std::optional<std::string>& v) {
  return v ? bj::value(bj::string_view(*v)) : bj::value(nullptr);
}

// Whether the capability still needs an approval: neither allowlisted nor pinned, nor approved
// in the pin store loaded for this call.
bool requires_approval(const sdk::consent::ConsentPolicy& consent, const sdk::pins::PinStore* pins,
                       const CapabilityId& id) {
  if (consent.is_allowed(id) || consent.is_pinned(id)) return false;
  return !(pins && pins->is_approved(id));
}

// The same for a search row whose display form `shown` is at hand: the pin store is keyed by
// it (the id is only made when the policy holds any).
bool requires_approval(const sdk::consent::ConsentPolicy& consent, const sdk::pins::PinStore* pins,
                       const mcp::SummaryRow& row, const std::string& shown) {
  if (!consent.empty()) {
    const CapabilityId id(row.provider, row.capability);
    if (consent.is_allowed(id) || consent.is_pinned(id)) return false;
  }
  if (!pins) return true;
  const auto it = pins->pins().find(shown);
  return it == pins->pins().end() || it->second != sdk::pins::PinState::Approved;
}

// The pin store of `path` loaded afresh; nothing without a path or when it cannot be loaded
// (an unreadable or damaged store grants nothing, and fails no call).
rt::awaitable<std::optional<sdk::pins::PinStore>> load_pins(std::optional<std::filesystem::path> path) {
  if (!path) co_return std::nullopt;
  auto loaded = co_await sdk::pins::PinStore::load(std::move(*path));
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

}  // namespace

class PinFileCache {
 public:
  // The store of `path` as load_blocking reads it, or nothing when it cannot be loaded.
  std::optional<sdk::pins::PinStore> load(const std::filesystem::path& path) {
    const auto probe = check_.probe(path);
    if (probe.kind == sdk::StoreChangeCheck::Probe::Kind::Unchanged) {
      std::lock_guard lock(mutex_);
      if (kept_ && kept_->path == path && kept_->stamp == *probe.before) return kept_->store;
    }
    auto loaded = sdk::pins::PinStore::load_blocking(path);
    if (!loaded) return std::nullopt;
    if (probe.before) {
      // Kept with the status seen before the read: it is taken again only while the check,
      // which remembers a file only as it was both before and after a read, finds that status.
      std::lock_guard lock(mutex_);
      kept_.emplace(Kept{path, *probe.before, *loaded});
    }
    check_.read_ok(path, probe);
    return std::move(*loaded);
  }

 private:
  struct Kept {
    std::filesystem::path path;
    sdk::StoreChangeCheck::Stamp stamp;
    sdk::pins::PinStore store;
  };

  sdk::StoreChangeCheck check_;
  std::mutex mutex_;
  std::optional<Kept> kept_;
};

// A search document depends on the rows, the consent policy and the pins alone: while a search
// finds the same merge (its catalogues unchanged) with the same pins, the document is the one
// written last, and is copied instead of written again.
class SearchDocumentCache {
 public:
  std::optional<std::string> find(const std::shared_ptr<const void>& merge,
                                  const std::shared_ptr<const sdk::consent::ConsentPolicy>& consent,
                                  const sdk::pins::PinStore* pins) {
    std::lock_guard lock(mutex_);
    if (!merge || merge != merge_ || consent != consent_) return std::nullopt;
    if (pins ? !(pins_ && *pins_ == pins->pins()) : pins_.has_value()) return std::nullopt;
    return document_;
  }

  void keep(std::shared_ptr<const void> merge, std::shared_ptr<const sdk::consent::ConsentPolicy> consent,
            const sdk::pins::PinStore* pins, const std::string& document) {
    std::lock_guard lock(mutex_);
    merge_ = std::move(merge);
    consent_ = std::move(consent);
    pins_ = pins ? std::optional(pins->pins()) : std::nullopt;
    document_ = document;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const void> merge_;
  std::shared_ptr<const sdk::consent::ConsentPolicy> consent_;
  std::optional<sdk::pins::PinMap> pins_;  // absent: written without a pin store
  std::string document_;
};

namespace {

// The same on this thread, which may block; through the gateway's cache when it has one.
std::optional<sdk::pins::PinStore> pins_here(const std::optional<std::filesystem::path>& path,
                                             const std::shared_ptr<PinFileCache>& cache) {
  if (!path) return std::nullopt;
  if (cache) return cache->load(*path);
  auto loaded = sdk::pins::PinStore::load_blocking(*path);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

std::string gateway_error_document(const mcp::GatewayError& e) {
  bj::object doc{{"error", e.message()}, {"status", e.status_word()}};
  if (e.kind == mcp::GatewayError::Kind::Denied && e.schematic) {
    if (auto text = e.schematic->to_json()) {
      boost::system::error_code ec;
      auto record = bj::parse(*text, ec);
      if (!ec) doc["failure"] = std::move(record);
    }
  }
  return document(std::move(doc));
}

// {"content","is_error","status","structured_content","text"}, written in that order from the
// result itself (no copy into a document tree first); a value that cannot be written makes the
// same "error" document as document() does.
std::string ok_document(const mcp::CallToolResult& r) {
  std::string out = "{\"content\":[";
  auto put = [&out](const bj::value& v) {
    auto text = mcp::write_sorted_json(v);
    if (!text) return std::optional<std::string>(err_json("error", "result document: " + text.error()));
    out += *text;
    return std::optional<std::string>();
  };
  for (std::size_t i = 0; i < r.content.size(); ++i) {
    if (i > 0) out += ',';
    if (auto failed = put(r.content[i])) return std::move(*failed);
  }
  out += "],\"is_error\":";
  out += r.is_error ? "true" : "false";
  out += ",\"status\":\"ok\",\"structured_content\":";
  if (r.structured_content) {
    if (auto failed = put(*r.structured_content)) return std::move(*failed);
  } else {
    out += "null";
  }
  out += ",\"text\":";
  if (auto failed = put(bj::value(bj::string_view(r.text())))) return std::move(*failed);
  out += '}';
  return out;
}

std::string outcome_document(mcp::GatedOutcome o, const CapabilityId& id) {
  using K = mcp::GatedOutcome::Kind;
  switch (o.kind) {
    case K::Invoked: return ok_document(*o.result);
    case K::InvalidArguments: return err_json("validation_error", o.validation->display());
    case K::RequiresApproval: {
      const std::string cap = id.display();
      return document(bj::object{
          {"approve_command", approve_command(id)},
          {"cap_id", cap},
          {"message", "Capability `" + cap +
                          "` requires local approval before it can be invoked; a human approves it out of band via `" +
                          approve_command(id) + "`."},
          {"status", "requires_approval"}});
    }
    case K::RequiresPaymentApproval: {
      const auto* hold = std::any_cast<mcp::PaymentApprovalHold>(&o.payment_approval);
      if (hold == nullptr) return err_json("error", "payment approval record is missing");
      return document(bj::object{{"approve_hint", hold->approve_hint},
                                 {"cap_id", id.display()},
                                 {"policy_reason", hold->policy_reason},
                                 {"quote_id", hold->quote_id},
                                 {"status", "requires_payment_approval"}});
    }
    case K::Gateway: return gateway_error_document(*o.error);
  }
  return err_json("error", "unknown invoke outcome");
}

// The engine of a spend verb: the profile parsed (the construction text when it is refused),
// the mock flag off; nothing is read until it is used.
std::expected<pay::SpendPolicyEngine, std::string> spend_engine(const std::string& policy_path,
                                                               const std::string& profile) {
  auto parsed = pay::spend::parse_profile(profile);
  if (!parsed) {
    return std::unexpected("unknown payment profile " + core::json::debug_quote(profile) +
                           " (expected \"production\" or \"dev_test\")");
  }
  return pay::SpendPolicyEngine(policy_path, *parsed, false);
}


}  // namespace

// --- documents -------------------------------------------------------------------------------

std::string err_json(std::string_view status, std::string_view message) {
  std::string out = "{\"error\":";
  core::json::append_json_string(out, message);
  out += ",\"status\":";
  core::json::append_json_string(out, status);
  out += '}';
  return out;
}

std::string err_json(const sdk::consent::CapabilityIdError& e) { return err_json("invalid_capability_id", e.message()); }
std::string err_json(const mcp::GatewayError& e) { return err_json(e.status_word(), e.message()); }
std::string err_json(const payments::SpendError& e) { return err_json("error", e.message()); }
std::string no_policy_json() { return err_json("no_payment_policy", kNoPolicyText); }

std::expected<boost::json::object, std::string> normalize_invoke_args(std::string_view text) {
  namespace json = core::json;
  auto doc = json::Document::parse(text, json::ParseOptions{json::DuplicateKeys::LastWins, kArgumentNesting});
  if (!doc) return std::unexpected("arguments must be a JSON object: " + doc.error().to_string());
  const json::Value root = doc->root();
  if (root.is_null()) return bj::object();
  if (!root.is_object()) return std::unexpected(std::string("arguments must be a JSON object"));
  auto value = json::to_boost(root, kArgumentNesting);
  if (!value) return std::unexpected("arguments must be a JSON object: " + value.error().to_string());
  return std::move(value->as_object());
}

std::string approve_command(const CapabilityId& id) { return "vyx mcp pin approve " + id.display(); }

// --- state -----------------------------------------------------------------------------------

std::expected<GatewayState, std::string> build_state(std::shared_ptr<mesh::node::MeshNode> node,
                                                     std::shared_ptr<mesh::channel::ChannelConfigRegistry> channel_configs,
                                                     std::optional<std::filesystem::path> pin_store_path,
                                                     std::optional<Delegation> delegation,
                                                     std::optional<PaymentSettings> payment) {
  GatewayState state;
  auto mesh = std::make_shared<const sdk::Veva>(sdk::Veva::from_node_arc(node, std::move(channel_configs), std::nullopt));
  mcp::MeshGateway::Options options;
  options.call_timeout = mcp::kDefaultCallTimeout;
  options.equivalence_failover = false;
  if (delegation) {
    auto signer = mcp::DelegationSigner::create(std::move(delegation->chain), std::move(delegation->leaf));
    if (!signer) return std::unexpected(std::move(signer.error()));
    options.delegation_signer = std::move(*signer);
  }
  state.gateway = mcp::MeshGateway::create(mesh, std::move(options));
  if (payment) {
    state.profile = payment->profile;
    state.policy_path = payment->policy_path;
    auto profile = pay::spend::parse_profile(payment->profile);
    if (!profile) {
      return std::unexpected("unknown payment profile " + core::json::debug_quote(payment->profile) +
                             " (expected \"production\" or \"dev_test\")");
    }
    auto payer = std::make_shared<const pay::EntityKeypair>(*node->keys().identity);
    auto clock = std::make_shared<const pay::SystemClock>();
    pay::CallerPaymentFlow flow{
        pay::SpendPolicyEngine(payment->policy_path, *profile, payment->unsafe_mock_auto_allow),
        pay::registry::default_registry_v1(payer->entity_id()),
        payer,
        std::make_shared<const pay::meshpay::MeshPaymentChannel>(*mesh, payer, clock),
        clock,
        {},
    };
    for (auto& [ns, signer] : payment->signers) flow = std::move(flow).with_signer(ns, signer);
    state.payment = std::make_shared<mcp::CallerFlowPayment>(
        std::make_shared<const pay::CallerPaymentFlow>(std::move(flow)));
  }
  state.pin_store_path = std::move(pin_store_path);
  state.consent = std::make_shared<const sdk::consent::ConsentPolicy>();
  state.pin_cache = std::make_shared<PinFileCache>();
  state.search_documents = std::make_shared<SearchDocumentCache>();
  return state;
}

Handles handles(const GatewayState& s) {
  return Handles{s.pin_store_path, s.gateway, s.consent, s.payment, s.pin_cache, s.search_documents, {}};
}
SpendHandles spend_handles(const GatewayState& s) { return SpendHandles{s.policy_path, s.profile}; }

// --- operations ------------------------------------------------------------------------------

void load_pins_here(Handles& h) { h.loaded_pins = pins_here(h.pin_store_path, h.pin_cache); }

rt::awaitable<std::string> do_invoke(Handles h, CapabilityId id, boost::json::object arguments) {
  std::optional<sdk::pins::PinStore> pins;
  if (h.loaded_pins) {
    pins = std::move(*h.loaded_pins);
  } else {
    pins = co_await load_pins(h.pin_store_path);
  }
  auto gating = mcp::gated_invoke(*h.gateway, *h.consent, pins ? &*pins : nullptr, h.payment, id,
                                  bj::value(std::move(arguments)));
  auto outcome = co_await std::move(gating);
  co_return outcome_document(std::move(outcome), id);
}

namespace {

// The room of the last search document this thread handed on and got back (give_back_document):
// the next one is written into it. A document of tens of kilobytes freed at the top of the
// heap is handed back to the system, and the next search's took it again as fresh pages.
constexpr std::size_t kKeptRoomLimit = std::size_t{1} << 20;
thread_local std::string kept_room;

// A document written through a cursor into room reserved for its longest form: a search
// lists hundreds of short rows, and a string's own appends cost more than their bytes.
class RowWriter {
 public:
  explicit RowWriter(std::size_t room) : out_(std::exchange(kept_room, std::string())) {
    // The room is not filled first: only the bytes written are kept.
    out_.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
    p_ = out_.data();
  }

  template <std::size_t N>
  void put(const char (&literal)[N]) {
    std::memcpy(p_, literal, N - 1);
    p_ += N - 1;
  }
  void put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void put(char c) { *p_++ = c; }
  // As core::json::append_json_string writes it; `plain` is whether s needs no escape
  // (core::json::is_plain_json_text).
  void text(std::string_view s, bool plain) {
    if (!plain) {
      scratch_.clear();
      core::json::append_json_string(scratch_, s);
      put(std::string_view(scratch_));
      return;
    }
    *p_++ = '"';
    put(s);
    *p_++ = '"';
  }
  void number(std::uint64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  std::string finish() && {
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    return std::move(out_);
  }

  // The most a text takes written: its quotes, and six bytes for each of its bytes where one
  // needs an escape. A room near the document's size is taken from the heap's free memory
  // again search after search; a room far above it came as fresh pages each time.
  static std::size_t text_room(std::string_view s, bool plain) { return (plain ? 1 : 6) * s.size() + 2; }

 private:
  std::string out_;
  char* p_ = nullptr;
  std::string scratch_;
};

std::string search_document(const Handles& h, std::span<const mcp::SummaryRow> rows, const sdk::pins::PinStore* pins) {
  // Rows are written directly, their keys in ascending order: a search may list hundreds. Each
  // text is looked at once for bytes to escape, as the room is counted.
  enum : std::uint8_t { kCap = 1, kTier = 2, kStatus = 4, kDescription = 8, kName = 16 };
  std::vector<std::uint8_t> plain(rows.size());
  std::size_t room = 64;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& s = rows[r];
    std::uint8_t bits = 0;
    auto count = [&](std::string_view text, std::uint8_t bit) {
      const bool is_plain = core::json::is_plain_json_text(text);
      if (is_plain) bits |= bit;
      room += RowWriter::text_room(text, is_plain);
      return is_plain;
    };
    // The id is written as provider, "/", capability: plain when both halves are.
    const bool provider_plain = core::json::is_plain_json_text(s.provider);
    room += RowWriter::text_room(s.provider, provider_plain);
    if (count(s.capability, kCap) && !provider_plain) bits &= static_cast<std::uint8_t>(~kCap);
    count(s.compat_tier, kTier);
    count(s.credential_status, kStatus);
    if (s.description) count(*s.description, kDescription);
    count(s.name, kName);
    plain[r] = bits;
    room += 160 + 21 * s.providers.size();
  }
  RowWriter out(room);
  out.put("{\"capabilities\":[");
  std::string cap;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& s = rows[r];
    const std::uint8_t bits = plain[r];
    if (r > 0) out.put(',');
    cap.assign(s.provider).append(1, '/').append(s.capability);
    out.put("{\"cap_id\":");
    out.text(cap, bits & kCap);
    out.put(",\"compat_tier\":");
    out.text(s.compat_tier, bits & kTier);
    out.put(",\"credential_status\":");
    out.text(s.credential_status, bits & kStatus);
    out.put(",\"description\":");
    if (s.description) {
      out.text(*s.description, bits & kDescription);
    } else {
      out.put("null");
    }
    out.put(",\"name\":");
    out.text(s.name, bits & kName);
    out.put(",\"providers\":[");
    // The first provider is the one the id names, whose digits are at hand.
    out.put(s.provider);
    for (std::size_t i = 1; i < s.providers.size(); ++i) {
      out.put(',');
      out.number(s.providers[i]);
    }
    out.put("],\"requires_approval\":");
    if (requires_approval(*h.consent, pins, s, cap)) {
      out.put("true}");
    } else {
      out.put("false}");
    }
  }
  out.put("],\"status\":\"ok\"}");
  return std::move(out).finish();
}

std::string search_document(const Handles& h, const Found& found, const sdk::pins::PinStore* pins) {
  if (!found) return err_json(found.error());
  std::vector<mcp::SummaryRow> rows;
  rows.reserve(found->size());
  for (const auto& s : *found) {
    std::optional<std::string_view> description;
    if (s.description) description = *s.description;
    rows.push_back({s.cap_id.provider(), s.cap_id.capability(), s.name, s.compat_tier, s.credential_status,
                    description, s.providers});
  }
  return search_document(h, rows, pins);
}

std::string describe_document(const Handles& h, const CapabilityId& id, const Described& detail,
                              const sdk::pins::PinStore* pins) {
  if (!detail) return err_json(detail.error());
  const auto& d = *detail;
  return document(bj::object{
      {"cap_id", id.display()},
      {"compat_tier", d.compat_tier},
      {"credential_status", d.credential_status},
      {"description", optional_text(d.description)},
      {"input_schema", d.input_schema},
      {"name", d.name},
      {"output_schema", d.output_schema ? *d.output_schema : bj::value(nullptr)},
      {"pricing_terms", optional_text(d.pricing_terms)},
      {"requires_approval", requires_approval(*h.consent, pins, id)},
      {"status", "ok"},
      {"substitutability", d.substitutability},
      {"version", d.version},
  });
}

}  // namespace

rt::awaitable<Searched> find_capabilities(Handles h, std::string query) {
  Searched out;
  // Only a thread that runs no runtime's tasks reads the file while the fetches are out; the
  // document is then written from the merged rows themselves, without summaries of them.
  if (rt::on_worker_thread()) {
    auto searching = h.gateway->search(std::move(query));
    out.found = co_await std::move(searching);
    co_return out;
  }
  auto meanwhile = [&] { out.pins.emplace(pins_here(h.pin_store_path, h.pin_cache)); };
  auto write = [&](std::span<const mcp::SummaryRow> rows, const std::shared_ptr<const void>& merge) {
    // The pin store is always read by now: the search runs `meanwhile` before it merges.
    const sdk::pins::PinStore* pins = out.pins && *out.pins ? &**out.pins : nullptr;
    if (h.search_documents) out.document = h.search_documents->find(merge, h.consent, pins);
    if (out.document) return;
    out.document = search_document(h, rows, pins);
    if (h.search_documents) h.search_documents->keep(merge, h.consent, pins, *out.document);
  };
  auto searching = h.gateway->search_rows(std::move(query), meanwhile, write);
  auto searched = co_await std::move(searching);
  if (!searched) out.found = std::unexpected(std::move(searched.error()));
  co_return out;
}

rt::awaitable<Described> describe_capability(Handles h, CapabilityId id) {
  auto describing = h.gateway->describe(std::move(id));
  co_return co_await std::move(describing);
}

void give_back_document(std::string document) noexcept {
  if (document.capacity() <= kKeptRoomLimit && document.capacity() > kept_room.capacity()) {
    kept_room = std::move(document);
  }
}

std::string search_document_here(const Handles& h, Searched searched) {
  if (!searched.found) return err_json(searched.found.error());
  if (searched.document) return std::move(*searched.document);
  std::optional<sdk::pins::PinStore> read;
  if (!searched.pins) read = pins_here(h.pin_store_path, h.pin_cache);
  const auto& pins = searched.pins ? *searched.pins : read;
  return search_document(h, searched.found, pins ? &*pins : nullptr);
}

std::string describe_document_here(const Handles& h, const CapabilityId& id, const Described& detail) {
  if (!detail) return err_json(detail.error());
  auto pins = pins_here(h.pin_store_path, h.pin_cache);
  return describe_document(h, id, detail, pins ? &*pins : nullptr);
}

rt::awaitable<std::string> do_search(Handles h, std::string query) {
  auto searching = h.gateway->search(std::move(query));
  auto found = co_await std::move(searching);
  if (!found) co_return err_json(found.error());
  auto pins = co_await load_pins(h.pin_store_path);
  co_return search_document(h, found, pins ? &*pins : nullptr);
}

rt::awaitable<std::string> do_describe(Handles h, CapabilityId id) {
  auto describing = h.gateway->describe(id);
  auto detail = co_await std::move(describing);
  if (!detail) co_return err_json(detail.error());
  auto pins = co_await load_pins(h.pin_store_path);
  co_return describe_document(h, id, detail, pins ? &*pins : nullptr);
}

namespace {

// The engine of a verb, or the document it answers with instead: the no-policy document without
// a policy path (nothing is read, locked or created), the error document of a refused profile.
std::expected<pay::SpendPolicyEngine, std::string> engine_for(const SpendHandles& h) {
  if (!h.policy_path) return std::unexpected(no_policy_json());
  auto engine = spend_engine(*h.policy_path, h.profile);
  if (!engine) return std::unexpected(err_json("error", engine.error()));
  return std::move(*engine);
}

rt::awaitable<std::string> approval_verb(SpendHandles h, std::string quote_id, bool approve) {
  auto engine = engine_for(h);
  if (!engine) co_return std::move(engine.error());
  // One await per statement: g++ 12 mis-builds a coroutine frame around co_await in a ?: .
  auto changing = approve ? engine->approve(quote_id) : engine->reject(quote_id);
  auto changed = co_await std::move(changing);
  if (!changed) co_return err_json(changed.error());
  co_return document(bj::object{{"changed", *changed}, {"quote_id", quote_id}, {"status", "ok"}});
}

}  // namespace

rt::awaitable<std::string> do_spent_today(SpendHandles h, std::string network, std::string asset,
                                          std::uint64_t now_ns) {
  auto engine = engine_for(h);
  if (!engine) co_return std::move(engine.error());
  auto spent = co_await engine->spent_today(network, asset, now_ns);
  if (!spent) co_return err_json(spent.error());
  co_return document(bj::object{
      {"asset", asset}, {"network", network}, {"spent", spent->to_canonical_string()}, {"status", "ok"}});
}

rt::awaitable<std::string> do_pending_payments(SpendHandles h) {
  auto engine = engine_for(h);
  if (!engine) co_return std::move(engine.error());
  auto pending = co_await engine->pending();
  if (!pending) co_return err_json(pending.error());
  bj::array ids;
  for (auto& q : *pending) ids.emplace_back(bj::string(q));
  co_return document(bj::object{{"pending", std::move(ids)}, {"status", "ok"}});
}

rt::awaitable<std::string> do_approve_payment(SpendHandles h, std::string quote_id) {
  return approval_verb(std::move(h), std::move(quote_id), true);
}

rt::awaitable<std::string> do_reject_payment(SpendHandles h, std::string quote_id) {
  return approval_verb(std::move(h), std::move(quote_id), false);
}

std::uint64_t now_ns() noexcept { return pay::SystemClock().now_ns(); }

}  // namespace vyx::frontend::gateway
