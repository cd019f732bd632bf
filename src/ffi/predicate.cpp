// The predicate and capability-check functions: stateless, no handle, no runtime. Each reads
// its JSON texts, works, and hands one text back; nothing is kept between calls, so any thread
// may call them at any time. Codes: VYX_ERR_NULL for a NULL pointer, VYX_ERR_NOT_UTF8 for the
// first text (in argument order) that is not UTF-8, VYX_ERR_INVALID for JSON that does not read
// or is refused; no error text is stored.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "ffi/common.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/predicate.h"
#include "mesh/capability/predicate_wire.h"
#include "mesh/capability/schema.h"
#include "mesh/capability/tag.h"
#include "mesh/capability/trace_stats.h"
#include "vyx/vyx.h"

namespace vyx::ffi {
namespace {

namespace cap = vyx::mesh::capability;
namespace json = vyx::core::json;

// Traces and reports nest two JSON levels per clause (an object and its "children" array): the
// trace of the deepest predicate the reader accepts fits, and nothing deeper is walked.
constexpr std::size_t kMaxTraceNesting = 2 * cap::PredicateWire::kMaxDepth + 2;

// The largest WHERE header value.
constexpr std::size_t kMaxWhereBytes = 4096;

// Runs ahead of everything else in each entry point, because check_utf8 and the readers build
// string views straight from the raw pointers and need them non-null.
bool any_null(std::initializer_list<const void*> pointers) {
  return std::any_of(pointers.begin(), pointers.end(), [](const void* p) { return p == nullptr; });
}

// VYX_OK when every text is UTF-8, else VYX_ERR_NOT_UTF8 (the texts are checked in order).
std::int32_t check_utf8(std::initializer_list<const char*> texts) {
  // The view is built from the pointer alone, so its length runs to the terminating zero and a
  // null pointer must have been refused before. Callers write `if (auto rc = check_utf8(...))`,
  // which goes on only for zero, so they count on VYX_OK being 0.
  for (const char* t : texts) {
    if (!core::is_valid_utf8(std::string_view{t})) return VYX_ERR_NOT_UTF8;
  }
  return VYX_OK;
}

// Hands `text` to the caller; VYX_ERR_INTERNAL when it cannot be allocated.
std::int32_t hand_out(std::string_view text, char** out, std::size_t* out_len) {
  // The outputs are written only once the copy exists, so a failed allocation leaves the caller's
  // variables as they were. The length handed back is that of the text, without the terminating
  // zero.
  char* copy = copy_c_string(text);
  if (copy == nullptr) return VYX_ERR_INTERNAL;
  *out = copy;
  *out_len = text.size();
  return VYX_OK;
}

// Reading has two stages: the JSON becomes the wire form, and the wire form is then turned into a
// predicate. Either stage can refuse, and both refusals look the same to the callers, which answer
// VYX_ERR_INVALID.
std::optional<cap::Predicate> read_predicate(std::string_view text) {
  auto wire = cap::PredicateWire::deserialize(text);
  if (!wire) return std::nullopt;
  auto predicate = std::move(*wire).into_predicate();
  if (!predicate) return std::nullopt;
  return std::move(*predicate);
}

// An array of tag strings, repeats kept, the empty text refused.
std::optional<std::vector<cap::Tag>> read_tag_list(json::Value v) {
  // One bad element refuses the whole list, so a caller never evaluates against part of the tags.
  // An empty array is fine and gives an empty list, which differs from the nullopt of a refusal.
  if (!v.is_array()) return std::nullopt;
  std::vector<cap::Tag> tags;
  tags.reserve(v.size());
  for (json::Value e : v.elements()) {
    if (!e.is_string()) return std::nullopt;
    auto tag = cap::Tag::parse(e.as_string());
    if (!tag) return std::nullopt;
    tags.push_back(std::move(*tag));
  }
  return tags;
}

// Drops the reader's reason for a refusal and keeps only whether there is a map, since the callers
// have a single code for bad input.
std::optional<cap::Metadata> read_metadata_value(json::Value v) {
  auto metadata = cap::read_metadata(v);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

// Turns the parser's result into an optional; the options decide the limits and how repeated keys
// are treated, so each caller picks them for its own kind of text.
std::optional<json::Document> parse(std::string_view text, const json::ParseOptions& options) {
  auto doc = json::Document::parse(text, options);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// One item to test a predicate against, fully converted, so evaluating it needs no JSON any more.
struct Candidate {
  std::vector<cap::Tag> tags;
  cap::Metadata metadata;
};

// Accepts two shapes with the same meaning: the pair [["a"],{}] and the object
// {"tags":["a"],"metadata":{}}. Any other kind of value leaves both slots empty and is refused by
// the check after the branches.
std::optional<Candidate> read_candidate(json::Value v) {
  std::optional<json::Value> tags, metadata;
  if (v.is_array()) {
    // The pair is positional, so a missing or an extra element is refused rather than guessed at.
    if (v.size() != 2) return std::nullopt;
    tags = v.element(0);
    metadata = v.element(1);
  } else if (v.is_object()) {
    for (json::Member m : v.members()) {
      // Points at the slot the member fills, so the repeat check and the store below are written
      // once for both names.
      std::optional<json::Value>* slot = m.name() == "tags"       ? &tags
                                         : m.name() == "metadata" ? &metadata
                                                                  : nullptr;
      if (slot == nullptr) continue;  // other members are ignored
      if (slot->has_value()) return std::nullopt;  // a member given twice
      *slot = m.value;
    }
  }
  // Both parts are required. A member given as null still fills its slot and is refused by its own
  // reader instead.
  if (!tags || !metadata) return std::nullopt;
  auto tag_list = read_tag_list(*tags);
  if (!tag_list) return std::nullopt;
  auto map = read_metadata_value(*metadata);
  if (!map) return std::nullopt;
  return Candidate{std::move(*tag_list), std::move(*map)};
}

// {"children":[...],"label":"...","result":bool} for every clause, written with an explicit
// stack so that no trace depth reaches the call stack.
void append_trace(std::string& out, const cap::ClauseTrace& root) {
  // One clause whose opening is already written: `next` is the index of the child to write next.
  // The pointers lead into the caller's trace, which must stay alive and unchanged during the
  // walk.
  struct Frame {
    const cap::ClauseTrace* trace;
    std::size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  // The root's opening is written here and a child's opening just before its push, so each frame
  // on the stack owes exactly one closing, written when it is popped. A root "a" with one child
  // "b", both true, gives
  // {"children":[{"children":[],"label":"b","result":true}],"label":"a","result":true}.
  out += "{\"children\":[";
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.trace->children.size()) {
      if (top.next > 0) out += ',';
      // The index moves on before the push, because push_back may move the frames and leave `top`
      // dangling; the `continue` then fetches the new top afresh.
      const cap::ClauseTrace* child = &top.trace->children[top.next++];
      out += "{\"children\":[";
      stack.push_back({child, 0});
      continue;
    }
    // Reached once all children are written, at once for a leaf. Label and result follow the
    // children because the record keeps its member names in ascending order.
    out += "],\"label\":";
    json::append_json_string(out, top.trace->label);
    out += ",\"result\":";
    out += top.trace->result ? "true" : "false";
    out += '}';
    stack.pop_back();
  }
}

// How often one label was evaluated and how often it held. Both start at zero, so an entry created
// on first use can be added to directly.
struct Counts {
  std::uint64_t evaluated = 0;
  std::uint64_t matched = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left instead of adding first, since the sum itself could wrap. With
  // a = UINT64_MAX - 1 and b = 3 the room is UINT64_MAX - 3, which is less than a, so the result
  // stays at UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The report record: clause entries in ascending byte order of their labels.
std::string report_text(const std::map<std::string, Counts, std::less<>>& stats,
                        std::uint64_t matched, std::uint64_t total) {
  // Shared by the aggregate and the redaction functions, so a redacted report has the same form as
  // a fresh one. Members are written in ascending name order at both levels, and an empty table
  // gives "clause_stats":[].
  std::string out = "{\"clause_stats\":[";
  bool first = true;
  // The order of the entries comes from std::map itself, so the caller must hand over a map
  // already keyed by the final labels.
  for (const auto& [label, counts] : stats) {
    if (!first) out += ',';
    first = false;
    out += "{\"evaluated\":";
    out += std::to_string(counts.evaluated);
    out += ",\"label\":";
    json::append_json_string(out, label);
    out += ",\"matched\":";
    out += std::to_string(counts.matched);
    out += '}';
  }
  out += "],\"matched\":";
  out += std::to_string(matched);
  out += ",\"total_candidates\":";
  out += std::to_string(total);
  out += '}';
  return out;
}

// ---- redaction ----

struct RedactionRule {
  // What the label must start with, the opening parenthesis included. The views point at string
  // literals and so stay valid for the whole run.
  std::string_view begins;
  std::string_view ends;  // what the label must end with, the final ')' included
  std::string_view separator;
  std::string_view rewritten_tail;  // what follows the key in the rewritten label
};

// No `begins` here is the start of another, so at most one rule fits a label and their order does
// not matter. With the key "region" listed, MetadataEquals(region=eu) becomes
// MetadataEquals(region=<redacted>).
constexpr RedactionRule kRedactionRules[] = {
    {"MetadataEquals(", ")", "=", "=<redacted>)"},
    {"MetadataMatches(", "\")", " contains \"", " contains \"<redacted>\")"},
    {"MetadataNumericAtLeast(", ")", " >= ", " >= <redacted>)"},
};

using KeySet = std::set<std::string, std::less<>>;

// The key of `inner` to hide: the text before the first occurrence of `separator` whose prefix
// is one of the keys.
std::optional<std::string_view> find_redactable_key_split(std::string_view inner,
                                                          std::string_view separator,
                                                          const KeySet& keys) {
  // With no keys there is nothing to hide, and the search is skipped.
  if (keys.empty()) return std::nullopt;
  std::size_t from = 0;
  while (true) {
    // A key may itself contain the separator, so the first hit is not always the right split. For
    // "a=b=c" with the key "a=b", the hit at 1 offers "a", which is not listed, and the hit at 3
    // offers "a=b", which is.
    const std::size_t at = inner.find(separator, from);
    if (at == std::string_view::npos) return std::nullopt;
    // The candidate starts at the beginning of `inner`, not at `from`, so it grows with each hit
    // and the shortest listed key wins.
    const std::string_view candidate = inner.substr(0, at);
    if (keys.contains(candidate)) return candidate;
    // Steps past the whole separator; as no rule has an empty one, the search moves forward each
    // time and ends.
    from = at + separator.size();
  }
}

// Builds the hidden form from the rule's start, the key and a fixed tail, so nothing of the old
// value is carried over. A label that no rule fits, or whose key is not listed, comes back as it
// was.
std::string redact_label(std::string_view label, const KeySet& keys) {
  for (const RedactionRule& rule : kRedactionRules) {
    // The label must be longer than the rule's start, which also keeps the length computed for
    // `inner` below from wrapping under zero.
    if (!label.starts_with(rule.begins) || label.size() <= rule.begins.size()) continue;
    // The start already settled which rule applies, so a wrong ending finishes the search without
    // trying the others.
    if (!label.ends_with(rule.ends)) return std::string{label};
    // Cuts off the start and the single final ')'. MetadataEquals(region=eu) has 25 characters, 15
    // of them the start, so 25 - 15 - 1 = 9 remain: "region=eu". For the `contains` form the
    // closing quote stays in `inner`, which does no harm, as only the text before the separator is
    // used.
    const std::string_view inner =
        label.substr(rule.begins.size(), label.size() - rule.begins.size() - 1);
    const auto key = find_redactable_key_split(inner, rule.separator, keys);
    if (!key) return std::string{label};
    std::string out{rule.begins};
    out += *key;
    out += rule.rewritten_tail;
    return out;
  }
  return std::string{label};
}

// An empty array is valid and gives an empty set, so nothing is redacted; one element that is not
// a string refuses the list.
std::optional<KeySet> read_keys(std::string_view text) {
  auto doc = parse(text, {});
  if (!doc || !doc->root().is_array()) return std::nullopt;
  KeySet keys;
  for (json::Value e : doc->root().elements()) {
    if (!e.is_string()) return std::nullopt;
    // The set holds its own strings, so the keys remain usable after `doc` is gone. A key listed
    // twice is kept once.
    keys.emplace(e.as_string());
  }
  return keys;
}

std::uint64_t count_or_zero(std::optional<json::Value> v) {
  // Counts are read leniently: a missing member, a string or a fraction such as 1.5 counts as 0
  // instead of failing the report.
  return v && v->kind() == json::Kind::U64 ? v->as_u64() : 0;
}

// Any JSON value, compact, object members in ascending byte order of their keys (repeats were
// collapsed by the parse), numbers as written; an explicit stack walks the nesting.
void append_sorted(std::string& out, json::Value root) {
  // An array or object whose opening bracket is written. `next` counts the entries already begun,
  // and for an object it indexes `order`, not the members directly.
  struct Frame {
    json::Value value;
    std::vector<std::size_t> order;  // members by key, for objects
    std::size_t next = 0;
  };
  // Writes a scalar completely, but for a container only the opening bracket, and then pushes a
  // frame; the loop below writes the contents and the closing bracket.
  const auto open = [&](json::Value v, std::vector<Frame>& stack) {
    switch (v.kind()) {
      case json::Kind::Null: out += "null"; return;
      case json::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
      case json::Kind::U64:
      case json::Kind::I64:
      // The number's source text is copied, so 1.0 stays 1.0 and no digits change through a
      // conversion.
      case json::Kind::F64: out += v.raw(); return;
      case json::Kind::String: json::append_json_string(out, v.as_string()); return;
      case json::Kind::Array: out += '['; stack.push_back({v, {}, 0}); return;
      case json::Kind::Object: {
        out += '{';
        Frame f{v, {}, 0};
        f.order.resize(v.size());
        for (std::size_t i = 0; i < f.order.size(); ++i) f.order[i] = i;
        // Sorts positions instead of the members. For {"b":1,"a":2} the order becomes 1, 0 and the
        // output is {"a":2,"b":1}.
        std::stable_sort(f.order.begin(), f.order.end(), [&](std::size_t a, std::size_t b) {
          return v.member(a).name() < v.member(b).name();
        });
        stack.push_back(std::move(f));
        return;
      }
    }
  };
  std::vector<Frame> stack;
  // A scalar root is finished by this call and leaves the stack empty, so the loop does not run at
  // all.
  open(root, stack);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool is_object = top.value.is_object();
    // An empty container meets this on its first turn and closes right away, giving {} or [].
    if (top.next == top.value.size()) {
      out += is_object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    // Index and position are settled before `open`, since a nested container is pushed onto the
    // same vector and nothing may touch `top` after that.
    const std::size_t i = top.next++;
    if (is_object) {
      const json::Member m = top.value.member(top.order[i]);
      json::append_json_string(out, m.name());
      out += ':';
      open(m.value, stack);  // may invalidate `top`
    } else {
      open(top.value.element(i), stack);
    }
  }
}

// {"children":[...],"label":"...","result":...} rebuilt from any JSON value, labels redacted.
void append_redacted_trace(std::string& out, json::Value root, const KeySet& keys) {
  // `children` stays empty when the node is not an object or has no array under that name; such a
  // node is written as a leaf.
  struct Frame {
    json::Value node;
    std::optional<json::Value> children;
    std::size_t next = 0;
  };
  const auto open = [&](json::Value v, std::vector<Frame>& stack) {
    // As in append_trace, the opening comes with the push and the rest with the pop, so the two
    // stay paired at any depth.
    out += "{\"children\":[";
    std::optional<json::Value> children;
    if (v.is_object()) {
      if (auto c = v.find("children"); c && c->is_array()) children = c;
    }
    stack.push_back({v, children, 0});
  };
  std::vector<Frame> stack;
  // The root may be any JSON value: the number 7 comes out as
  // {"children":[],"label":"","result":null}.
  open(root, stack);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.children && top.next < top.children->size()) {
      if (top.next > 0) out += ',';
      // The child is copied out and `next` advanced before `open` pushes its frame, which may move
      // the one `top` refers to.
      const json::Value child = top.children->element(top.next++);
      open(child, stack);
      continue;
    }
    // Defaults for a node that lacks these members: a missing or non-string label is written as
    // the empty text and a missing result as null.
    std::string_view label;
    std::optional<json::Value> result;
    if (top.node.is_object()) {
      if (auto l = top.node.find("label"); l && l->is_string()) label = l->as_string();
      result = top.node.find("result");
    }
    out += "],\"label\":";
    json::append_json_string(out, redact_label(label, keys));
    out += ",\"result\":";
    if (result) {
      // The result need not be a bool here; whatever value was given is written back in sorted,
      // compact form.
      append_sorted(out, *result);
    } else {
      out += "null";
    }
    out += '}';
    stack.pop_back();
  }
}

// Options for reports and traces given back by the caller. A repeated key is not an error, the
// last one counts: {"matched":1,"matched":2} reads as 2. append_sorted relies on this, as it does
// no merging itself.
json::ParseOptions lenient_nested() {
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::LastWins;
  options.max_nesting = kMaxTraceNesting;
  return options;
}

// ---- capability validation ----

std::string finding_text(const cap::schema::SchemaError& e) {
  std::string out;
  // Each kind of error becomes one object with its members in ascending name order. That order
  // matters beyond looks, because append_sorted_findings compares the finished texts.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The branch is chosen at compile time because the alternatives have different fields. The
        // else branch takes whatever is not a TypeMismatch, so a new kind needs its own branch.
        if constexpr (std::is_same_v<T, cap::schema::TypeMismatch>) {
          out += "{\"actual\":";
          json::append_json_string(out, x.actual);
          out += ",\"axis\":";
          json::append_json_string(out, cap::to_text(x.axis));
          out += ",\"expected\":";
          json::append_json_string(out, cap::schema::to_text(x.expected));
          out += ",\"key\":";
          json::append_json_string(out, x.key);
          out += ",\"kind\":\"type_mismatch\"}";
        } else {
          out += "{\"axis\":";
          json::append_json_string(out, cap::to_text(x.axis));
          out += ",\"index\":";
          json::append_json_string(out, x.index);
          out += ",\"kind\":\"index_malformed\",\"prefix\":";
          json::append_json_string(out, x.prefix);
          out += ",\"tag\":";
          json::append_json_string(out, x.tag);
          out += '}';
        }
      },
      e);
  return out;
}

