/*
 * Evaluates a tree of tag and metadata tests against a node, and renders the tree as labels,
 * traces and debug text. Leaves scan the tags or look up one metadata entry; And, Or and Not
 * combine their results. A combinator takes its cost from its children when it is built, and
 * planned evaluation runs cheap children first so that an early verdict saves the dearer ones.
 * Copying, comparing, destroying, evaluating and printing all use explicit work lists in place of
 * recursion, so a deep tree does not use up the call stack. A new walk over the tree has to keep
 * to that pattern.
 */
#include "mesh/capability/predicate.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/float_text.h"
#include "core/json_text.h"

namespace vyx::mesh::capability {

namespace {

using Kind = Predicate::Kind;

// Merges several lambdas into one overload set for std::visit. A const auto& lambda among them is
// a template, so it is chosen only for types that no other lambda names.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Adds in 64 bits and clamps, so a huge tree stays at UINT32_MAX instead of wrapping to a small
// cost that would sort it first.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
}

std::uint32_t sum_costs(std::span<const Predicate> children) noexcept {
  std::uint32_t c = 0;
  for (const Predicate& p : children) c = saturating_add(c, p.static_cost());
  return c;
}

// Folds only `a`, so `b` must already be lower case: "INF" equals "inf", but nothing equals "Inf"
// passed as `b`.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- numbers and versions ----

std::optional<double> parse_number(std::string_view text) noexcept {
  // The sign is taken off by hand because from_chars accepts no leading plus. A second sign, as in
  // "+-5", then fails the first-character check below. Blanks are not trimmed, so " 5" is no
  // number.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Covers empty text and a lone sign, and the read of body[0] below depends on it.
  if (body.empty()) return std::nullopt;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // This is a parsed value, yet it fails the at-least, at-most and range tests alike, since
  // ordered comparisons with NaN are false.
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits and '.' may start the number: from_chars would take "nan(...)" and the
  // words above with trailing text, which the language does not.
  if (!((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                         std::chars_format::general);
  // The whole text must be consumed, so "12GB" is rejected and not read as 12. The test can
  // precede the range error because from_chars still moves the end past a number it cannot
  // represent: "1e999" passes here and becomes infinity below.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: overflow reads as infinity, underflow as zero, as in
    // the usual decimal reading. strtod tells which, and needs a terminated copy.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Reads one to three dotted parts and fills the missing ones with 0: "1.2" gives {1, 2, 0}.
// Everything from the first + or - is cut off, so "1.2.3-rc1" gives {1, 2, 3} and compares equal
// to its release. A leading v or an empty part, as in "1..2", gives nothing.
std::optional<std::array<std::uint64_t, 3>> parse_semver(std::string_view text) noexcept {
  const std::size_t cut = text.find_first_of("+-");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    if (part == 3) return std::nullopt;  // a fourth component, even an empty one
    const std::size_t dot = text.find('.', start);
    const std::string_view raw =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Blanks around a part are dropped, so "1. 2" reads as 1.2.0; a blank inside a part fails the
    // digit test.
    const std::string_view digits = trim(raw);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so nothing wraps: v * 10 + d fits exactly when v is at most
      // (UINT64_MAX - d) / 10 in integer division.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    out[part++] = v;
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// ---- substrings ----

namespace {

// The start of the maximal suffix of `x` under the byte order (or its reverse) and that
// suffix's period. Together the two orders give a critical factorisation of the pattern.
std::size_t maximal_suffix(std::string_view x, bool reverse, std::size_t& period) noexcept {
  // `start` and `j` run one above the usual indexes of this scan (which begin at -1 and 0), so
  // neither goes below zero; `k` is the offset being compared.
  std::size_t start = 0, j = 1, k = 1;
  period = 1;
  while (j - 1 + k < x.size()) {
    const auto a = static_cast<unsigned char>(x[j - 1 + k]);
    const auto b = static_cast<unsigned char>(x[start + k - 1]);
    // The suffix at j ranks below the current one, so the bytes read so far join the current
    // suffix, whose period grows to the whole stretch from start.
    if (reverse ? a > b : a < b) {
      j += k;
      k = 1;
      period = j - start;
    } else if (a == b) {
      // Equal bytes inside a period just advance the offset; at the end of a period j moves on by
      // one full period.
      if (k != period) {
        ++k;
      } else {
        j += period;
        k = 1;
      }
    } else {
      // The suffix at j ranks higher, so it becomes the best one and the scan starts again behind
      // it.
      start = j;
      j = start + 1;
      k = period = 1;
    }
  }
  // For "ABAB" the byte order gives start 1 and period 2, the reversed order start 0 and period 2.
  return start;
}

// Two-way matching: at most about 2 * value.size() byte comparisons after a pass over the
// pattern, whatever the pattern. Needs value.size() >= pattern.size() >= 1.
[[gnu::noinline, gnu::cold]] bool two_way_contains(std::string_view value,
                                                  std::string_view pattern) noexcept {
  const std::size_t n = value.size(), m = pattern.size();
  std::size_t p1 = 0, p2 = 0;
  const std::size_t s1 = maximal_suffix(pattern, false, p1);
  const std::size_t s2 = maximal_suffix(pattern, true, p2);
  // Bytes [0, split) are the left half, matched right to left after the right half matched.
  const std::size_t split = s1 > s2 ? s1 : s2;
  // The later start is the critical cut, and the period must come from the same scan. For "AAAB"
  // the starts are 3 and 0, so the cut is 3 with period 1.
  std::size_t period = s1 > s2 ? p1 : p2;
  // Checks whether the left half repeats one period further on, which tells if that period holds
  // for the whole pattern. "ABAB" with cut 1 and period 2 passes; "AAAB" compares "AAA" with "AAB"
  // and goes to the second loop.
  if (std::memcmp(pattern.data(), pattern.data() + period, split) == 0) {
    // Periodic pattern: after a full match shift by the period and remember the prefix that
    // is known to match already.
    std::size_t known = 0;
    for (std::size_t at = 0; at <= n - m;) {
      std::size_t i = std::max(split, known);
      while (i < m && pattern[i] == value[at + i]) ++i;
      if (i < m) {
        // The mismatch lies i - split bytes into the right half, and at a critical cut no shift up
        // to that distance can match, so the window moves one further. The remembered prefix no
        // longer lines up and must be dropped.
        at += i - split + 1;
        known = 0;
        continue;
      }
      i = split;
      while (i > known && pattern[i - 1] == value[at + i - 1]) --i;
      if (i <= known) return true;
      at += period;
      // Without this memory a periodic pattern would compare the same bytes again after each
      // shift. Looking for "ABAB" in "XBABAB": "BAB" matches at offset 1, X fails, `at` becomes 2
      // with known 2, and only the last two bytes are compared before the result is true.
      known = m - period;
    }
    return false;
  }
  // The pattern does not repeat, so a failed left half allows a shift past the longer half, with
  // no prefix to remember. For "AAAB" that is max(3, 1) + 1 = 4.
  period = std::max(split, m - split) + 1;
  for (std::size_t at = 0; at <= n - m;) {
    std::size_t i = split;
    while (i < m && pattern[i] == value[at + i]) ++i;
    if (i < m) {
      at += i - split + 1;
      continue;
    }
    i = split;
    while (i > 0 && pattern[i - 1] == value[at + i - 1]) --i;
    if (i == 0) return true;
    at += period;
  }
  return false;
}

}  // namespace

bool contains_text(std::string_view value, std::string_view pattern) noexcept {
  const std::size_t m = pattern.size();
  // An empty pattern is found in every value, and it must return here because pattern[0] is read
  // below.
  if (m == 0) return true;
  // Candidates by their first byte, each compared whole: the fastest way for the short
  // patterns of ordinary queries, but value.size() * m for a pattern like "AAAB" against
  // "AAAA...". Once the comparisons spent would pass the value's length, the rest of the value
  // goes to two-way matching, so the total stays linear in the value whatever the pattern.
  const char* const end = value.data() + value.size();
  const char* at = value.data();
  std::size_t budget = value.size();
  while (static_cast<std::size_t>(end - at) >= m) {
    // The length given to memchr ends at the last offset where m bytes still fit, so the memcmp
    // after it stays within the value.
    at = static_cast<const char*>(std::memchr(at, pattern[0], static_cast<std::size_t>(end - at) - m + 1));
    if (at == nullptr) return false;
    if (std::memcmp(at, pattern.data(), m) == 0) return true;
    ++at;
    // Each failed candidate spends m. For eight A's and the pattern "AAAB" the budget goes 8, 4,
    // 0; the third failure breaks out with `at` on offset 3, and two-way matching takes the
    // remaining five bytes.
    if (budget < m) break;
    budget -= m;
  }
  // Both the loop condition and the break lead here, and the two-way search needs at least m
  // bytes, or its n - m would wrap.
  if (static_cast<std::size_t>(end - at) < m) return false;
  return two_way_contains(std::string_view(at, static_cast<std::size_t>(end - at)), pattern);
}

// label() writes thresholds with this and debug_string() with format_debug, so a change to one
// leaves the other text as it is.
std::string format_plain(double v) {
  std::string out;
  core::append_plain(out, v);
  return out;
}

std::string format_debug(double v) {
  std::string out;
  core::append_shortest(out, v, -4);
  return out;
}

// ---- construction, copies, destruction ----

std::uint32_t Predicate::leaf_cost(std::size_t index) noexcept {
  // An index past the fourteen entries costs 0 instead of reading beyond the table. Costs steer
  // the order of evaluation and so which clauses a trace records, but not the verdict.
  static constexpr std::uint32_t kCosts[14] = {20, 21, 30, 30, 30, 60, 60,
                                               60, 40, 50, 10, 11, 45, 25};
  return index < 14 ? kCosts[index] : 0;
}

Predicate Predicate::all_of(std::vector<Predicate> children) {
  Predicate p;
  // Summed before the children are moved away, since the vector is empty afterwards and would give
  // 0. Children costing 20 and 10 make 30.
  p.cost_ = sum_costs(children);
  p.node_.emplace<And>(And{std::move(children)});
  return p;
}

Predicate Predicate::any_of(std::vector<Predicate> children) {
  Predicate p;
  p.cost_ = sum_costs(children);
  p.node_.emplace<Or>(Or{std::move(children)});
  return p;
}

Predicate Predicate::negate(Predicate child) {
  Predicate p;
  // Read first, as the child is moved from on the next line. Negation adds no cost of its own.
  p.cost_ = child.cost_;
  p.node_.emplace<Not>(Not{std::make_unique<Predicate>(std::move(child))});
  return p;
}

// A Not yields an empty span although it has a child, so a walk over the tree has to handle it
// separately through child().
std::span<const Predicate> Predicate::children() const noexcept {
  if (auto* a = std::get_if<And>(&node_)) return a->children;
  if (auto* o = std::get_if<Or>(&node_)) return o->children;
  return {};
}

// The null check covers a Not whose child has been taken out, as take_children leaves it.
bool Predicate::has_children() const noexcept {
  if (auto* a = std::get_if<And>(&node_)) return !a->children.empty();
  if (auto* o = std::get_if<Or>(&node_)) return !o->children.empty();
  if (auto* n = std::get_if<Not>(&node_)) return n->child != nullptr;
  return false;
}

Predicate::Predicate(const Predicate& other) {
  // Each pair is a node to fill and the node to read. Until its turn comes, the node to fill is a
  // default-built placeholder already in its final position.
  std::vector<std::pair<Predicate*, const Predicate*>> work{{this, &other}};
  while (!work.empty()) {
    // Copied out before the pop, because the pushes below may reallocate the list.
    auto [dst, src] = work.back();
    work.pop_back();
    dst->cost_ = src->cost_;
    std::visit(Overloaded{
                   [&](const And& a) {
                     auto& out = dst->node_.emplace<And>().children;
                     // Sized once, before any address is taken: pointers to these elements wait on
                     // the work list, and later growth would leave them dangling.
                     out.resize(a.children.size());
                     for (std::size_t i = 0; i < out.size(); ++i) work.emplace_back(&out[i], &a.children[i]);
                   },
                   [&](const Or& o) {
                     auto& out = dst->node_.emplace<Or>().children;
                     out.resize(o.children.size());
                     for (std::size_t i = 0; i < out.size(); ++i) work.emplace_back(&out[i], &o.children[i]);
                   },
                   [&](const Not& n) {
                     auto& out = dst->node_.emplace<Not>();
                     out.child = std::make_unique<Predicate>();
                     if (n.child) work.emplace_back(out.child.get(), n.child.get());
                   },
                   [&](const auto& leaf) {
                     // A leaf holds no child predicates, so copying its fields completes the node
                     // and nothing is queued.
                     dst->node_.emplace<std::decay_t<decltype(leaf)>>(leaf);
                   },
               },
               src->node_);
  }
}

Predicate& Predicate::operator=(const Predicate& other) {
  if (this != &other) {
    // The copy is complete before the old tree is given up, so a tree can be assigned from one of
    // its own subtrees, and a copy that throws leaves the target unchanged.
    Predicate copy(other);
    *this = std::move(copy);
  }
  return *this;
}

namespace {

// Moves the children of `p` onto `out`, leaving `p` without any.
void take_children(Predicate::Node& node, std::vector<Predicate>& out) {
  if (auto* a = std::get_if<Predicate::And>(&node)) {
    for (Predicate& c : a->children) out.push_back(std::move(c));
    a->children.clear();
  } else if (auto* o = std::get_if<Predicate::Or>(&node)) {
    for (Predicate& c : o->children) out.push_back(std::move(c));
    o->children.clear();
  } else if (auto* n = std::get_if<Predicate::Not>(&node)) {
    if (n->child) {
      out.push_back(std::move(*n->child));
      n->child.reset();
    }
  }
}

}  // namespace

Predicate::~Predicate() {
  // Leaves and emptied combinators return without touching the list. The loop below relies on this
  // too: `p` reaches its own destructor already stripped and stops here.
  if (!has_children()) return;
  // Every node taken off the list is stripped of its children before it is destroyed, so
  // no destructor ever nests: the depth of the tree costs heap, not stack.
  std::vector<Predicate> pending;
  take_children(node_, pending);
  while (!pending.empty()) {
    Predicate p = std::move(pending.back());
    pending.pop_back();
    take_children(p.node_, pending);
  }
}

// Compares shape and leaf contents in step. Children are matched by position, so And(a, b) differs
// from And(b, a) although both evaluate alike. cost_ is not compared.
bool operator==(const Predicate& a, const Predicate& b) {
  std::vector<std::pair<const Predicate*, const Predicate*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Has to come before the rest: once the kinds agree, std::get on y finds the right type and
    // both sides can be read through the same accessor.
    if (x->node_.index() != y->node_.index()) return false;
    if (x->kind() == Kind::Not) {
      work.emplace_back(&x->child(), &y->child());
      continue;
    }
    if (x->kind() == Kind::And || x->kind() == Kind::Or) {
      const auto cx = x->children();
      const auto cy = y->children();
      if (cx.size() != cy.size()) return false;
      for (std::size_t i = 0; i < cx.size(); ++i) work.emplace_back(&cx[i], &cy[i]);
      continue;
    }
    const bool same = std::visit(
        [&](const auto& lx) -> bool {
          using T = std::decay_t<decltype(lx)>;
          // The other branch lets the visit compile for And, Or and Not, which the code above has
          // already dealt with.
          if constexpr (Predicate::kIsLeaf<T>) {
            return lx == std::get<T>(y->node_);
          } else {
            return true;
          }
        },
        x->node_);
    if (!same) return false;
  }
  return true;
}

// The initialisers copy the root's label and result, and every deeper node gets its own while its
// parent is processed. The work list therefore holds only nodes that have children.
ClauseTrace::ClauseTrace(const ClauseTrace& other) : label(other.label), result(other.result) {
  std::vector<std::pair<ClauseTrace*, const ClauseTrace*>> work;
  if (!other.children.empty()) work.emplace_back(this, &other);
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    dst->children.resize(src->children.size());
    for (std::size_t i = 0; i < src->children.size(); ++i) {
      dst->children[i].label = src->children[i].label;
      dst->children[i].result = src->children[i].result;
      if (!src->children[i].children.empty()) work.emplace_back(&dst->children[i], &src->children[i]);
    }
  }
}

ClauseTrace& ClauseTrace::operator=(const ClauseTrace& other) {
  if (this != &other) {
    // Copies first and replaces afterwards, so a source lying inside this trace is read before it
    // is released.
    ClauseTrace copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ClauseTrace::~ClauseTrace() {
  if (children.empty()) return;
  // Flattens the tree as the Predicate destructor does: each `t` has handed its children to the
  // list before it is destroyed, so its destructor takes the early return.
  std::vector<ClauseTrace> pending;
  for (ClauseTrace& c : children) pending.push_back(std::move(c));
  children.clear();
  while (!pending.empty()) {
    ClauseTrace t = std::move(pending.back());
    pending.pop_back();
    for (ClauseTrace& c : t.children) pending.push_back(std::move(c));
    t.children.clear();
  }
}

// Children are compared in recorded order, so traces of the same clauses run in a different order
// are unequal.
bool operator==(const ClauseTrace& a, const ClauseTrace& b) {
  std::vector<std::pair<const ClauseTrace*, const ClauseTrace*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->label != y->label || x->result != y->result ||
        x->children.size() != y->children.size()) {
      return false;
    }
    for (std::size_t i = 0; i < x->children.size(); ++i) {
      work.emplace_back(&x->children[i], &y->children[i]);
    }
  }
  return true;
}

// ---- evaluation ----

namespace {

// Whether `t` is an axis tag of `key`. The key length is compared first: it rejects most
// tags of a set with one load, before the kind, the axis and the bytes are looked at.
inline bool same_key(const Tag& t, const TagKey& key, std::string_view k) noexcept {
  const std::string_view tk = t.key();
  return tk.size() == k.size() && t.is_axis_tag() && t.axis() == key.axis &&
         std::char_traits<char>::compare(tk.data(), k.data(), k.size()) == 0;
}

// Whether f holds for some tag. Over a contiguous list the scan is unrolled, which keeps the
// presence test close to a plain search of the tag texts; a set is walked as it iterates.
template <class Tags, class F>
bool any_tag(const Tags& tags, F&& f) {
  if constexpr (std::is_same_v<Tags, std::span<const Tag>>) {
    const Tag* p = tags.data();
    const std::size_t n = tags.size();
#pragma GCC unroll 4
    for (std::size_t i = 0; i < n; ++i) {
      if (f(p[i])) return true;
    }
    return false;
  } else {
    for (const Tag& t : tags) {
      if (f(t)) return true;
    }
    return false;
  }
}

// One passing tag is enough, so a key with the values 1 and 9 satisfies both "at least 5" and "at
// most 5". Flags carry no value and are skipped. Under a Not this becomes "no tag passes", which
// also holds when the key is absent.
template <class Tags, class F>
bool any_value(const Tags& tags, const TagKey& key, F&& accept) {
  const std::string_view k = key.key;
  return any_tag(tags, [&](const Tag& t) {
    return same_key(t, key, k) && t.is_key_value() && accept(t.value());
  });
}

// Accepts a flag as well as a key-value tag, unlike any_value, which needs a value to test.
template <class Tags>
bool exists(const Tags& tags, const TagKey& key) {
  const std::string_view k = key.key;
  return any_tag(tags, [&](const Tag& t) { return same_key(t, key, k); });
}

// A value that does not parse is passed over and not taken as 0, so another tag of the same key
// can still satisfy the test.
template <class Tags, class Cmp>
bool any_number(const Tags& tags, const TagKey& key, Cmp&& cmp) {
  return any_value(tags, key, [&](std::string_view v) {
    const auto n = parse_number(v);
    return n && cmp(*n);
  });
}

using Version = std::array<std::uint64_t, 3>;

// The leftmost non-zero part of want must stay equal. 1.2.3 accepts 1.2.3 up to but not including
// 2.0.0, 0.2.3 accepts 0.2.3 up to but not including 0.3.0, and 0.0.3 accepts only itself. Arrays
// compare part by part from the left, so 1.10.0 ranks above 1.9.0.
bool caret_compatible(const Version& have, const Version& want) noexcept {
  if (want[0] > 0) return have[0] == want[0] && have >= want;
  if (want[1] > 0) return have[0] == 0 && have[1] == want[1] && have[2] >= want[2];
  return have[0] == 0 && have[1] == 0 && have[2] == want[2];
}

template <class Tags, class Cmp>
bool any_version(const Tags& tags, const TagKey& key, std::string_view version, Cmp&& cmp) {
  // Parsed once for all tags. If the wanted version does not read, the leaf is false for every
  // node, and a Not around it is therefore true.
  const auto want = parse_semver(version);
  if (!want) return false;
  return any_value(tags, key, [&](std::string_view v) {
    const auto have = parse_semver(v);
    return have && cmp(*have, *want);
  });
}

// The result points into md and is null when the key is missing; it holds only as long as that
// entry does.
const std::string* metadata_value(const Metadata& md, std::string_view key) {
  const auto it = md.find(key);
  return it == md.end() ? nullptr : &it->second;
}

// A combinator falls through to the last lambda and gives false, so the tree walks below pass in
// leaves only.
template <class Tags>
bool eval_leaf(const Predicate& p, const Tags& tags, const Metadata& md) {
  using P = Predicate;
  return std::visit(
      Overloaded{
          [&](const P::Exists& x) { return exists(tags, x.key); },
          [&](const P::Equals& x) {
            return any_value(tags, x.key, [&](std::string_view v) { return v == x.value; });
          },
          [&](const P::NumericAtLeast& x) {
            return any_number(tags, x.key, [&](double v) { return v >= x.threshold; });
          },
          [&](const P::NumericAtMost& x) {
            return any_number(tags, x.key, [&](double v) { return v <= x.threshold; });
          },
          [&](const P::NumericInRange& x) {
            // Both ends belong to the range, and a min above max matches nothing.
            return any_number(tags, x.key, [&](double v) { return x.min <= v && v <= x.max; });
          },
          [&](const P::SemverAtLeast& x) {
            return any_version(tags, x.key, x.version,
                               [](const Version& h, const Version& w) { return h >= w; });
          },
          [&](const P::SemverAtMost& x) {
            return any_version(tags, x.key, x.version,
                               [](const Version& h, const Version& w) { return h <= w; });
          },
          [&](const P::SemverCompatible& x) {
            return any_version(tags, x.key, x.version, caret_compatible);
          },
          [&](const P::StringPrefix& x) {
            return any_value(tags, x.key,
                             [&](std::string_view v) { return v.starts_with(x.prefix); });
          },
          [&](const P::StringMatches& x) {
            return any_value(tags, x.key, [&](std::string_view v) {
              return contains_text(v, x.pattern);
            });
          },
          [&](const P::MetadataExists& x) { return metadata_value(md, x.key) != nullptr; },
          [&](const P::MetadataEquals& x) {
            // A missing entry is not the same as an empty one: comparing with an empty value still
            // needs the key to be present.
            const std::string* v = metadata_value(md, x.key);
            return v && *v == x.value;
          },
          [&](const P::MetadataMatches& x) {
            const std::string* v = metadata_value(md, x.key);
            return v && contains_text(*v, x.pattern);
          },
          [&](const P::MetadataNumericAtLeast& x) {
            const std::string* v = metadata_value(md, x.key);
            if (!v) return false;
            const auto n = parse_number(*v);
            return n && *n >= x.threshold;
          },
          [](const auto&) { return false; },
      },
      p.node());
}

// The order in which a combinator's children run: by static cost, ties by position.
using Order = boost::container::small_vector<std::uint32_t, 8>;

// std::sort is not stable, so equal costs are settled by index, which keeps the order and with it
// the trace repeatable. Costs 60, 10, 10 give the order 1, 2, 0.
Order cost_order(std::span<const Predicate> children) {
  Order order(children.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto ca = children[a].static_cost();
    const auto cb = children[b].static_cost();
    return ca != cb ? ca < cb : a < b;
  });
  return order;
}

// Returns what the Not layers wrap and whether their number is odd: Not(x) gives x and true,
// Not(Not(x)) gives x and false.
std::pair<const Predicate*, bool> peel_not(const Predicate* p) noexcept {
  bool inverted = false;
  while (p->kind() == Kind::Not) {
    p = &p->child();
    inverted = !inverted;
  }
  return {p, inverted};
}

// Planned and unplanned evaluation share one loop over an explicit stack of combinators.
// Not layers are peeled on the way down and applied to the result of what they wrap.
template <bool kPlanned, class Tags>
bool run(const Predicate& root, const Tags& tags, const Metadata& md) {
  const auto [top, top_inverted] = peel_not(&root);
  // A leaf needs no stack, however many Not layers surround it. Comparing with the flag applies
  // the inversion: true != true is false.
  if (top->is_leaf()) return eval_leaf(*top, tags, md) != top_inverted;

  struct Frame {
    std::span<const Predicate> children;
    Order order;
    std::size_t next = 0;
    bool is_or = false;
    bool inverted = false;
  };
  boost::container::small_vector<Frame, 8> stack;
  auto push = [&](const Predicate* p, bool inverted) {
    Frame f;
    f.children = p->children();
    if constexpr (kPlanned) f.order = cost_order(f.children);
    f.is_or = p->kind() == Kind::Or;
    f.inverted = inverted;
    stack.push_back(std::move(f));
  };
  push(top, top_inverted);

  std::optional<bool> pending;  // a result for the combinator on top of the stack
  while (true) {
    if (pending) {
      // The last frame is gone, so this is the root's result with its inversion already applied.
      if (stack.empty()) return *pending;
      Frame& g = stack.back();
      // For Not(Or(a, b)) with a true, is_or and inverted are both true, so the frame yields false
      // and b does not run.
      if (*pending == g.is_or) {
        // A true child of an Or or a false child of an And decides it.
        pending = g.is_or != g.inverted;
        stack.pop_back();
        continue;
      }
      // The child decided nothing, so its result is dropped and the same frame goes on to its next
      // child.
      pending.reset();
    }
    Frame& f = stack.back();
    // Every child ran without deciding, so an And is true and an Or false, before inversion. A
    // combinator without children gets here at once: an empty And holds, an empty Or does not.
    if (f.next == f.children.size()) {
      pending = (!f.is_or) != f.inverted;
      stack.pop_back();
      continue;
    }
    // The order list is filled only in planned runs; unplanned ones leave it empty and must not
    // index it.
    const std::size_t i = kPlanned ? f.order[f.next] : f.next;
    ++f.next;
    const auto [child, inverted] = peel_not(&f.children[i]);
    if (child->is_leaf()) {
      pending = eval_leaf(*child, tags, md) != inverted;
    } else {
      // Growing the stack may relocate the frames and leave f dangling, so next has to be advanced
      // before this call and f not touched after it.
      push(child, inverted);
    }
  }
}

}  // namespace

// Leaves have no side effects, so the verdict equals that of evaluate_unplanned; the cost order
// only changes how much work is done.
bool Predicate::evaluate(std::span<const Tag> tags, const Metadata& metadata) const {
  return run<true>(*this, tags, metadata);
}

// Iterates the set in place, without first copying its tags into a contiguous list.
bool Predicate::evaluate(const CapabilitySet& set) const {
  return run<true>(*this, set.tags, set.metadata);
}

bool Predicate::evaluate_unplanned(std::span<const Tag> tags, const Metadata& metadata) const {
  return run<false>(*this, tags, metadata);
}

// For leaves only: on a combinator it returns false without looking at the children.
bool Predicate::evaluate_leaf(std::span<const Tag> tags, const Metadata& metadata) const {
  return eval_leaf(*this, tags, metadata);
}

// The trace lists clauses in the order they ran, cheapest first, and omits those that an early
// verdict made needless. The returned bool equals the result stored in the root of the trace.
std::pair<bool, ClauseTrace> Predicate::evaluate_with_trace(std::span<const Tag> tags,
                                                            const Metadata& md) const {
  ClauseTrace root(label(), false);
  if (is_leaf()) {
    root.result = eval_leaf(*this, tags, md);
    return {root.result, std::move(root)};
  }

  // The trace pointers lead into the tree under root. They hold because root stays in place until
  // the return and push reserves each children list for its full count.
  struct Frame {
    const Predicate* node;
    ClauseTrace* trace;
    Order order;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](const Predicate* p, ClauseTrace* trace) {
    Frame f{p, trace, {}, 0};
    // Unlike run(), this keeps each Not as a frame of its own, so every layer shows up in the
    // trace with its own result.
    if (p->kind() != Kind::Not) {
      f.order = cost_order(p->children());
      // Children traces are appended while frames point into this list: no reallocation.
      trace->children.reserve(p->children().size());
    } else {
      trace->children.reserve(1);
    }
    stack.push_back(std::move(f));
  };
  push(this, &root);

  std::optional<bool> pending;
  while (true) {
    if (pending) {
      // The root's frame wrote root.result before it was popped, so the loop can end here.
      if (stack.empty()) break;
      Frame& g = stack.back();
      const Kind k = g.node->kind();
      // Its one child settles a Not, so the frame is popped here and does not reach the child
      // selection a second time.
      if (k == Kind::Not) {
        g.trace->result = !*pending;
        pending = g.trace->result;
        stack.pop_back();
        continue;
      }
      const bool is_or = k == Kind::Or;
      // Children not yet run get no trace node. An And whose cheapest child is false records that
      // one child, however many it has.
      if (*pending == is_or) {
        g.trace->result = is_or;
        pending = is_or;
        stack.pop_back();
        continue;
      }
      pending.reset();
    }
    Frame& f = stack.back();
    const Predicate* child = nullptr;
    if (f.node->kind() == Kind::Not) {
      child = &f.node->child();
    } else if (f.next < f.order.size()) {
      child = &f.node->children()[f.order[f.next]];
    } else {
      // Every child ran and none decided: an And is true, an Or false.
      f.trace->result = f.node->kind() == Kind::And;
      pending = f.trace->result;
      stack.pop_back();
      continue;
    }
    ++f.next;
    // The false is a placeholder until the real result is written, by the leaf branch just below
    // or later by the child's own frame.
    ClauseTrace& ct = f.trace->children.emplace_back(child->label(), false);
    if (child->is_leaf()) {
      ct.result = eval_leaf(*child, tags, md);
      pending = ct.result;
    } else {
      // ct lives in the trace tree and not on the stack, so it stays valid when the push relocates
      // the frames; f does not.
      push(child, &ct);
    }
  }
  return {root.result, std::move(root)};
}

// ---- texts ----

std::string Predicate::label() const {
  using P = Predicate;
  using core::json::debug_quote;
  // Describes one node without its children: a combinator of two gives "And(2 clauses)", and the
  // nesting of the trace shows the rest.
  return std::visit(
      Overloaded{
          [](const P::Exists& x) { return "Exists(" + x.key.to_string() + ")"; },
          [](const P::Equals& x) { return "Equals(" + x.key.to_string() + "=" + x.value + ")"; },
          [](const P::NumericAtLeast& x) {
            return "NumericAtLeast(" + x.key.to_string() + " >= " + format_plain(x.threshold) + ")";
          },
          [](const P::NumericAtMost& x) {
            return "NumericAtMost(" + x.key.to_string() + " <= " + format_plain(x.threshold) + ")";
          },
          [](const P::NumericInRange& x) {
            return "NumericInRange(" + x.key.to_string() + " in [" + format_plain(x.min) + ", " +
                   format_plain(x.max) + "])";
          },
          [](const P::SemverAtLeast& x) {
            return "SemverAtLeast(" + x.key.to_string() + " >= " + x.version + ")";
          },
          [](const P::SemverAtMost& x) {
            return "SemverAtMost(" + x.key.to_string() + " <= " + x.version + ")";
          },
          [](const P::SemverCompatible& x) {
            return "SemverCompatible(" + x.key.to_string() + " ~= " + x.version + ")";
          },
          [](const P::StringPrefix& x) {
            return "StringPrefix(" + x.key.to_string() + " starts with " + debug_quote(x.prefix) +
                   ")";
          },
          [](const P::StringMatches& x) {
            return "StringMatches(" + x.key.to_string() + " contains " + debug_quote(x.pattern) +
                   ")";
          },
          [](const P::MetadataExists& x) { return "MetadataExists(" + x.key + ")"; },
          [](const P::MetadataEquals& x) {
            return "MetadataEquals(" + x.key + "=" + x.value + ")";
          },
          [](const P::MetadataMatches& x) {
            return "MetadataMatches(" + x.key + " contains " + debug_quote(x.pattern) + ")";
          },
          [](const P::MetadataNumericAtLeast& x) {
            return "MetadataNumericAtLeast(" + x.key + " >= " + format_plain(x.threshold) + ")";
          },
          [](const P::And& x) { return "And(" + std::to_string(x.children.size()) + " clauses)"; },
          [](const P::Or& x) { return "Or(" + std::to_string(x.children.size()) + " clauses)"; },
          [](const P::Not&) { return std::string("Not"); },
      },
      node_);
}

namespace {

std::string leaf_debug(const Predicate& p) {
  using P = Predicate;
  using core::json::debug_quote;
  // rest brings its own leading comma, so a leaf with no further field passes empty text and still
  // reads as Name { key: K }.
  const auto with_key = [](std::string_view name, const TagKey& key, std::string rest) {
    std::string out(name);
    out += " { key: ";
    out += key.debug_string();
    out += rest;
    out += " }";
    return out;
  };
  const auto with_text_key = [](std::string_view name, const std::string& key, std::string rest) {
    std::string out(name);
    out += " { key: ";
    out += debug_quote(key);
    out += rest;
    out += " }";
    return out;
  };
  // Combinators give empty text here, because debug_string() writes them itself.
  return std::visit(
      Overloaded{
          [&](const P::Exists& x) { return with_key("Exists", x.key, ""); },
          [&](const P::Equals& x) {
            return with_key("Equals", x.key, ", value: " + debug_quote(x.value));
          },
          [&](const P::NumericAtLeast& x) {
            return with_key("NumericAtLeast", x.key, ", threshold: " + format_debug(x.threshold));
          },
          [&](const P::NumericAtMost& x) {
            return with_key("NumericAtMost", x.key, ", threshold: " + format_debug(x.threshold));
          },
          [&](const P::NumericInRange& x) {
            return with_key("NumericInRange", x.key,
                            ", min: " + format_debug(x.min) + ", max: " + format_debug(x.max));
          },
          [&](const P::SemverAtLeast& x) {
            return with_key("SemverAtLeast", x.key, ", version: " + debug_quote(x.version));
          },
          [&](const P::SemverAtMost& x) {
            return with_key("SemverAtMost", x.key, ", version: " + debug_quote(x.version));
          },
          [&](const P::SemverCompatible& x) {
            return with_key("SemverCompatible", x.key, ", version: " + debug_quote(x.version));
          },
          [&](const P::StringPrefix& x) {
            return with_key("StringPrefix", x.key, ", prefix: " + debug_quote(x.prefix));
          },
          [&](const P::StringMatches& x) {
            return with_key("StringMatches", x.key, ", pattern: " + debug_quote(x.pattern));
          },
          [&](const P::MetadataExists& x) { return with_text_key("MetadataExists", x.key, ""); },
          [&](const P::MetadataEquals& x) {
            return with_text_key("MetadataEquals", x.key, ", value: " + debug_quote(x.value));
          },
          [&](const P::MetadataMatches& x) {
            return with_text_key("MetadataMatches", x.key, ", pattern: " + debug_quote(x.pattern));
          },
          [&](const P::MetadataNumericAtLeast& x) {
            return with_text_key("MetadataNumericAtLeast", x.key,
                                 ", threshold: " + format_debug(x.threshold));
          },
          [](const auto&) { return std::string(); },
      },
      p.node());
}

}  // namespace

std::string Predicate::debug_string() const {
  // Work items: a node to render, or literal text to emit once the items before it are done.
  using Item = std::variant<const Predicate*, std::string_view>;
  std::vector<Item> work{this};
  std::string out;
  while (!work.empty()) {
    // Taken by value before the pop, since the pushes below reuse that storage.
    Item item = work.back();
    work.pop_back();
    if (auto* text = std::get_if<std::string_view>(&item)) {
      out += *text;
      continue;
    }
    const Predicate* p = std::get<const Predicate*>(item);
    if (p->is_leaf()) {
      out += leaf_debug(*p);
    } else if (p->kind() == Kind::Not) {
      out += "Not(";
      // The list is last in, first out, so the closing text goes on before the child it has to
      // follow.
      work.emplace_back(std::string_view(")"));
      work.emplace_back(&p->child());
    } else {
      out += p->kind() == Kind::And ? "And([" : "Or([";
      work.emplace_back(std::string_view("])"));
      const auto cs = p->children();
      // Runs from last to first so that the first child is rendered first. For [a, b] the pushes
      // are "])", b, ", ", a, which come off as a, ", ", b, "])". With no children the text is
      // "And([])" or "Or([])".
      for (std::size_t i = cs.size(); i-- > 0;) {
        work.emplace_back(&cs[i]);
        if (i > 0) work.emplace_back(std::string_view(", "));
      }
    }
  }
  return out;
}

}  // namespace vyx::mesh::capability
