// PaymentProvider: the supply side of paid capabilities on a VyxMesh's node. One object stands
// up one payment engine (its state file, the mock or an HTTP facilitator, an optional billing
// log) behind the quote and pay services, which stay served for as long as the object lives.
// The node's own identity signs quotes and billing events; the services run on the mesh
// handle's runtime. A quote is only ever issued for an accepts[] entry announced for its tool.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/json_writer.h"
#include "core/rt/guarded_runtime.h"
#include "mcp/model.h"
#include "mcp/payment_gate.h"
#include "mesh/node/mesh_node.h"
#include "payments/engine/engine.h"
#include "payments/engine/price_book.h"
#include "payments/engine/settlement_sweep.h"
#include "payments/meshpay/serve.h"
#include "payments/provider/provider.h"
#include "payments/terms.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/mcp.h"
#include "python/mesh_handle.h"
#include "python/rpc.h"

namespace vyx::python {

// As a named layer around the unnamed namespace, it lets payment_provider_type reach g_type and
// g_spec by a qualified name while the rest stays local to this source file.
inline namespace payment_provider_local {
namespace {

namespace pay = vyx::payments;

// Raised when neither backend argument is given. provider_new checks this itself, since binding
// cannot express that exactly one of two optional arguments is required.
constexpr std::string_view kNoBackend =
    "PaymentProvider: no settlement backend configured. Pass facilitator_url=\"https://...\" to verify and settle "
    "payments through a real x402 facilitator, or unsafe_dev_mock_facilitator=True to settle against the in-process "
    "mock, which moves no value. There is no default: a provider that publishes priced tools without a real "
    "facilitator serves for free.";
constexpr std::string_view kBothBackends =
    "PaymentProvider: pass either facilitator_url or unsafe_dev_mock_facilitator=True, not both \u2014 the mock "
    "settles nothing, so pairing it with a real facilitator URL is ambiguous about which one you meant";
// Printed through data() with fputs, which reads up to a terminating NUL. That holds while the
// view spans a whole literal; a view of part of a string would print too much.
constexpr std::string_view kMockWarning =
    "WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing events are emitted, and tools "
    "are served \u2014 but NO VALUE MOVES. Development and conformance only.\n";

// Everything one provider object keeps alive. The members are filled by position in provider_new,
// so their order here and the order of the braced list there must change together.
struct ProviderState {
  std::shared_ptr<const pay::PaymentEngine> engine;
  std::shared_ptr<mesh::node::MeshNode> node;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  pay::EntityId provider_entity_id;
  // Kept as text of its own because the registry is moved into the engine. The pricing_terms
  // method compares it to tell which registry it should author for.
  std::string registry_version;
  // Null when no billing_log_path was given. The engine is configured with the same object that
  // read_billing reads from.
  std::shared_ptr<pay::BillingLog> billing_log;
  // Shared with the quote provider and with each publication's PaidToolPrices, so a change made
  // through any of them is seen by the next quote.
  std::shared_ptr<pay::PriceBook> prices;
  // Optional so that an empty ProviderState can exist and so that provider_dealloc can withdraw
  // the services at a moment of its choosing.
  std::optional<pay::meshpay::PaymentServeHandle> serve;
  // Resolves the quotes whose settle has an unknown outcome and whose callers never come back.
  std::shared_ptr<pay::SettlementSweeper> sweeper;
};

ProviderState& state(PyObject* self) { return unbox<ProviderState>(self); }

// The fallback stands only for an omitted argument. An explicit None goes through to_bool like any
// other value. An empty result means the exception is already set.
std::optional<bool> flag(PyObject* o, const char* name, bool fallback) {
  if (o == nullptr) return fallback;
  auto v = to_bool(o);
  if (!v) {
    raise_named(v.error(), name);
    return std::nullopt;
  }
  return *v;
}

// Works from arguments to mesh to backend to engine to services, and starts the background sweep
// last. An early return therefore leaves no sweep running, and what was built up to then is
// released by its local owners.
PyObject* provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"mesh",
                                            "state_path",
                                            "billing_log_path",
                                            "facilitator_url",
                                            "facilitator_auth_token",
                                            "unsafe_dev_mock_facilitator",
                                            "require_invocation_binding"};
  // The 2 is the number of required parameters: mesh and state_path must be passed, and the other
  // five may be left out, which leaves their slots in a[] null.
  static constexpr Signature sig{"PaymentProvider", kParams, 2};
  PyObject* a[7] = {};
  if (!bind_arguments(sig, args, kwargs, a)) return nullptr;

  // The arguments, in signature order.
  if (!is_vyx_mesh(a[0])) {
    raise(PyExc_TypeError, fmt::format("argument 'mesh': '{}' object cannot be converted to 'VyxMesh'", type_name(a[0])));
    return nullptr;
  }
  auto state_path = to_str(a[1]);
  if (!state_path) {
    raise_named(state_path.error(), kParams[1]);
    return nullptr;
  }
  auto billing_path = optional_text(a[2], kParams[2]);
  if (!billing_path) return nullptr;
  auto url = optional_text(a[3], kParams[3]);
  if (!url) return nullptr;
  auto token = optional_text(a[4], kParams[4]);
  if (!token) return nullptr;
  auto mock = flag(a[5], kParams[5], false);
  if (!mock) return nullptr;
  auto require_binding = flag(a[6], kParams[6], true);
  if (!require_binding) return nullptr;

  auto node = mesh_node_of(a[0]);
  auto runtime = mesh_runtime_of(a[0]);
  // Both are needed, the node to serve on and the runtime to run on. Either one missing is
  // reported as a mesh that was shut down.
  if (!node || !runtime) {
    raise(PyExc_RuntimeError, kMeshShutDown);
    return nullptr;
  }
  // A keypair copied from the node's own, so the engine holds its signing identity independently
  // of the node object. The provider id is taken from the same pair, which keeps signatures and
  // the announced id in step.
  auto identity = std::make_shared<const pay::EntityKeypair>(*node->keys().identity);
  const pay::EntityId provider_id = identity->entity_id();

  // The settlement backend and the registry it quotes under.
  std::shared_ptr<const pay::Facilitator> facilitator;
  pay::AssetRegistry registry;
  // The two settings give four cases: no URL and no mock is refused, mock alone uses the
  // in-process facilitator, URL alone uses HTTP, and both together are refused. Facilitator and
  // registry are chosen in the same branch, so mock settlement is never paired with the production
  // registry.
  if (!*url) {
    if (!*mock) {
      raise(PyExc_ValueError, kNoBackend);
      return nullptr;
    }
    // Written only once the mock is certain to be used, and flushed so that it shows even if
    // stderr was given a buffer.
    std::fputs(kMockWarning.data(), stderr);
    std::fflush(stderr);
    facilitator = std::make_shared<const pay::MockFacilitator>();
    registry = pay::registry::default_registry_v1(provider_id);
  } else {
    if (*mock) {
      raise(PyExc_ValueError, kBothBackends);
      return nullptr;
    }
    std::shared_ptr<const pay::AuthProvider> auth;
    // The token is read only behind a facilitator URL. Without one the facilitator gets an
    // explicit NoAuth, so it is never handed a null auth pointer.
    if (*token) {
      auth = std::make_shared<const pay::BearerAuth>(std::move(**token));
    } else {
      auth = std::make_shared<const pay::NoAuth>();
    }
    // A refused URL ends construction here, before the engine exists, as a ValueError carrying the
    // facilitator's own text.
    auto http = pay::HttpFacilitator::create(std::move(**url), std::move(auth));
    if (!http) {
      raise(PyExc_ValueError, "PaymentProvider facilitator: " + http.error().to_string());
      return nullptr;
    }
    facilitator = std::move(*http);
    registry = pay::registry::production_registry_v1(provider_id);
  }
  // Must come before the registry is moved into the config below; read afterwards, the version
  // could be empty.
  std::string registry_version = registry.version;
  std::shared_ptr<pay::BillingLog> billing_log;
  // An absent path leaves the pointer null, which the config takes as it is and which read_billing
  // later reports as a missing log.
  if (*billing_path) billing_log = pay::BillingLog::create(std::string(**billing_path));

  pay::PaymentEngineConfig config;
  config.identity = identity;
  config.facilitator = std::move(facilitator);
  config.admission = std::make_shared<const pay::AdmitAll>();
  config.registry = std::move(registry);
  config.state_path = std::string(*state_path);
  config.billing_log = billing_log;
  config.terminal_retention_ns = pay::kDefaultTerminalRetentionNs;
  config.settle_grace_ns = 0;
  config.claim_ttl_ns = pay::kDefaultClaimTtlNs;
  // One clock serves the start time, the quote provider and the sweeper, so their times can be
  // compared with each other.
  const auto clock = std::make_shared<const pay::SystemClock>();
  config.started_ns = clock->now_ns();
  config.require_invocation_binding = *require_binding;
  // The config is consumed here. Whatever is still needed later, such as the billing log and the
  // registry version, was copied out beforehand.
  auto engine = pay::PaymentEngine::create(std::move(config));
  if (!engine) {
    raise(PyExc_RuntimeError, "payment engine: " + engine.error().message());
    return nullptr;
  }
  // Starts empty: no tool is quoted until announce_terms or publish_paid_tools enters its
  // accepts[] entries.
  auto prices = std::make_shared<pay::PriceBook>();
  auto provider = std::make_shared<const pay::InProcessProvider>(*engine, prices, clock, pay::VerificationTier::observed(),
                                                                 pay::kProviderQuoteTtlNs);

  // Declared outside the block so that the handle outlives the runtime context, which is needed
  // only while the services are registered.
  std::optional<pay::meshpay::PaymentServeHandle> serve;
  {
    auto entered = runtime->handle().enter();
    auto served = pay::meshpay::serve_payments(node, provider);
    // A failed registration returns before the sweeper is started.
    if (!served) {
      raise(PyExc_RuntimeError, "serve payments: " + mesh::rpc::message(served.error()));
      return nullptr;
    }
    serve.emplace(std::move(*served));
  }
  // Started after the services are up, on the same engine, clock and verification tier as the
  // quote provider. A tier changed for one should be changed for the other.
  auto sweeper = pay::SettlementSweeper::start(runtime->handle(), *engine, clock, pay::VerificationTier::observed());
  // The engine pointer is copied, the rest of the shared objects are moved. The braces follow the
  // declaration order of ProviderState.
  return box(type, ProviderState{*engine, std::move(node), std::move(runtime), provider_id, std::move(registry_version),
                                 std::move(billing_log), std::move(prices), std::move(serve), std::move(sweeper)})
      .release();
}

// The services are withdrawn first, while everything they ran on is still held; nothing of
// it waits for the interpreter lock, but a withdrawal may wait for the node.
void provider_dealloc(PyObject* self) {
  // Moved out first, so the object's own memory holds nothing of value once the lock is released,
  // and dealloc_boxed finds only emptied members.
  ProviderState s = std::move(state(self));
  without_gil([&] {
    // The sweeper goes ahead of the services, and both go while the engine, node and runtime they
    // use are still held by s.
    s.sweeper.reset();
    s.serve.reset();
    // Clears the remaining members inside the unlocked section, so that a last reference to the
    // node or runtime is not dropped while holding the interpreter lock.
    s = ProviderState{};
  });
  dealloc_boxed<ProviderState>(self);
}

PyObject* get_registry_version(PyObject* self, void*) { return new_str(state(self).registry_version).release(); }

// Returns a new bytes object with a copy of the id, so Python code can keep it after the provider
// is gone.
PyObject* get_provider_entity_id(PyObject* self, void*) {
  const auto view = state(self).provider_entity_id.view();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(view.data()), static_cast<Py_ssize_t>(view.size()));
}

