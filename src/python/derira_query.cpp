// The DeriRA query values: MeshQuery (one planned query tree, built by one static constructor
// per operator), QueryBuilder (the chaining front end over the same constructors), Predicate
// (row filters) and LineageEntry. All of them are immutable: a composite query copies the trees
// of its inputs, and every builder method returns a new builder.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/float_text.h"
#include "core/json_text.h"
#include "python/derira.h"
#include "python/exceptions.h"

namespace vyx::python::derira_py {

namespace d = vyx::query;
using mesh::capability::Predicate;

// Builds query plans and row predicates out of Python calls, without running them. Each operator
// is described once, by a table entry giving its parameters and build function; two templates turn
// that entry into a static constructor and a builder method, so both forms check and plan alike.
// Arguments are bound, converted into a shared struct and passed to the build function, which
// refuses bad values or wraps a new root node around copies of its inputs. A builder carries an
// optional plan, empty until a source operator sets it. Predicates follow a similar path and enter
// a plan when a filter is built.
inline namespace derira_query_local {
namespace {

using PlanResult = std::optional<d::ExecutionPlan>;

// Unchecked: unbox trusts the caller to have tested the object's type. query_static does so for
// the input and convert_instance for the right side of a join; predicate_of relies on similar
// checks.
d::ExecutionPlan& plan_of(PyObject* query) { return unbox<d::ExecutionPlan>(query); }
Predicate& predicate_of(PyObject* p) { return unbox<Predicate>(p); }

// One text form for doubles, shared by the error messages and the repr of percentile, so a refused
// value and an accepted one are printed alike.
std::string plain(double v) {
  std::string out;
  core::append_plain(out, v);
  return out;
}

// ---- arguments ----

// Every parameter of every constructor; each constructor's table fills its own.
struct QueryArgs {
  // An empty optional means that the argument was left out, or was None where the parameter allows
  // it. The build functions dereference their required fields without a test, relying on
  // bind_arguments having refused a call that lacks them.
  std::optional<std::uint64_t> origin, seq, start, end, size;
  // Views and not copies: build functions that keep a text put it into a std::string, because the
  // plan outlives the call that supplied the arguments.
  std::optional<std::string_view> field, kind, key, strategy, direction;
  std::optional<double> p, watermark_secs;
  std::optional<StrSequence> group_by;
  // Borrowed references, valid for the length of the call. The build functions copy what is inside
  // them, so no plan holds on to a Python object.
  PyObject* right = nullptr;
  PyObject* predicate = nullptr;
  std::vector<d::LineageEntry> entries;
};

// The type arrives as a function and not a pointer, since the parameter tables are compile-time
// constants while the Python types are created at run time. Member selects the QueryArgs field
// that receives the object.
template <auto Member, PyTypeObject* (*Type)(), const char* Name>
std::optional<ConversionError> convert_instance(PyObject* arg, QueryArgs& out) {
  PyTypeObject* type = Type();
  if (type == nullptr) return ConversionError(PyExc_RuntimeError, "type unavailable");
  if (!PyObject_TypeCheck(arg, type)) return not_instance(arg, Name);
  out.*Member = arg;
  return std::nullopt;
}

// Takes any sequence of texts that to_str_sequence accepts; whether those texts name a supported
// grouping is decided later, in parse_group_by.
std::optional<ConversionError> convert_group_by(PyObject* arg, QueryArgs& out) {
  auto v = to_str_sequence(arg);
  if (!v) return std::move(v.error());
  out.group_by = std::move(*v);
  return std::nullopt;
}

std::optional<ConversionError> convert_entries(PyObject* arg, QueryArgs& out) {
  // A Python str is itself a sequence, so it needs its own test. Otherwise a string would be
  // walked character by character and the error would complain about an element instead of the
  // argument.
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) return not_instance(arg, "Sequence[LineageEntry]");
  Ref items = Ref::steal(PySequence_Fast(arg, "expected a sequence"));
  if (!items) {
    // Drops the exception raised while reading the sequence. The converter reports failure through
    // its return value, and the caller raises that with the parameter's name attached.
    PyErr_Clear();
    return not_instance(arg, "Sequence[LineageEntry]");
  }
  // Reading the size once is enough: the type check and the copy in the loop run no Python code
  // that could shorten the list.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyObject_TypeCheck(e, lineage_entry_type())) return not_instance(e, "LineageEntry");
    // Copied into the argument struct, so the caller may change the list afterwards without
    // affecting the query.
    out.entries.push_back(unbox<d::LineageEntry>(e));
  }
  return std::nullopt;
}

// Named arrays because a string literal cannot be a template argument, and convert_instance takes
// its class name as one.
constexpr char kMeshQueryName[] = "MeshQuery";
constexpr char kPredicateName[] = "Predicate";

using A = QueryArgs;
// These two shorten the tables below: req marks a parameter that must be present, opt one that may
// be missing or None. M is the QueryArgs field to fill.
template <auto M>
constexpr Param<A> req(const char* name) {
  return required_param<M>(name, "");
}
template <auto M>
constexpr Param<A> opt(const char* name) {
  return param<M>(name, "");
}
// Not required, so None is skipped like a missing argument. Both leave the field empty, which
// parse_group_by reads as one group over all rows.
constexpr Param<A> kGroupBy{"group_by", "", &convert_group_by, false};
// Omitted means 5 s; None is refused like any other non-number.
constexpr Param<A> kWatermark{"watermark_secs", "", &detail::convert_member<&A::watermark_secs>, true};

// ---- operators ----

d::OperatorNode node_copy(const d::ExecutionPlan& plan) { return plan.root; }

d::ExecutionPlan wrap(d::OperatorPlan op) { return d::ExecutionPlan{d::OperatorNode(std::move(op)), {}}; }

std::optional<std::optional<d::JoinKeyMode>> parse_group_by(const std::optional<StrSequence>& g) {
  using K = d::JoinKeyMode::Kind;
  // Two levels of optional carry three outcomes. An outer nullopt means that an error has been
  // raised and the build must stop; an engaged outer with an empty inner means no grouping;
  // otherwise the inner value is the key. Callers test the outer level and pass the inner one on.
  if (!g || g->texts.empty()) return std::optional<d::JoinKeyMode>{};
  const auto& t = g->texts;
  // A single name must match exactly. Any other text, such as a payload field, is refused, since
  // rows are grouped by their own origin and seq here.
  if (t.size() == 1) {
    if (t[0] == "origin") return std::optional<d::JoinKeyMode>{d::JoinKeyMode{K::Origin, {}}};
    if (t[0] == "seq") return std::optional<d::JoinKeyMode>{d::JoinKeyMode{K::Seq, {}}};
    raise_derira(fmt::format("group_by field '{}' is not a row-intrinsic key; only 'origin' / 'seq' supported", t[0]));
    return std::nullopt;
  }
  // Order counts: ['origin', 'seq'] is accepted, while ['seq', 'origin'] falls through to the
  // error below, as does a repeated name or a list of three.
  if (t.size() == 2 && t[0] == "origin" && t[1] == "seq") {
    return std::optional<d::JoinKeyMode>{d::JoinKeyMode{K::OriginSeq, {}}};
  }
  // Rebuilds the caller's list for the message, quoting each name so that stray spaces or an odd
  // character can be seen.
  std::string list = "[";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) list += ", ";
    list += core::json::debug_quote(t[i]);
  }
  list += "]";
  raise_derira(fmt::format(
      "group_by shape {} not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']", list));
  return std::nullopt;
}