std::string finding_text(const cap::schema::ValidationWarning& w) {
  std::string out;
  // Same scheme as for the errors, with the last branch serving the reserved-key warning and any
  // kind not named above it.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cap::schema::UnknownKey>) {
          out += "{\"axis\":";
          json::append_json_string(out, cap::to_text(x.axis));
          out += ",\"key\":";
          json::append_json_string(out, x.key);
          out += ",\"kind\":\"unknown_key\"}";
        } else if constexpr (std::is_same_v<T, cap::schema::MetadataOversize>) {
          // The byte counts go out as JSON numbers, unlike the texts, which need quoting and
          // escaping.
          out += "{\"actual_bytes\":";
          out += std::to_string(x.actual_bytes);
          out += ",\"kind\":\"metadata_oversize\",\"soft_cap_bytes\":";
          out += std::to_string(x.soft_cap_bytes);
          out += '}';
        } else if constexpr (std::is_same_v<T, cap::schema::LegacyTag>) {
          out += "{\"kind\":\"legacy_tag\",\"tag\":";
          json::append_json_string(out, x.tag);
          out += '}';
        } else {
          out += "{\"key\":";
          json::append_json_string(out, x.key);
          out += ",\"kind\":\"metadata_reserved_key\"}";
        }
      },
      w);
  return out;
}