// What the background resolution of unknown settlements has done so far.
PyObject* get_settlement_sweep(PyObject* self, void*) {
  // The status is taken once and all entries are read from that value, so one dict does not mix
  // figures from two passes.
  const pay::SettlementSweeper::Status st = state(self).sweeper->status();
  Ref d = Ref::steal(PyDict_New());
  // Fails on an empty value before touching the dict, which leaves the error of the failed
  // conversion in place. PyDict_SetItemString takes its own reference, and the Ref parameter drops
  // the one made for the call.
  auto put = [&](const char* key, Ref value) { return value && PyDict_SetItemString(d.get(), key, value.get()) == 0; };
  // The dict is tested first and the chain stops at the first failure, so no put runs on a null
  // dict and none runs with an error pending. passes, moved and frozen are running totals; the
  // entries read from st.last describe the last pass alone.
  if (!d || !put("passes", new_u64(st.passes)) || !put("moved", new_u64(st.moved)) || !put("frozen", new_u64(st.frozen)) ||
      !put("unknown", new_u64(st.last.unknown)) || !put("waiting", new_u64(st.last.waiting)) ||
      !put("unmoved", new_u64(st.last.unmoved)) ||
      !put("last_error", st.last_error ? new_str(*st.last_error) : Ref::borrow(Py_None)) ||
      !put("next_in_seconds", Ref::steal(PyFloat_FromDouble(std::chrono::duration<double>(st.next_in).count())))) {
    return nullptr;
  }
  return d.release();
}