// Sources ignore the input pointer, which is null from MeshQuery and from an empty builder. They
// start a new tree instead of wrapping one.
PlanResult build_at(const d::ExecutionPlan*, A& a) { return wrap(d::AtRead{*a.origin, d::SeqNum{*a.seq}}); }
PlanResult build_between(const d::ExecutionPlan*, A& a) {
  // The range is half open, so equal bounds would select nothing and are refused: start 5 with end
  // 5 fails, while start 5 with end 6 reads just seq 5.
  if (*a.start >= *a.end) {
    raise_derira(fmt::format("between: start ({}) must be < end ({})", *a.start, *a.end));
    return std::nullopt;
  }
  return wrap(d::BetweenRead{*a.origin, d::SeqNum{*a.start}, d::SeqNum{*a.end}});
}
PlanResult build_latest(const d::ExecutionPlan*, A& a) { return wrap(d::LatestRead{*a.origin}); }
PlanResult build_filter(const d::ExecutionPlan* in, A& a) {
  // The predicate is stored in its wire form, so the plan keeps no link to the Python predicate
  // object.
  return wrap(d::Filter{d::child(node_copy(*in)), predicate_of(a.predicate).to_wire()});
}
PlanResult build_count(const d::ExecutionPlan* in, A& a) {
  // Grouping is checked before the input tree is copied, so a refused call does not pay for the
  // copy. The other aggregates do the same.
  auto g = parse_group_by(a.group_by);
  if (!g) return std::nullopt;
  return wrap(d::AggregateCount{d::child(node_copy(*in)), *g});
}
// Sum and Avg share this builder because they differ in nothing but the kind stored in the node.
template <d::NumericAggregateKind Kind>
PlanResult build_numeric(const d::ExecutionPlan* in, A& a) {
  auto g = parse_group_by(a.group_by);
  if (!g) return std::nullopt;
  return wrap(d::AggregateNumeric{d::child(node_copy(*in)), *g, std::string(*a.field), Kind});
}
template <d::NumericReductionKind::Kind Kind>
PlanResult build_reduction(const d::ExecutionPlan* in, A& a) {
  // Stays 0 for Min and Max, whose nodes carry it along without having taken it from the caller.
  double p = 0;
  if constexpr (Kind == d::NumericReductionKind::Kind::Percentile) {
    p = *a.p;
    // The finite test is needed for NaN, for which both comparisons are false. The ends are
    // included: 0.0 and 1.0 are accepted and 1.01 is refused. This runs before the grouping check,
    // so p is reported first when both are wrong.
    if (!std::isfinite(p) || p < 0.0 || p > 1.0) {
      raise_derira("percentile: p must be in [0.0, 1.0], got " + plain(p));
      return std::nullopt;
    }
  }
  auto g = parse_group_by(a.group_by);
  if (!g) return std::nullopt;
  return wrap(d::AggregateReduction{d::child(node_copy(*in)), *g, std::string(*a.field), {Kind, p}});
}
PlanResult build_distinct(const d::ExecutionPlan* in, A& a) {
  auto g = parse_group_by(a.group_by);
  if (!g) return std::nullopt;
  return wrap(d::AggregateDistinct{d::child(node_copy(*in)), *g, std::string(*a.field)});
}
PlanResult build_window(const d::ExecutionPlan* in, A& a) {
  // The size is unsigned, so zero is the one value to refuse; a negative number does not get past
  // the conversion.
  if (*a.size < 1) {
    raise_derira("window: size must be >= 1");
    return std::nullopt;
  }
  return wrap(d::Window{d::child(node_copy(*in)), {*a.size}});
}

// A finite, non-negative watermark; 2^64 s or more saturates at the largest duration. Anything
// else (negative, NaN, +inf) is the default of 5 s.
d::Duration watermark_of(std::optional<double> secs) {
  // A missing watermark becomes 5.0 seconds and then takes the same path as a given one.
  const double v = secs.value_or(5.0);
  // This test must come before duration_from_secs, which casts to an unsigned integer; for NaN,
  // infinity or -1 and below that cast is undefined behaviour.
  if (!std::isfinite(v) || v < 0) return {5, 0};
  // The helper returns nothing from 2^64 seconds on. A call with 1e30 therefore ends up with the
  // largest whole second count plus 999999999 nanoseconds, not with an error.
  return duration_from_secs(v).value_or(d::Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999});
}

PlanResult build_join(const d::ExecutionPlan* in, A& a) {
  // The accepted names in one place. A new kind needs an entry here, a word in the error text
  // below and a name in the table inside query_repr.
  static constexpr std::pair<std::string_view, d::JoinKind> kKinds[] = {
      {"inner", d::JoinKind::Inner}, {"left_outer", d::JoinKind::LeftOuter},
      {"right_outer", d::JoinKind::RightOuter}, {"full_outer", d::JoinKind::FullOuter}};
  const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds), [&](auto& k) { return k.first == *a.kind; });
  if (kind == std::end(kKinds)) {
    raise_derira(fmt::format(
        "join kind '{}' not recognised; expected one of: inner, left_outer, right_outer, full_outer", *a.kind));
    return std::nullopt;
  }
  // Kept when the argument is missing, None or "hash_broadcast". The spelled-out default has to be
  // excluded in the second test, or it would be reported as unknown.
  d::JoinStrategy strategy = d::JoinStrategy::HashBroadcast;
  if (a.strategy && *a.strategy == "sort_merge") {
    strategy = d::JoinStrategy::SortMerge;
  } else if (a.strategy && *a.strategy != "hash_broadcast") {
    raise_derira(fmt::format(
        "join strategy '{}' not recognised; expected one of: hash_broadcast, sort_merge", *a.strategy));
    return std::nullopt;
  }
  using K = d::JoinKeyMode::Kind;
  // Every text is accepted as a key: one that is not an exact match becomes a payload field path.
  // So "origin,seq" joins on both row keys, while "origin, seq" with a space looks for a field of
  // that name, and "seq,origin" likewise.
  d::JoinKeyMode key = *a.key == "origin"       ? d::JoinKeyMode{K::Origin, {}}
                       : *a.key == "seq"        ? d::JoinKeyMode{K::Seq, {}}
                       : *a.key == "origin,seq" ? d::JoinKeyMode{K::OriginSeq, {}}
                                                : d::JoinKeyMode{K::Field, std::string(*a.key)};
  // Both sides are copied, so the same query object may serve as left and right. The left side is
  // the input, which for a builder is its pipeline so far.
  return wrap(d::HashJoin{d::child(node_copy(*in)), d::child(node_copy(plan_of(a.right))), std::move(key),
                          kind->second, strategy, watermark_of(a.watermark_secs)});
}