// The entries' texts in ascending byte order, equal texts in their found order.
template <class T>
void append_sorted_findings(std::string& out, const std::vector<T>& findings) {
  // Findings are rendered first and sorted as text, so the order does not depend on how the
  // validator found them. As a side effect they group by first member name: "actual_bytes" comes
  // before "axis", then "key", then "kind". Equal findings are all kept.
  std::vector<std::string> texts;
  texts.reserve(findings.size());
  for (const T& f : findings) texts.push_back(finding_text(f));
  std::stable_sort(texts.begin(), texts.end());
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i];
  }
  out += ']';
}

}  // namespace
}  // namespace vyx::ffi

using namespace vyx::ffi;

extern "C" {

// The answer shares the return value with the error codes: 1 for a match, 0 for none. Inputs are
// read in argument order, but all texts pass the UTF-8 check before the first is parsed, so
// VYX_ERR_NOT_UTF8 wins over VYX_ERR_INVALID.
int32_t vyx_predicate_evaluate(const char* predicate_json, const char* tags_json,
                               const char* metadata_json) {
  return guarded([&]() -> std::int32_t {
    if (any_null({predicate_json, tags_json, metadata_json})) return VYX_ERR_NULL;
    if (auto rc = check_utf8({predicate_json, tags_json, metadata_json})) return rc;
    auto predicate = read_predicate(predicate_json);
    if (!predicate) return VYX_ERR_INVALID;
    auto tags_doc = parse(tags_json, json::ParseOptions::for_records());
    if (!tags_doc) return VYX_ERR_INVALID;
    auto tags = read_tag_list(tags_doc->root());
    if (!tags) return VYX_ERR_INVALID;
    auto metadata_doc = parse(metadata_json, json::ParseOptions::for_records());
    if (!metadata_doc) return VYX_ERR_INVALID;
    auto metadata = read_metadata_value(metadata_doc->root());
    if (!metadata) return VYX_ERR_INVALID;
    // Both documents are still in scope here, and the lists read from them are whole, so the
    // evaluation cannot meet a half-read input.
    return predicate->evaluate_unplanned(*tags, *metadata) ? 1 : 0;
  });
}

// Reads its inputs just as vyx_predicate_evaluate does, but keeps the answer in `out_matched`, so
// the return value is a plain status and a non-match is still VYX_OK.
int32_t vyx_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                          const char* metadata_json, int32_t* out_matched,
                                          char** out_json, size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (any_null({predicate_json, tags_json, metadata_json, out_matched, out_json, out_len})) {
      return VYX_ERR_NULL;
    }
    if (auto rc = check_utf8({predicate_json, tags_json, metadata_json})) return rc;
    auto predicate = read_predicate(predicate_json);
    if (!predicate) return VYX_ERR_INVALID;
    auto tags_doc = parse(tags_json, json::ParseOptions::for_records());
    if (!tags_doc) return VYX_ERR_INVALID;
    auto tags = read_tag_list(tags_doc->root());
    if (!tags) return VYX_ERR_INVALID;
    auto metadata_doc = parse(metadata_json, json::ParseOptions::for_records());
    if (!metadata_doc) return VYX_ERR_INVALID;
    auto metadata = read_metadata_value(metadata_doc->root());
    if (!metadata) return VYX_ERR_INVALID;
    const auto [matched, trace] = predicate->evaluate_with_trace(*tags, *metadata);
    std::string text;
    append_trace(text, trace);
    // The text goes out before `out_matched` is set, so when the copy fails none of the three
    // outputs has been touched.
    if (auto rc = hand_out(text, out_json, out_len)) return rc;
    *out_matched = matched ? 1 : 0;
    return VYX_OK;
  });
}