// The accepts[] entries of `pricing_terms` become the only requirements quoted for `tool_id`.
PyObject* announce_terms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"tool_id", "pricing_terms"};
  static constexpr Signature sig{"announce_terms", kParams, 2};
  PyObject* a[2] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto tool = to_str(a[0]);
  if (!tool) {
    raise_named(tool.error(), kParams[0]);
    return nullptr;
  }
  auto text = to_str(a[1]);
  if (!text) {
    raise_named(text.error(), kParams[1]);
    return nullptr;
  }
  auto terms = pay::PricingTerms::read(*text);
  if (!terms) {
    raise(PyExc_ValueError, "pricing terms are invalid: " + terms.error().message());
    return nullptr;
  }
  const ProviderState& s = state(self);
  // Quotes are signed with this node's identity, so terms that name another provider could never
  // match what this object issues.
  if (terms->provider != s.provider_entity_id) {
    raise(PyExc_ValueError, "pricing terms name another provider");
    return nullptr;
  }
  std::vector<Bytes> accepts;
  // The entries are copied as raw bytes and not written out again, because quote requests are
  // compared with them byte for byte. Reordered keys or changed spacing would already count as
  // different.
  for (const auto& entry : terms->accepts) accepts.emplace_back(entry.bytes().begin(), entry.bytes().end());
  s.prices->announce(std::string(*tool), std::move(accepts));
  Py_RETURN_NONE;
}