// ---- constructor tables ----

struct OpSpec {
  // Also completes the display name, "MeshQuery.sum" or "QueryBuilder.sum", and opens the message
  // about a builder without a source.
  const char* name;
  // The parameters after the input (all of them for a source).
  std::span<const Param<A>> params;
  // Leaves out the input, so query_static adds one for operators that have an input. For sum it is
  // 1 (field), and MeshQuery.sum requires 2 (inner and field). Required parameters must come
  // first, as the number counts from the front.
  std::size_t required;  // of `params`
  // Returns nullopt after raising the Python error itself, so the callers add none. For a source
  // the input may be null; for other operators the callers guarantee one.
  PlanResult (*build)(const d::ExecutionPlan* input, A& args);
  // True for operators that begin a pipeline. It decides whether the static form expects a leading
  // query and whether an empty builder is acceptable.
  bool source;
  // The MeshQuery form's and the builder form's parameter names.
  std::span<const char* const> static_names;
  std::span<const char* const> builder_names;
};

// Each parameter table pairs with the name array after it. Arguments are bound by position in the
// names and converted by position in the table, so the two must list the same parameters in the
// same order, apart from the leading input name.
constexpr Param<A> kAtParams[] = {req<&A::origin>("origin"), req<&A::seq>("seq")};
constexpr const char* kAtNames[] = {"origin", "seq"};
constexpr Param<A> kBetweenParams[] = {req<&A::origin>("origin"), req<&A::start>("start"), req<&A::end>("end")};
constexpr const char* kBetweenNames[] = {"origin", "start", "end"};
constexpr Param<A> kLatestParams[] = {req<&A::origin>("origin")};
constexpr const char* kLatestNames[] = {"origin"};
constexpr Param<A> kFilterParams[] = {
    {"predicate", "", &convert_instance<&A::predicate, predicate_type, kPredicateName>, true}};
constexpr const char* kFilterNames[] = {"inner", "predicate"};
constexpr Param<A> kCountParams[] = {kGroupBy};
constexpr const char* kCountNames[] = {"inner", "group_by"};
// One table for sum, avg, min, max and distinct_count, which take the same arguments and differ in
// their build functions.
constexpr Param<A> kFieldParams[] = {req<&A::field>("field"), kGroupBy};
constexpr const char* kFieldNames[] = {"inner", "field", "group_by"};
constexpr Param<A> kPercentileParams[] = {req<&A::field>("field"), req<&A::p>("p"), kGroupBy};
constexpr const char* kPercentileNames[] = {"inner", "field", "p", "group_by"};
constexpr Param<A> kWindowParams[] = {req<&A::size>("size")};
constexpr const char* kWindowNames[] = {"inner", "size"};
// The right side must be a finished MeshQuery, in the builder form too. The watermark is marked as
// required here although the operator's count of 3 lets it be omitted; convert_op_args gives that
// combination its meaning.
constexpr Param<A> kJoinParams[] = {
    {"right", "", &convert_instance<&A::right, mesh_query_type, kMeshQueryName>, true},
    req<&A::kind>("kind"), req<&A::key>("key"), opt<&A::strategy>("strategy"), kWatermark};
constexpr const char* kJoinNames[] = {"left", "right", "kind", "key", "strategy", "watermark_secs"};

// Drops the leading input name for the builder form, where the builder itself is the input:
// {"inner", "field", "group_by"} becomes {"field", "group_by"}. The result views the same array
// and copies nothing.
constexpr std::span<const char* const> tail(std::span<const char* const> names, bool source) {
  return source ? names : names.subspan(1);
}

// A source has no input name to drop, so it uses one name array for both forms.
constexpr OpSpec kAt{"at", kAtParams, 2, build_at, true, kAtNames, kAtNames};
constexpr OpSpec kBetween{"between", kBetweenParams, 3, build_between, true, kBetweenNames, kBetweenNames};
constexpr OpSpec kLatest{"latest", kLatestParams, 1, build_latest, true, kLatestNames, kLatestNames};
constexpr OpSpec kFilter{"filter", kFilterParams, 1, build_filter, false, kFilterNames, tail(kFilterNames, false)};
constexpr OpSpec kCount{"count", kCountParams, 0, build_count, false, kCountNames, tail(kCountNames, false)};
constexpr OpSpec kSum{"sum", kFieldParams, 1, build_numeric<d::NumericAggregateKind::Sum>, false, kFieldNames,
                      tail(kFieldNames, false)};
constexpr OpSpec kAvg{"avg", kFieldParams, 1, build_numeric<d::NumericAggregateKind::Avg>, false, kFieldNames,
                      tail(kFieldNames, false)};
constexpr OpSpec kMin{"min", kFieldParams, 1, build_reduction<d::NumericReductionKind::Kind::Min>, false,
                      kFieldNames, tail(kFieldNames, false)};
constexpr OpSpec kMax{"max", kFieldParams, 1, build_reduction<d::NumericReductionKind::Kind::Max>, false,
                      kFieldNames, tail(kFieldNames, false)};
// Two required parameters, field and p, which makes three in the static form. Min and max use the
// same build template but have no p in their signatures.
constexpr OpSpec kPercentile{"percentile", kPercentileParams, 2,
                             build_reduction<d::NumericReductionKind::Kind::Percentile>, false, kPercentileNames,
                             tail(kPercentileNames, false)};
constexpr OpSpec kDistinct{"distinct_count", kFieldParams, 1, build_distinct, false, kFieldNames,
                           tail(kFieldNames, false)};