// Evaluates one predicate over many candidates and adds up, per clause label, how often the clause
// was evaluated and held. The result can be passed on to vyx_predicate_redact_metadata_keys.
int32_t vyx_predicate_aggregate_debug_report(const char* predicate_json,
                                             const char* candidates_json, char** out_json,
                                             size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (any_null({predicate_json, candidates_json, out_json, out_len})) return VYX_ERR_NULL;
    if (auto rc = check_utf8({predicate_json, candidates_json})) return rc;
    auto predicate = read_predicate(predicate_json);
    if (!predicate) return VYX_ERR_INVALID;
    auto doc = parse(candidates_json, json::ParseOptions::for_records());
    if (!doc || !doc->root().is_array()) return VYX_ERR_INVALID;
    // Every candidate is converted before the first evaluation: one bad one, no report.
    std::vector<Candidate> candidates;
    candidates.reserve(doc->root().size());
    for (json::Value v : doc->root().elements()) {
      auto c = read_candidate(v);
      if (!c) return VYX_ERR_INVALID;
      candidates.push_back(std::move(*c));
    }
    // The candidates are converted by now and the JSON is not read again, so its memory is given
    // back before the evaluation starts.
    doc.reset();
    cap::ClauseStatsTable table;
    std::uint64_t matched = 0;
    for (const Candidate& c : candidates) {
      // The whole trace is needed even when only the overall answer would be counted, because the
      // clause figures come from it; `table` carries them from one candidate to the next.
      const auto [ok, trace] = predicate->evaluate_with_trace(c.tags, c.metadata);
      if (ok) ++matched;
      cap::accumulate_trace(trace, table);
    }
    // Copied into an ordered map because report_text prints in map order. An empty candidate array
    // reaches this with an empty table and gives
    // {"clause_stats":[],"matched":0,"total_candidates":0}.
    std::map<std::string, Counts, std::less<>> stats;
    for (const auto& [label, s] : table) stats.emplace(label, Counts{s.evaluated, s.matched});
    return hand_out(report_text(stats, matched, candidates.size()), out_json, out_len);
  });
}