PyObject* withdraw_terms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"tool_id"};
  static constexpr Signature sig{"withdraw_terms", kParams, 1};
  PyObject* a[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto tool = to_str(a[0]);
  if (!tool) {
    raise_named(tool.error(), kParams[0]);
    return nullptr;
  }
  // Returns None whether or not the tool had been announced, so a caller learns nothing from
  // repeating the call.
  state(self).prices->withdraw(*tool);
  Py_RETURN_NONE;
}

// ---- billing, pricing terms, paid tools ----

constexpr std::string_view kNoBillingLog =
    "no billing log configured \u2014 construct PaymentProvider with billing_log_path";
constexpr std::string_view kEmptyPricing =
    "publish_paid_tools requires a non-empty pricing map (tool name -> vyx.pricing.terms@1 JSON from "
    "build_pricing_terms); use VyxMesh.publish_tools for free tools";

// All or nothing: if one event cannot be written, the exception is raised and the partial list is
// released, so the caller never gets a shortened history.
PyObject* read_billing(PyObject* self, PyObject*) {
  const ProviderState& s = state(self);
  if (!s.billing_log) {
    raise(PyExc_ValueError, kNoBillingLog);
    return nullptr;
  }
  // Two layers again: an empty outer result means the wait ended with a Python error already set,
  // while an error inside it comes from reading the log and is raised here.
  auto read = rpc::blocking_wait(*s.runtime, s.billing_log->read_all());
  if (!read) return nullptr;
  if (!*read) {
    raise(PyExc_RuntimeError, "read billing log: " + read->error().message());
    return nullptr;
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const pay::BillingEvent& e : **read) {
    // Members in the event's fixed order, extras last.
    auto text = core::json::write_compact(e.to_json(), core::json::NonFinite::Refuse);
    if (!text) {
      raise(PyExc_RuntimeError, "serialize billing event: " + std::string(core::json::message(text.error())));
      return nullptr;
    }
    Ref item = new_str(*text);
    // PyList_Append takes a reference of its own, unlike PyList_SetItem, so item still releases
    // the one it holds.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Local checks come first and the settlement backend is asked last, so requirements that are
// malformed or outside the registry are refused without any question to a facilitator.
PyObject* pricing_terms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"capability", "requirements_json"};
  static constexpr Signature sig{"pricing_terms", kParams, 2};
  PyObject* a[2] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  const ProviderState& s = state(self);
  auto capability = to_str(a[0]);
  if (!capability) {
    raise_named(capability.error(), kParams[0]);
    return nullptr;
  }
  auto requirements = to_str(a[1]);
  if (!requirements) {
    raise_named(requirements.error(), kParams[1]);
    return nullptr;
  }
  if (s.provider_entity_id.view().size() != 32) {
    raise(PyExc_ValueError, "provider entity id is not 32 bytes");
    return nullptr;
  }
  // Derived from the version chosen at construction, so terms are authored against the registry
  // this provider quotes under and the caller cannot select a different one. With "vyx-default-1"
  // this is false.
  const bool production = s.registry_version == "vyx-production-1";
  auto terms = pay::author_pricing_terms(s.provider_entity_id, *capability, *requirements, production);
  if (!terms) {
    raise(PyExc_ValueError, terms.error());
    return nullptr;
  }
  // author_pricing_terms hands back only the finished text, so the requirements are read again
  // here to get the structured routes for the backend check.
  auto parsed = pay::parse_requirements(*requirements);
  if (!parsed) {
    raise(PyExc_ValueError, parsed.error());
    return nullptr;
  }
  std::vector<pay::PaymentRequirements> routes;
  for (const auto& r : *parsed) routes.push_back(r.view());
  // The facilitator is asked with the interpreter lock released (a Ctrl-C of the main thread
  // cancels the question); the engine and runtime are held here, apart from the provider.
  auto engine = s.engine;
  // The engine and runtime are now held by local pointers, so the wait below does not depend on
  // the state reference s.
  auto runtime = s.runtime;
  std::string failure;
  auto checked = wait_released(runtime->handle(), engine->check_settlement_routes(std::move(routes)),
                               BlockingDrive::kSpawn, failure, "settlement route check failed");
  // No answer was obtained. If the wait was interrupted, a Python error is pending and must not be
  // replaced; only otherwise is the text from failure raised.
  if (!checked) {
    if (!PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
    return nullptr;
  }
  // Here the question was answered, or failed in the engine's own terms. Its message becomes a
  // ValueError, unlike the RuntimeError for a wait that broke off.
  if (!*checked) {
    raise(PyExc_ValueError, checked->error().message());
    return nullptr;
  }
  // The text authored before the check, returned unchanged: the backend's answer decides whether
  // it is returned, not what it says.
  return new_str(*terms).release();
}

// The price book entries of one publication's tools: entered before the tools are announced,
// taken out when the publication stops or when publishing fails (earlier entries of the same
// tool id come back then).
struct PaidToolPrices {
  std::shared_ptr<pay::PriceBook> prices;
  struct Entry {
    std::string tool_id;
    // Kept for the destructor, which passes it to replace_if to identify the entries this
    // publication put in.
    std::vector<Bytes> ours;
    // What the book held for the tool just before, and empty if the tool had not been announced.
    std::vector<Bytes> before;
  };
  std::vector<Entry> entries;
  // Decides what the destructor puts in place of ours. It stays false until a handle has been
  // obtained, so each failure to publish takes the restoring path.
  bool published = false;
  ~PaidToolPrices() {
    // Say a tool was announced at A and is then published at B. If publishing fails, A is handed
    // back as the replacement; if the publication served and later stopped, the replacement is
    // empty and A does not return.
    for (Entry& e : entries) prices->replace_if(e.tool_id, e.ours, published ? std::vector<Bytes>{} : std::move(e.before));
  }
};

// Gives ["a", "b"] for a and b, and [] for no names. Names are placed between the quotes as they
// are, which suits an error message but is not JSON escaping.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

// Checks argument types first, then prices, then enters the prices, and only then publishes, so a
// tool can be quoted from the moment peers learn of it. The returned handle's publication keeps
// the prices in the book through the shared guard.
PyObject* publish_paid_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"tools", "callback", "pricing", "version", "owner_origin", "allow_any_caller"};
  static constexpr Signature sig{"publish_paid_tools", kParams, 3};
  PyObject* a[6] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  const ProviderState& s = state(self);
  auto tools = mcp_py::read_tool_entries(a[0], kParams[0]);
  if (!tools) return nullptr;
  rpc::SharedRef callback = rpc::SharedRef::borrow(a[1]);
  if (!PyDict_Check(a[2])) {
    raise(PyExc_TypeError, fmt::format("argument 'pricing': '{}' object cannot be converted to 'dict'", type_name(a[2])));
    return nullptr;
  }
  std::map<std::string, std::string> pricing;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next yields borrowed references and requires that the dict is not resized meanwhile.
  // Each key and value is therefore copied into pricing, and nothing in the loop should call back
  // into Python code.
  while (PyDict_Next(a[2], &pos, &key, &value)) {
    // Tested before converting so that one message describes the whole expected shape of the dict,
    // whichever of key and value was of another type.
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      raise(PyExc_TypeError, "argument 'pricing': expected a dict of tool name (str) to pricing terms JSON (str)");
      return nullptr;
    }
    auto k = to_str(key);
    if (!k) {
      raise_named(k.error(), kParams[2]);
      return nullptr;
    }
    auto v = to_str(value);
    if (!v) {
      raise_named(v.error(), kParams[2]);
      return nullptr;
    }
    pricing.emplace(std::string(*k), std::string(*v));
  }
  std::string version;
  // Only an omitted version leaves the text empty. A None passed explicitly goes to to_str and is
  // not treated as omitted.
  if (a[3]) {
    auto v = to_str(a[3]);
    if (!v) {
      raise_named(v.error(), kParams[3]);
      return nullptr;
    }
    version = std::string(*v);
  }
  // An absent owner stays an empty optional and is passed on that way, which keeps it distinct
  // from an origin of 0.
  std::optional<std::uint64_t> owner;
  if (given(a[4])) {
    auto v = to_int<std::uint64_t>(a[4]);
    if (!v) {
      raise_named(v.error(), kParams[4]);
      return nullptr;
    }
    owner = *v;
  }
  auto any = flag(a[5], kParams[5], false);
  if (!any) return nullptr;

  // Tested before the tools are compared, so an empty map gets this message even when the tool
  // list is empty too.
  if (pricing.empty()) {
    raise(PyExc_ValueError, kEmptyPricing);
    return nullptr;
  }
  // Collects all unpriced names so that one error lists them together. Only this direction is
  // checked here; a pricing key that matches no tool travels on with the map to
  // publish_tools_configured.
  std::vector<std::string> unpriced;
  for (const auto& t : *tools) {
    if (!pricing.contains(t.name)) unpriced.push_back(t.name);
  }
  if (!unpriced.empty()) {
    raise(PyExc_ValueError, "publish_paid_tools: " + quoted_list(unpriced) +
                                " have no pricing entry (would publish free) \u2014 every tool needs a "
                                "vyx.pricing.terms@1 entry keyed by its name, or use VyxMesh.publish_tools for free "
                                "tools");
    return nullptr;
  }

  // Each tool is quoted at exactly what its descriptor announces, under the id it is served
  // as; terms that do not read or name another provider would announce a price nobody quotes.
  auto guard = std::make_shared<PaidToolPrices>();
  guard->prices = s.prices;
  for (const auto& t : *tools) {
    // at() cannot throw here, because the check above has shown that each tool has an entry in the
    // map.
    auto terms = pay::PricingTerms::read(pricing.at(t.name));
    if (!terms) {
      raise(PyExc_ValueError, fmt::format("publish_paid_tools: pricing terms of `{}` are invalid: {}", t.name,
                                          terms.error().message()));
      return nullptr;
    }
    if (terms->provider != s.provider_entity_id) {
      raise(PyExc_ValueError, fmt::format("publish_paid_tools: pricing terms of `{}` name another provider", t.name));
      return nullptr;
    }
    PaidToolPrices::Entry e;
    // The price book is keyed by the served tool id, while the pricing map is keyed by the tool's
    // name. Entering the price under the plain name could leave quote requests for the id without
    // a match.
    e.tool_id = mcp::tool_id_for(t.name);
    for (const auto& entry : terms->accepts) e.ours.emplace_back(entry.bytes().begin(), entry.bytes().end());
    guard->entries.push_back(std::move(e));
  }
  for (auto& e : guard->entries) {
    // Must be read before the announce on the next line, which replaces the tool's entries. In the
    // other order before would equal ours and the earlier price would be lost.
    e.before = s.prices->entries(e.tool_id);
    s.prices->announce(e.tool_id, e.ours);
  }
  // The gate works on the same engine that the quote and pay services use, so a quote paid through
  // them is known when the tool is called.
  auto gate = std::make_shared<mcp::EnginePaymentAdmission>(s.engine);
  // The guard is passed as a copy and stays reachable here, because its published flag is set only
  // once the result is known. The tools, pricing and version are moved from and must not be used
  // after this call.
  PyObject* handle = mcp_py::publish_tools_configured(s.node, s.runtime, std::move(*tools), std::move(callback),
                                                      std::move(version), owner, *any, std::move(pricing),
                                                      std::move(gate), guard);
  // A null handle leaves the flag unset, so the guard puts the earlier entries back when it is
  // destroyed, and the exception set by the call is returned to Python.
  if (handle != nullptr) guard->published = true;
  return handle;
}