constexpr OpSpec kWindow{"window", kWindowParams, 1, build_window, false, kWindowNames, tail(kWindowNames, false)};
constexpr OpSpec kJoin{"join", kJoinParams, 3, build_join, false, kJoinNames, tail(kJoinNames, false)};

// Converts the arguments of `params` bound into `bound`, in order, as convert_params does.
bool convert_op_args(const OpSpec& s, PyObject* const* bound, A& out) {
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    const Param<A>& p = s.params[i];
    // A required parameter is skipped only when it is absent, an optional one also when it is
    // None. This is how the watermark works: left out, it is null and the default applies; passed
    // as None, it reaches the converter and is refused.
    if (p.required ? bound[i] == nullptr : !given(bound[i])) continue;
    if (auto failed = p.convert(bound[i], out)) {
      // Stops at the first failure, so the caller learns of the earliest bad argument in table
      // order, with its name attached.
      raise_noted(*failed, p.name);
      return false;
    }
  }
  return true;
}

Ref new_query(d::ExecutionPlan plan) { return box(mesh_query_type(), std::move(plan)); }

// The operator is a template argument because a Python method table entry holds a bare function
// pointer with no room for extra data. Each OpSpec thus yields a function of its own.
template <const OpSpec& S>
PyObject* query_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Must stay alive as long as the signature, which keeps the pointer from c_str().
  const std::string display = std::string("MeshQuery.") + S.name;
  const Signature sig{display.c_str(), S.static_names, S.required + (S.source ? 0 : 1)};
  // Room for eight arguments; the longest list is that of join, with six names. An operator with
  // more than eight needs a larger array here and in builder_method.
  PyObject* bound[8] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  const d::ExecutionPlan* input = nullptr;
  PyObject* const* rest = bound;
  if (!S.source) {
    const char* input_name = S.static_names[0];
    // The input is checked before the remaining arguments are converted, so a wrong first argument
    // is the one reported. Its name is taken from the operator's list, which is why join speaks of
    // "left" and the others of "inner".
    if (!PyObject_TypeCheck(bound[0], mesh_query_type())) {
      raise_noted(not_instance(bound[0], kMeshQueryName), input_name);
      return nullptr;
    }
    input = &plan_of(bound[0]);
    // Skips the input, so that slot i matches entry i of the parameter table again.
    rest = bound + 1;
  }
  A a;
  if (!convert_op_args(S, rest, a)) return nullptr;
  auto plan = S.build(input, a);
  return plan ? new_query(std::move(*plan)).release() : nullptr;
}

using BuilderState = std::optional<d::ExecutionPlan>;

// Differs from query_static in where the input comes from: the plan held by the builder instead of
// a first argument. The parameter table and the build function are the same.
template <const OpSpec& S>
PyObject* builder_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::string display = std::string("QueryBuilder.") + S.name;
  const Signature sig{display.c_str(), S.builder_names, S.required};
  PyObject* bound[8] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  A a;
  if (!convert_op_args(S, bound, a)) return nullptr;
  const BuilderState& state = unbox<BuilderState>(self);
  // Comes after the argument conversion, so a bad argument on an empty builder is reported before
  // the missing source.
  if (!S.source && !state) {
    raise_derira(fmt::format(
        "{}: builder has no source \xe2\x80\x94 call .at(...), .between(...), or .latest(...) first", S.name));
    return nullptr;
  }
  // A source called on a builder that already has a plan gets that plan as input and ignores it.
  // The old pipeline is left behind: at(...).count().latest(7) is the same query as latest(7).
  auto plan = S.build(state ? &*state : nullptr, a);
  if (!plan) return nullptr;
  // Boxes a new builder and leaves `self` as it was, so one builder can be the starting point of
  // several different pipelines.
  return box(query_builder_type(), BuilderState(std::move(*plan))).release();
}

// ---- MeshQuery ----

std::string query_repr(const d::ExecutionPlan& plan) {
  // Describes the root operator alone and does not walk the inputs: a count over a filter over a
  // range read prints as "MeshQuery.count(...)".
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        using core::json::debug_quote;
        if constexpr (std::is_same_v<T, d::AtRead>) {
          // The origin is padded to 16 hex digits, so 255 prints as 0x00000000000000ff. The
          // lineage form further down uses the short style and prints 0xff.
          return fmt::format("MeshQuery.at(origin=0x{:016x}, seq={})", x.origin, x.seq.value);
        } else if constexpr (std::is_same_v<T, d::BetweenRead>) {
          return fmt::format("MeshQuery.between(origin=0x{:016x}, start={}, end={})", x.origin, x.start.value,
                             x.end.value);
        } else if constexpr (std::is_same_v<T, d::LatestRead>) {
          return fmt::format("MeshQuery.latest(origin=0x{:016x})", x.origin);
        } else if constexpr (std::is_same_v<T, d::Filter>) {
          return "MeshQuery.filter(...)";
        } else if constexpr (std::is_same_v<T, d::LineageEmit>) {
          return fmt::format("MeshQuery.lineage_emit(origin={:#x}, direction={}, entries=<{} entries>)", x.origin,
                             x.direction == d::LineageDirection::Back ? "Back" : "Forward", x.entries.size());
        } else if constexpr (std::is_same_v<T, d::AggregateCount>) {
          return "MeshQuery.count(...)";
        } else if constexpr (std::is_same_v<T, d::AggregateNumeric>) {
          return fmt::format("MeshQuery.{}(field={})", x.kind == d::NumericAggregateKind::Sum ? "sum" : "avg",
                             debug_quote(x.field_path));
        } else if constexpr (std::is_same_v<T, d::AggregateReduction>) {
          using K = d::NumericReductionKind::Kind;
          // Percentile comes first because it is the one reduction with a p to show; what is left
          // is Min or Max.
          if (x.kind.kind == K::Percentile) {
            return fmt::format("MeshQuery.percentile(field={}, p={})", debug_quote(x.field_path), plain(x.kind.p));
          }
          return fmt::format("MeshQuery.{}(field={})", x.kind.kind == K::Min ? "min" : "max",
                             debug_quote(x.field_path));
        } else if constexpr (std::is_same_v<T, d::AggregateDistinct>) {
          return fmt::format("MeshQuery.distinct_count(field={})", debug_quote(x.field_path));
        } else if constexpr (std::is_same_v<T, d::Window>) {
          return fmt::format("MeshQuery.window(size={})", x.spec.size);
        } else if constexpr (std::is_same_v<T, d::HashJoin>) {
          // Indexed by the numeric value of the join kind, so the names must stand in the order in
          // which the enum declares its values.
          static constexpr const char* kKinds[] = {"Inner", "LeftOuter", "RightOuter", "FullOuter"};
          return fmt::format("MeshQuery.join(kind={})", kKinds[static_cast<int>(x.kind)]);
        } else {
          // Catches operators of the plan type that have no branch above, so the visitor compiles
          // for every alternative and still returns a text.
          return "MeshQuery.not_yet_implemented(...)";
        }
      },
      plan.root.op);
}