// Rebuilds the report instead of editing its text: only the known members are read and written
// again, so others in the input do not appear in the output.
int32_t vyx_predicate_redact_metadata_keys(const char* report_json, const char* keys_json,
                                           char** out_json, size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (any_null({report_json, keys_json, out_json, out_len})) return VYX_ERR_NULL;
    if (auto rc = check_utf8({report_json, keys_json})) return rc;
    auto doc = parse(report_json, lenient_nested());
    if (!doc) return VYX_ERR_INVALID;
    auto keys = read_keys(keys_json);
    if (!keys) return VYX_ERR_INVALID;
    const json::Value root = doc->root();
    if (!root.is_object()) return VYX_ERR_INVALID;
    const auto entries = root.find("clause_stats");
    if (!entries || !entries->is_array()) return VYX_ERR_INVALID;
    std::map<std::string, Counts, std::less<>> stats;
    for (json::Value e : entries->elements()) {
      if (!e.is_object()) return VYX_ERR_INVALID;
      const auto label = e.find("label");
      if (!label || !label->is_string()) return VYX_ERR_INVALID;
      // Labels that differed only in a hidden value become equal, so their counts are merged. With
      // "k" listed, MetadataEquals(k=a) evaluated 3 times and MetadataEquals(k=b) evaluated 4
      // times become one entry with 7. A label met for the first time starts from zero.
      Counts& c = stats[redact_label(label->as_string(), *keys)];
      c.evaluated = saturating_add(c.evaluated, count_or_zero(e.find("evaluated")));
      c.matched = saturating_add(c.matched, count_or_zero(e.find("matched")));
    }
    // The totals count candidates, not clauses, so merging labels does not change them and they
    // are taken over from the input.
    return hand_out(report_text(stats, count_or_zero(root.find("matched")),
                                count_or_zero(root.find("total_candidates"))),
                    out_json, out_len);
  });
}