PyObject* provider_repr(PyObject* self) {
  // The {:?} format quotes and escapes the text, so behind the mock this reads
  // PaymentProvider(registry_version="vyx-default-1").
  return new_str(fmt::format("PaymentProvider(registry_version={:?})", state(self).registry_version)).release();
}

PyMethodDef g_methods[] = {
    {"announce_terms", fastcall_method(announce_terms), METH_FASTCALL | METH_KEYWORDS,
     "announce_terms($self, tool_id, pricing_terms)\n--\n\n"
     "Quote `tool_id` (the capability part after the node id, \"<node_id>/<tool_id>\") only at the\n"
     "accepts[] entries of `pricing_terms`, a \"vyx.pricing.terms@1\" text of this provider\n"
     "(build_pricing_terms with provider_entity_id), byte for byte: a quote request whose\n"
     "template differs from every entry is refused and nothing is signed. Replaces what the\n"
     "tool was announced at. Raises ValueError for unreadable terms or another provider's."},
    {"read_billing", read_billing, METH_NOARGS,
     "read_billing($self)\n--\n\n"
     "The billing events this provider's engine recorded, oldest first: one compact JSON object\n"
     "text per event, members in the order object, billing_event_id, idempotency_key,\n"
     "capability, invocation_id, quote_id, transaction, verification_ref, payer, payee, network,\n"
     "asset, amount (a decimal string), occurred_at_ns, signature (absent members left out),\n"
     "then any further members. [] while the log file does not exist. Reads with the\n"
     "interpreter lock released. Raises ValueError without a billing_log_path, RuntimeError\n"
     "'read billing log: ...' when the log cannot be read."},
    {"pricing_terms", fastcall_method(pricing_terms), METH_FASTCALL | METH_KEYWORDS,
     "pricing_terms($self, capability, requirements_json)\n--\n\n"
     "The canonical \"vyx.pricing.terms@1\" text of `capability` for this provider, from a JSON\n"
     "array of PaymentRequirements (as build_pricing_terms takes it), checked against the\n"
     "registry quotes are issued under (registry_version) and against what the settlement\n"
     "backend settles: behind a facilitator its \"GET /supported\" is asked, and a requirement\n"
     "whose (scheme, network) it does not list is refused; the mock settles every one.\n"
     "The facilitator is asked with the interpreter lock HELD: no other Python thread runs\n"
     "until it answers, so call this at publishing time, not per request. Raises ValueError\n"
     "for refused requirements or an unreachable facilitator."},
    {"publish_paid_tools", fastcall_method(publish_paid_tools), METH_FASTCALL | METH_KEYWORDS,
     "publish_paid_tools($self, tools, callback, pricing, version='', owner_origin=None, allow_any_caller=False)\n"
     "--\n\n"
     "Publish the host program's own tools as priced mesh capabilities, as VyxMesh.publish_tools\n"
     "does (same `tools`, `callback`, `version`, `owner_origin`, `allow_any_caller`), with every\n"
     "call gated by this provider's engine: a call must present a quote paid to this provider for\n"
     "this very tool, and each quote serves one call. `pricing` maps every tool name to its\n"
     "\"vyx.pricing.terms@1\" text (pricing_terms or build_pricing_terms); each tool is quoted\n"
     "only at its terms' accepts[] entries, under the tool id it is served as, for as long as\n"
     "the returned LocalPublicationHandle serves (stop, withdraw or dropping it takes the prices\n"
     "out). With the defaults only this node may call; sell to peers with allow_any_caller=True\n"
     "or the buyer's origin hash. Raises ValueError for an empty map, unpriced tools (nothing is\n"
     "published free) or terms that do not read or name another provider, and the errors of\n"
     "publish_tools (RuntimeError 'publish_tools failed: ...', for instance for a pricing key\n"
     "that names no tool)."},
    {"withdraw_terms", fastcall_method(withdraw_terms), METH_FASTCALL | METH_KEYWORDS,
     "withdraw_terms($self, tool_id)\n--\n\n"
     "Stop quoting `tool_id`: its quote requests are refused from now on. Quotes already\n"
     "issued can still be paid until they expire."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"registry_version", get_registry_version, nullptr,
     const_cast<char*>("The asset registry quotes are issued under: \"vyx-production-1\" behind a facilitator URL,\n"
                       "\"vyx-default-1\" behind the mock (pass production_registry accordingly to\n"
                       "build_pricing_terms)."),
     nullptr},
    {"settlement_sweep", get_settlement_sweep, nullptr,
     const_cast<char*>("The background resolution of settles whose outcome was lost (their caller gone): a dict of\n"
                       "passes (ended so far), moved and frozen (quotes billed, and frozen for good, in all passes),\n"
                       "unknown, waiting and unmoved (quotes the last pass left unknown, left to an attempt under\n"
                       "way, and left for their callers: not moved, and not settled for a caller never served),\n"
                       "last_error (the last pass's failure, or None) and next_in_seconds."),
     nullptr},
    {"provider_entity_id", get_provider_entity_id, nullptr,
     const_cast<char*>("The node's 32-byte entity id: the provider every quote and billing event names, and the\n"
                       "provider_entity_id to give build_pricing_terms."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "PaymentProvider(mesh, state_path, billing_log_path=None, facilitator_url=None, facilitator_auth_token=None, "
         "unsafe_dev_mock_facilitator=False, require_invocation_binding=True)\n--\n\n"
         "Sells paid capability calls from `mesh`'s node: serves \"vyx.payments.quote.v1\" (a caller's\n"
         "signed quote request answered with a quote signed by the node's identity, valid 60 s) and\n"
         "\"vyx.payments.pay.v1\" (a payment for such a quote, verified and settled once) for as long as\n"
         "the object lives. The payment engine keeps its state in `state_path` (shared by every process\n"
         "naming it) and appends billing events to `billing_log_path` when given.\n"
         "\n"
         "Settlement: `facilitator_url` (https, or http to a loopback host; `facilitator_auth_token` is\n"
         "sent as its bearer credential) or `unsafe_dev_mock_facilitator=True` (the in-process mock,\n"
         "which moves no value); exactly one of them. `require_invocation_binding` makes a paid tool\n"
         "call carry the payer's signature over its invocation.\n"
         "\n"
         "Raises RuntimeError when the mesh was shut down or a service cannot be registered (a second\n"
         "provider on one node), ValueError for a missing, doubled or refused settlement backend.\n"
         "Construction touches no file and no network and keeps the interpreter lock. A background task\n"
         "then resolves, at once and whenever a settle loses its answer (again every minute while such\n"
         "quotes stay open, less often while the facilitator fails), the quotes\n"
         "whose settle lost its answer and whose caller never came back: see settlement_sweep.")},
    {Py_tp_new, reinterpret_cast<void*>(provider_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_repr, reinterpret_cast<void*>(provider_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(provider_dealloc)},
    {0, nullptr},
};
// The basic size must match the boxed ProviderState that provider_new creates and provider_dealloc
// takes apart. Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec g_spec = {"_vyx.PaymentProvider", sizeof(Boxed<ProviderState>), 0, Py_TPFLAGS_DEFAULT, g_slots};
// Starts null and is handed to cached_type together with the spec by payment_provider_type. Code
// outside this source file should go through that accessor.
PyTypeObject* g_type = nullptr;

}  // namespace
}  // namespace payment_provider_local

PyTypeObject* payment_provider_type() { return cached_type(payment_provider_local::g_type, payment_provider_local::g_spec); }

}  // namespace vyx::python