PyObject* query_repr_slot(PyObject* self) { return new_str(query_repr(plan_of(self))).release(); }

// The order here is the one callers use by position: origin, entries, direction. The entries are
// marked as required, so None reaches convert_entries and is refused as not being a sequence.
constexpr Param<A> kLineageParams[] = {
    req<&A::origin>("origin"), {"entries", "", &convert_entries, true}, req<&A::direction>("direction")};
constexpr const char* kLineageNames[] = {"origin", "entries", "direction"};
constexpr Signature kLineageSignature{"MeshQuery.lineage_emit", kLineageNames, 3};

PyObject* query_lineage_emit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[3];
  if (!bind_arguments(kLineageSignature, args, nargs, kwnames, bound)) return nullptr;
  A a;
  if (!convert_params(kLineageParams, bound, a)) return nullptr;
  d::LineageDirection direction;
  // The texts are matched exactly, in lower case; "Back" is refused, although the repr prints the
  // direction that way.
  if (*a.direction == "back") {
    direction = d::LineageDirection::Back;
  } else if (*a.direction == "forward") {
    direction = d::LineageDirection::Forward;
  } else {
    raise_derira(fmt::format("lineage direction '{}' not recognised; expected 'back' or 'forward'", *a.direction));
    return nullptr;
  }
  // The entries are moved out of the argument struct, which is not used again. An empty sequence
  // is accepted and gives a node without entries.
  return new_query(wrap(d::LineageEmit{*a.origin, direction, std::move(a.entries)})).release();
}

// Returns a builder with no plan. Until a source method is called on it, the pipeline methods and
// build() raise an error.
PyObject* query_builder_new(PyObject*, PyObject*) { return box(query_builder_type(), BuilderState{}).release(); }

// The two macros differ in METH_STATIC. A static method is called without an object, which is why
// those functions leave their first parameter unnamed.
#define VYX_STATIC(name, fn, doc) {name, fastcall_method(fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc}
#define VYX_METHOD(name, fn, doc) {name, fastcall_method(fn), METH_FASTCALL | METH_KEYWORDS, doc}