// Unlike the report function it sets no demands on the shape of the trace: any JSON that parses is
// rebuilt as clause objects, with defaults for what is missing.
int32_t vyx_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                 char** out_json, size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (any_null({trace_json, keys_json, out_json, out_len})) return VYX_ERR_NULL;
    if (auto rc = check_utf8({trace_json, keys_json})) return rc;
    auto doc = parse(trace_json, lenient_nested());
    if (!doc) return VYX_ERR_INVALID;
    auto keys = read_keys(keys_json);
    if (!keys) return VYX_ERR_INVALID;
    std::string text;
    append_redacted_trace(text, doc->root(), *keys);
    return hand_out(text, out_json, out_len);
  });
}

int32_t vyx_predicate_to_where_header(const char* predicate_json, char** out_name,
                                      size_t* out_name_len, char** out_value,
                                      size_t* out_value_len) {
  return guarded([&]() -> std::int32_t {
    if (any_null({predicate_json, out_name, out_name_len, out_value, out_value_len})) {
      return VYX_ERR_NULL;
    }
    if (auto rc = check_utf8({predicate_json})) return rc;
    auto predicate = read_predicate(predicate_json);
    if (!predicate) return VYX_ERR_INVALID;
    // The size limit applies to the encoded predicate. A failure here gives the same
    // VYX_ERR_INVALID as a predicate that does not read, so the caller cannot tell the two apart
    // by the code.
    auto value = cap::wire_json_within(*predicate, kMaxWhereBytes);
    if (!value) return VYX_ERR_INVALID;
    char* name = copy_c_string("vyx-where");
    char* value_copy = copy_c_string(*value);
    // Both copies are made before any output is set, so the caller gets both texts or neither. One
    // of the two may have succeeded, hence both are freed; std::free accepts a null pointer. The
    // name length set below is the 9 characters of "vyx-where".
    if (name == nullptr || value_copy == nullptr) {
      std::free(name);
      std::free(value_copy);
      return VYX_ERR_INTERNAL;
    }
    *out_name = name;
    *out_name_len = 9;
    *out_value = value_copy;
    *out_value_len = value->size();
    return VYX_OK;
  });
}

// Findings are a result, not a failure: capabilities with errors still return VYX_OK and the
// caller must look into the text. Nothing found gives {"errors":[],"warnings":[]}.
int32_t vyx_validate_capabilities(const char* capabilities_json, char** out_json,
                                  size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (any_null({capabilities_json, out_json, out_len})) return VYX_ERR_NULL;
    if (auto rc = check_utf8({capabilities_json})) return rc;
    auto set = json::read_document(capabilities_json, cap::read_capability_set);
    if (!set) return VYX_ERR_INVALID;
    const auto report = cap::schema::validate_capabilities_against(*set);
    std::string text = "{\"errors\":";
    append_sorted_findings(text, report.errors);
    text += ",\"warnings\":";
    append_sorted_findings(text, report.warnings);
    text += '}';
    return hand_out(text, out_json, out_len);
  });
}

}  // extern "C"