// The defaults written in these signature lines are text for Python's introspection; the behaviour
// comes from the operator tables. A changed default must be changed in both places.
PyMethodDef g_query_methods[] = {
    VYX_STATIC("at", query_static<kAt>, "at(origin, seq)\n--\n\nThe event at `seq` of chain `origin` (no row when absent)."),
    VYX_STATIC("between", query_static<kBetween>,
               "between(origin, start, end)\n--\n\nThe events of chain `origin` with start <= seq < end; start must "
               "be below end."),
    VYX_STATIC("latest", query_static<kLatest>, "latest(origin)\n--\n\nThe event at the chain's greatest seq."),
    VYX_STATIC("filter", query_static<kFilter>,
               "filter(inner, predicate)\n--\n\nThe rows of `inner` for which the predicate holds, unchanged. The "
               "predicate sees \"origin\", \"seq\" and the scalar fields of a JSON-object payload."),
    VYX_STATIC("count", query_static<kCount>,
               "count(inner, group_by=None)\n--\n\nThe number of rows, overall or per group; group_by is None, [], "
               "['origin'], ['seq'] or ['origin', 'seq']."),
    VYX_STATIC("sum", query_static<kSum>, "sum(inner, field, group_by=None)\n--\n\nThe sum of a numeric field."),
    VYX_STATIC("avg", query_static<kAvg>,
               "avg(inner, field, group_by=None)\n--\n\nThe mean over the rows whose field is a number (true counts "
               "as 1, false as 0); other rows count in neither sum nor count."),
    VYX_STATIC("min", query_static<kMin>, "min(inner, field, group_by=None)\n--\n\nThe smallest value of a numeric field."),
    VYX_STATIC("max", query_static<kMax>, "max(inner, field, group_by=None)\n--\n\nThe largest value of a numeric field."),
    VYX_STATIC("percentile", query_static<kPercentile>,
               "percentile(inner, field, p, group_by=None)\n--\n\nThe lower neighbour at rank p: the value at index "
               "floor((n - 1) * p) of the sorted values (p 0.5 over four values is the second smallest)."),
    VYX_STATIC("distinct_count", query_static<kDistinct>,
               "distinct_count(inner, field, group_by=None)\n--\n\nThe exact number of distinct values of the "
               "field's compact JSON text (the string \"7\" and the number 7 differ). Every distinct text is held "
               "in memory until the end; there is no memory bound."),
    VYX_STATIC("window", query_static<kWindow>,
               "window(inner, size)\n--\n\nTumbling windows of `size` sequence numbers: one row per non-empty window, "
               "read with ResultRow.decode_window()."),
    VYX_STATIC("join", query_static<kJoin>,
               "join(left, right, kind, key, strategy=None, watermark_secs=5.0)\n--\n\nJoins two queries: kind "
               "inner, left_outer, right_outer or full_outer; key origin, seq, origin,seq or a payload path; "
               "strategy hash_broadcast (default; the build side may hold 256 MiB) or sort_merge (unbounded). The "
               "watermark is carried, not used. Rows are read with ResultRow.decode_joined()."),
    VYX_STATIC("lineage_emit", query_lineage_emit,
               "lineage_emit(origin, entries, direction)\n--\n\nOne row per LineageEntry of a walk the caller made "
               "(seq = tip_seq or 0, empty payload); direction is 'back' or 'forward'."),
    {"builder", query_builder_new, METH_NOARGS | METH_STATIC,
     "builder()\n--\n\nA new, empty QueryBuilder."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_query_slots[] = {
    {Py_tp_doc, const_cast<char*>("One DeriRA query, immutable, built by the static methods (one per operator) or "
                                  "by MeshQuery.builder(); run it with MeshQueryRunner.execute.")},
    {Py_tp_methods, g_query_methods},
    {Py_tp_repr, reinterpret_cast<void*>(query_repr_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::ExecutionPlan>)},
    {0, nullptr},
};
// Without the disallow flag Python could call MeshQuery() and get an object whose plan was never
// constructed. QueryBuilder and Predicate set the flag for the same reason.
PyType_Spec g_query_spec = {"_vyx.MeshQuery", sizeof(Boxed<d::ExecutionPlan>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_query_slots};
PyTypeObject* g_query_type = nullptr;

// ---- QueryBuilder ----

PyObject* builder_build(PyObject* self, PyObject*) {
  const BuilderState& state = unbox<BuilderState>(self);
  if (!state) {
    raise_derira("build: builder has no source \xe2\x80\x94 call .at(...), .between(...), or .latest(...) first");
    return nullptr;
  }
  // Copies the plan out, so the builder can go on being extended, or built again, without touching
  // the query returned here.
  return new_query(*state).release();
}

PyObject* builder_repr(PyObject* self) {
  const BuilderState& state = unbox<BuilderState>(self);
  // Wraps the query's text: after latest and window(10) this gives
  // "QueryBuilder(state=MeshQuery.window(size=10))".
  return new_str(state ? "QueryBuilder(state=" + query_repr(*state) + ")" : std::string("QueryBuilder(empty)"))
      .release();
}

PyMethodDef g_builder_methods[] = {
    VYX_METHOD("at", builder_method<kAt>, "at($self, origin, seq)\n--\n\nStarts over from a point read."),
    VYX_METHOD("between", builder_method<kBetween>, "between($self, origin, start, end)\n--\n\nStarts over from a range read."),
    VYX_METHOD("latest", builder_method<kLatest>, "latest($self, origin)\n--\n\nStarts over from a tip read."),
    VYX_METHOD("filter", builder_method<kFilter>, "filter($self, predicate)\n--\n\nMeshQuery.filter on the pipeline."),
    VYX_METHOD("count", builder_method<kCount>, "count($self, group_by=None)\n--\n\nMeshQuery.count on the pipeline."),
    VYX_METHOD("sum", builder_method<kSum>, "sum($self, field, group_by=None)\n--\n\nMeshQuery.sum on the pipeline."),
    VYX_METHOD("avg", builder_method<kAvg>, "avg($self, field, group_by=None)\n--\n\nMeshQuery.avg on the pipeline."),
    VYX_METHOD("min", builder_method<kMin>, "min($self, field, group_by=None)\n--\n\nMeshQuery.min on the pipeline."),
    VYX_METHOD("max", builder_method<kMax>, "max($self, field, group_by=None)\n--\n\nMeshQuery.max on the pipeline."),
    VYX_METHOD("percentile", builder_method<kPercentile>,
               "percentile($self, field, p, group_by=None)\n--\n\nMeshQuery.percentile on the pipeline."),
    VYX_METHOD("distinct_count", builder_method<kDistinct>,
               "distinct_count($self, field, group_by=None)\n--\n\nMeshQuery.distinct_count on the pipeline."),
    VYX_METHOD("window", builder_method<kWindow>, "window($self, size)\n--\n\nMeshQuery.window on the pipeline."),
    VYX_METHOD("join", builder_method<kJoin>,
               "join($self, right, kind, key, strategy=None, watermark_secs=5.0)\n--\n\nMeshQuery.join with the "
               "pipeline as the left input."),
    {"build", builder_build, METH_NOARGS, "build($self)\n--\n\nThe MeshQuery built so far; the builder is unchanged."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_builder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Chains MeshQuery constructors: a source (at, between, latest), pipeline methods, "
                                  "then build(). Every method returns a new builder.")},
    {Py_tp_methods, g_builder_methods},
    {Py_tp_repr, reinterpret_cast<void*>(builder_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<BuilderState>)},
    {0, nullptr},
};
PyType_Spec g_builder_spec = {"_vyx.QueryBuilder", sizeof(Boxed<BuilderState>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_builder_slots};
PyTypeObject* g_builder_type = nullptr;

// ---- Predicate ----

struct LeafArgs {
  // `text` is one slot for the second argument of the text leaves, whether the method calls it
  // value, version, prefix or pattern.
  std::optional<std::string_view> field, text;
  // `a` holds the threshold or the lower bound, `b` the upper bound.
  std::optional<double> a, b;
};

// Every leaf puts its field on this one axis, so predicates made from Python differ in the field
// name and not in the axis. The name is copied into the key.
mesh::capability::TagKey key_of(std::string_view field) {
  return {mesh::capability::TaxonomyAxis::Dorozivod, std::string(field)};
}

Ref new_predicate(Predicate p) { return box(predicate_type(), std::move(p)); }

// Generates the leaves that compare text, and exists. Name is the display name, Second the name of
// the second parameter, Member the slot for it, and Leaf the predicate type to build.
template <const char* Name, const char* Second, std::optional<std::string_view> LeafArgs::*Member, class Leaf>
PyObject* text_leaf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param<LeafArgs> params[] = {required_param<&LeafArgs::field>("field", ""),
                                               required_param<Member>(Second, "")};
  static constexpr auto names = param_names(params);
  // A terminator as the first character of Second marks a leaf without a second parameter. The
  // tables always have two entries; n limits how many are bound, required and converted.
  const std::size_t n = Second[0] == '\0' ? 1 : 2;
  const Signature sig{Name, std::span(names.data(), n), n};
  PyObject* bound[2] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  LeafArgs a;
  // Written out because the table may be longer than the signature: it stops at n and does not go
  // on to a parameter that was never bound.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto failed = params[i].convert(bound[i], a)) {
      raise_noted(*failed, params[i].name);
      return nullptr;
    }
  }
  // Has to be a compile-time branch: Exists is built from a key alone, so the two-value form below
  // is not to be instantiated for it.
  if constexpr (std::is_same_v<Leaf, Predicate::Exists>) {
    return new_predicate(Predicate::Exists{key_of(*a.field)}).release();
  } else {
    return new_predicate(Leaf{key_of(*a.field), std::string(*(a.*Member))}).release();
  }
}

template <const char* Name, class Leaf>
PyObject* threshold_leaf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Function-level constants, one set for each instantiation. The names are derived from the
  // table, so the signature and the converters cannot drift apart.
  static constexpr Param<LeafArgs> params[] = {required_param<&LeafArgs::field>("field", ""),
                                               required_param<&LeafArgs::a>("threshold", "")};
  static constexpr auto names = param_names(params);
  const Signature sig{Name, names, 2};
  PyObject* bound[2] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  LeafArgs a;
  if (!convert_params(params, bound, a)) return nullptr;
  return new_predicate(Leaf{key_of(*a.field), *a.a}).release();
}

// "min" and "max" land in the same two slots that the threshold leaves draw from, with min in the
// first.
constexpr Param<LeafArgs> kRangeParams[] = {required_param<&LeafArgs::field>("field", ""),
                                            required_param<&LeafArgs::a>("min", ""),
                                            required_param<&LeafArgs::b>("max", "")};
constexpr auto kRangeNames = param_names(kRangeParams);
constexpr Signature kRangeSignature{"Predicate.numeric_in_range", kRangeNames, 3};

PyObject* numeric_in_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[3] = {};
  if (!bind_arguments(kRangeSignature, args, nargs, kwnames, bound)) return nullptr;
  LeafArgs a;
  if (!convert_params(kRangeParams, bound, a)) return nullptr;
  // Equal bounds pass, and 3 to 3 matches exactly 3; 5 to 1 is refused, as is a NaN or infinite
  // bound. A single message covers these cases and prints both values.
  if (!std::isfinite(*a.a) || !std::isfinite(*a.b) || !(*a.a <= *a.b)) {
    raise_derira(fmt::format("numeric_in_range: requires finite min <= max (got min={}, max={})", plain(*a.a),
                             plain(*a.b)));
    return nullptr;
  }
  return new_predicate(Predicate::NumericInRange{key_of(*a.field), *a.a, *a.b}).release();
}

// The predicates of a sequence (not a str), copied; nullopt with TypeError naming `param`.
std::optional<std::vector<Predicate>> predicates_of(PyObject* arg) {
  // A str passes the sequence test, so it is refused by name. The error then speaks of the whole
  // argument and not of its first character.
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
    raise_noted(not_instance(arg, "Sequence[Predicate]"), "predicates");
    return std::nullopt;
  }
  Ref items = Ref::steal(PySequence_Fast(arg, "expected a sequence"));
  // Here the exception raised by PySequence_Fast is left pending and becomes the one the caller
  // sees, unlike in convert_entries, which replaces it.
  if (!items) return std::nullopt;
  std::vector<Predicate> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyObject_TypeCheck(e, predicate_type())) {
      raise_noted(not_instance(e, kPredicateName), "predicates");
      return std::nullopt;
    }
    // A copy of the whole predicate, so a child can be used in several combinations, and the list
    // can change later, without affecting the result.
    out.push_back(predicate_of(e));
  }
  return out;
}

constexpr const char* kPredicatesNames[] = {"predicates"};
constexpr const char* kPredicateNames[] = {"predicate"};

// One body for and_ and or_, with Or picking the name and the combining function. An empty
// sequence is allowed and passed on as an empty set of children.
template <bool Or>
PyObject* connective(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{Or ? "Predicate.or_" : "Predicate.and_", kPredicatesNames, 1};
  PyObject* bound[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  auto children = predicates_of(bound[0]);
  if (!children) return nullptr;
  return new_predicate(Or ? Predicate::any_of(std::move(*children)) : Predicate::all_of(std::move(*children)))
      .release();
}

PyObject* negation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{"Predicate.not_", kPredicateNames, 1};
  PyObject* bound[1] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
  // The type must be tested before predicate_of, which unboxes without looking.
  if (!PyObject_TypeCheck(bound[0], predicate_type())) {
    raise_noted(not_instance(bound[0], kPredicateName), "predicate");
    return nullptr;
  }
  return new_predicate(Predicate::negate(predicate_of(bound[0]))).release();
}

PyObject* predicate_repr(PyObject* self) {
  return new_str("Predicate(" + predicate_of(self).debug_string() + ")").release();
}

// Arrays with names of their own, because the leaf templates take these texts as template
// arguments and a string literal is not allowed there.
constexpr char kExists[] = "Predicate.exists";
constexpr char kEquals[] = "Predicate.equals";
constexpr char kAtLeast[] = "Predicate.numeric_at_least";
constexpr char kAtMost[] = "Predicate.numeric_at_most";
constexpr char kSemver[] = "Predicate.semver_at_least";
constexpr char kPrefix[] = "Predicate.string_prefix";
constexpr char kMatches[] = "Predicate.string_matches";
constexpr char kNone[] = "";
constexpr char kValue[] = "value";
constexpr char kVersion[] = "version";
constexpr char kPrefixName[] = "prefix";
constexpr char kPattern[] = "pattern";

// The parentheses around the templates with several arguments are needed: the preprocessor would
// otherwise split VYX_STATIC's arguments at the commas between the angle brackets.
PyMethodDef g_predicate_methods[] = {
    VYX_STATIC("exists", (text_leaf<kExists, kNone, &LeafArgs::text, Predicate::Exists>),
               "exists(field)\n--\n\nThe field is present (\"origin\", \"seq\" or a scalar payload member)."),
    VYX_STATIC("equals", (text_leaf<kEquals, kValue, &LeafArgs::text, Predicate::Equals>),
               "equals(field, value)\n--\n\nThe field's text equals `value` (origin is 16 hex digits, seq decimal)."),
    VYX_STATIC("numeric_at_least", (threshold_leaf<kAtLeast, Predicate::NumericAtLeast>),
               "numeric_at_least(field, threshold)\n--\n\nThe field read as a number is >= threshold."),
    VYX_STATIC("numeric_at_most", (threshold_leaf<kAtMost, Predicate::NumericAtMost>),
               "numeric_at_most(field, threshold)\n--\n\nThe field read as a number is <= threshold."),
    VYX_STATIC("numeric_in_range", numeric_in_range,
               "numeric_in_range(field, min, max)\n--\n\nmin <= field <= max; both bounds finite and min <= max."),
    VYX_STATIC("semver_at_least", (text_leaf<kSemver, kVersion, &LeafArgs::text, Predicate::SemverAtLeast>),
               "semver_at_least(field, version)\n--\n\nThe field read as a version is >= version."),
    VYX_STATIC("string_prefix", (text_leaf<kPrefix, kPrefixName, &LeafArgs::text, Predicate::StringPrefix>),
               "string_prefix(field, prefix)\n--\n\nThe field's text starts with prefix."),
    VYX_STATIC("string_matches", (text_leaf<kMatches, kPattern, &LeafArgs::text, Predicate::StringMatches>),
               "string_matches(field, pattern)\n--\n\nThe pattern occurs in the field's text (a plain substring)."),
    VYX_STATIC("and_", connective<false>, "and_(predicates)\n--\n\nEvery child holds (an empty list always holds)."),
    VYX_STATIC("or_", connective<true>, "or_(predicates)\n--\n\nSome child holds (an empty list never holds)."),
    VYX_STATIC("not_", negation, "not_(predicate)\n--\n\nThe child does not hold."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_predicate_slots[] = {
    {Py_tp_doc, const_cast<char*>("A row filter for MeshQuery.filter, immutable; built by the static methods and "
                                  "combined with and_, or_ and not_.")},
    {Py_tp_methods, g_predicate_methods},
    {Py_tp_repr, reinterpret_cast<void*>(predicate_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Predicate>)},
    {0, nullptr},
};
PyType_Spec g_predicate_spec = {"_vyx.Predicate", sizeof(Boxed<Predicate>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_predicate_slots};
PyTypeObject* g_predicate_type = nullptr;

// ---- LineageEntry ----

struct EntryArgs {
  // Separate from QueryArgs because these values fill one entry and not an operator. The depth is
  // 32 bits wide, so a larger number is refused on conversion.
  std::optional<std::uint64_t> origin;
  std::optional<std::uint32_t> depth;
  std::optional<std::uint64_t> tip_seq;
};
constexpr Param<EntryArgs> kEntryParams[] = {
    required_param<&EntryArgs::origin>("origin", "The chain's origin."),
    required_param<&EntryArgs::depth>("depth", "Hops from the walk's start (0 for the start)."),
    param<&EntryArgs::tip_seq>("tip_seq", "The chain's best-known tip, or None."),
};
// Taken from the table above, so a renamed parameter changes the signature as well. The required
// count below still has to be kept by hand.
constexpr auto kEntryNames = param_names(kEntryParams);
constexpr Signature kEntrySignature{"LineageEntry", kEntryNames, 2};

PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* bound[3] = {};
  if (!bind_arguments(kEntrySignature, args, kwargs, bound)) return nullptr;
  EntryArgs a;
  if (!convert_params(kEntryParams, bound, a)) return nullptr;
  // An unknown tip stays empty and is not turned into 0, so Python can tell None from a chain
  // whose tip really is 0.
  std::optional<d::SeqNum> tip;
  if (a.tip_seq) tip = d::SeqNum{*a.tip_seq};
  // Unlike the other classes here, this one has a Py_tp_new and is made by calling it directly.
  return box(type, d::LineageEntry{*a.origin, *a.depth, tip}).release();
}

d::LineageEntry& entry(PyObject* self) { return unbox<d::LineageEntry>(self); }

PyObject* entry_repr(PyObject* self) {
  const d::LineageEntry& e = entry(self);
  // An unknown tip is left out of the text instead of being printed as None: origin 255 at depth 1
  // gives "LineageEntry(origin=0xff, depth=1)".
  if (e.tip_seq) {
    return new_str(fmt::format("LineageEntry(origin={:#x}, depth={}, tip_seq={})", e.origin, e.depth, e.tip_seq->value))
        .release();
  }
  return new_str(fmt::format("LineageEntry(origin={:#x}, depth={})", e.origin, e.depth)).release();
}

// No setters, so the attributes are read-only, in keeping with query_lineage_emit copying the
// entries it is given.
PyGetSetDef g_entry_getset[] = {
    {"origin", [](PyObject* self, void*) { return new_u64(entry(self).origin).release(); }, nullptr, nullptr, nullptr},
    {"depth", [](PyObject* self, void*) { return new_u64(entry(self).depth).release(); }, nullptr, nullptr, nullptr},
    {"tip_seq",
     [](PyObject* self, void*) -> PyObject* {
       if (!entry(self).tip_seq) Py_RETURN_NONE;
       return new_u64(entry(self).tip_seq->value).release();
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_entry_slots[] = {
    {Py_tp_doc, const_cast<char*>("LineageEntry(origin, depth, tip_seq=None)\n--\n\nOne chain reached by a lineage "
                                  "walk the caller made, for MeshQuery.lineage_emit.")},
    {Py_tp_new, reinterpret_cast<void*>(entry_new)},
    {Py_tp_getset, g_entry_getset},
    {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<d::LineageEntry>)},
    {0, nullptr},
};
PyType_Spec g_entry_spec = {"_vyx.LineageEntry", sizeof(Boxed<d::LineageEntry>), 0, Py_TPFLAGS_DEFAULT,
                            g_entry_slots};
PyTypeObject* g_entry_type = nullptr;

}  // namespace
}  // namespace derira_query_local

std::optional<d::Duration> duration_from_secs(double secs) {
  // The literal is 2^64, the first value that does not fit the second count. Testing it before the
  // cast matters, as converting a double out of range is undefined. The function relies on its
  // caller for a finite value that is not negative.
  if (secs >= 18446744073709551616.0) return std::nullopt;
  auto whole = static_cast<std::uint64_t>(secs);
  // Rounds the fraction to the nearest nanosecond: 1.5 gives 1 second and 500000000 nanoseconds.
  auto nanos = static_cast<std::uint64_t>(std::llround((secs - static_cast<double>(whole)) * 1e9));
  // Rounding can reach a full second: 0.9999999999 gives 1000000000 nanoseconds, which is carried
  // over to 1 second and 0. Without the carry the duration would hold a nanosecond part outside
  // its range.
  if (nanos >= 1'000'000'000) {
    if (whole == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++whole;
    nanos = 0;
  }
  return d::Duration{whole, static_cast<std::uint32_t>(nanos)};
}

// Each accessor pairs one cache pointer with one spec. They stand outside the local namespace
// because the header declares them for the run-time half of the binding too.
PyTypeObject* mesh_query_type() { return cached_type(g_query_type, g_query_spec); }
PyTypeObject* query_builder_type() { return cached_type(g_builder_type, g_builder_spec); }
PyTypeObject* predicate_type() { return cached_type(g_predicate_type, g_predicate_spec); }
PyTypeObject* lineage_entry_type() { return cached_type(g_entry_type, g_entry_spec); }

void raise_derira(std::string_view message) {
  PyObject* type = exception_type(exceptions::DeriRaError);
  // Raises nothing of its own when the exception class cannot be obtained, as there is then no
  // type to raise.
  if (type != nullptr) raise(type, message);
}

ConversionError not_instance(PyObject* arg, std::string_view name) {
  // None gets its own wording, since the general form would speak of a 'NoneType' object. This
  // builds the error and does not raise it; the caller does, usually through raise_noted, which
  // adds the parameter's name.
  return ConversionError(PyExc_TypeError, arg == Py_None
                                              ? fmt::format("'None' is not an instance of '{}'", name)
                                              : fmt::format("'{}' object is not an instance of '{}'", type_name(arg), name));
}

}  // namespace vyx::python::derira_py
