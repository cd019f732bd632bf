// The JSON reader on arbitrary text, under each duplicate-key mode, a shallow nesting limit
// with and without deferred depth errors, and trailing text allowed. A failure must say where;
// a success must hold together (every value inside the text, strings valid UTF-8, placeholders
// empty), and its compact form must read back and write again to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace {

using namespace vyx::core::json;

[[noreturn]] void fault() { std::abort(); }
void require(bool ok) {
  if (!ok) fault();
}

// A position names a place in the text: its line exists and its column lies on that line
// (the line's end included).
void check_position(std::string_view text, const TextPosition& at) {
  require(at.line >= 1);
  std::size_t start = 0;
  for (std::size_t line = 1; line < at.line; ++line) {
    std::size_t nl = text.find('\n', start);
    require(nl != std::string_view::npos);
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  require(at.column <= end - start);
}

void check_error(std::string_view text, const Error& e) {
  require(e.position().has_value());
  check_position(text, *e.position());
  require(!e.message().empty());
  require(!e.to_string().empty());
}

// Walks every value once, without recursion. Returns whether a too-deep placeholder was met.
bool check_tree(const Document& doc, const ParseOptions& options) {
  const std::string_view text = doc.text();
  const Value root = doc.root();
  if (!options.allow_trailing) require(root.end_offset() <= text.size());
  bool placeholder = false;
  struct Item {
    Value v;
    std::size_t level;
  };
  std::vector<Item> work{{root, 1}};
  while (!work.empty()) {
    auto [v, level] = work.back();
    work.pop_back();
    require(v.begin_offset() < v.end_offset() && v.end_offset() <= text.size());
    require(v.raw() == text.substr(v.begin_offset(), v.end_offset() - v.begin_offset()));
    check_position(text, v.begin_position());
    check_position(text, v.end_position());
    (void)v.describe();
    switch (v.kind()) {
      case Kind::String: require(vyx::core::is_valid_utf8(v.as_string())); break;
      case Kind::Array:
      case Kind::Object: {
        if (v.too_deep()) {
          require(options.defer_depth_errors && level > options.max_nesting);
          require(v.size() == 0);
          require(v.first_too_deep().has_value());
          placeholder = true;
          break;
        }
        require(level <= options.max_nesting);
        if (v.is_array()) {
          for (Value e : v.elements()) work.push_back({e, level + 1});
          break;
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
          Member m = v.member(i);
          require(m.key.is_string() && vyx::core::is_valid_utf8(m.name()));
          require(v.find(m.name()).has_value());
          if (options.duplicate_keys != DuplicateKeys::KeepAll) {
            for (std::size_t j = 0; j < i; ++j) require(v.member(j).name() != m.name());
          }
          work.push_back({m.value, level + 1});
        }
        break;
      }
      case Kind::F64: {
        double d = v.as_f64();
        require(d == d && d - d == 0);  // never NaN or infinite
        break;
      }
      default: break;
    }
  }
  require(placeholder == root.first_too_deep().has_value());
  return placeholder;
}

// The compact form of a parsed value; nothing when it holds a too-deep placeholder.
std::optional<std::string> compact(const Document& doc, const ParseOptions& options,
                                   bool placeholder) {
  auto tree = to_boost(doc.root(), options.max_nesting);
  if (placeholder) {
    require(!tree && tree.error().code() == ErrorCode::RecursionLimitExceeded);
    return std::nullopt;
  }
  require(tree.has_value());
  auto out = write_compact(*tree);
  require(out.has_value());
  return *out;
}

// Parses under `options`; on success checks the tree and the write/read/write cycle and
// returns the compact form.
std::optional<std::string> run(std::string_view text, const ParseOptions& options) {
  auto doc = Document::parse(text, options);
  if (!doc) {
    check_error(text, doc.error());
    return std::nullopt;
  }
  const bool placeholder = check_tree(*doc, options);
  auto first = compact(*doc, options, placeholder);
  if (!first) return std::nullopt;

  // The compact form has no repeated keys and no deeper nesting than what was read.
  ParseOptions strict;
  strict.max_nesting = options.max_nesting;
  auto again = Document::parse(*first, strict);
  require(again.has_value());
  check_tree(*again, strict);
  auto second = compact(*again, strict, false);
  require(second == first);

  if (options.allow_trailing) {
    // The root's end marks exactly one value: the text before it reads alone.
    ParseOptions alone = options;
    alone.allow_trailing = false;
    auto head = Document::parse(text.substr(0, doc->root().end_offset()), alone);
    require(head.has_value());
    require(compact(*head, alone, check_tree(*head, alone)) == first);
  }
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto refused = run(text, {DuplicateKeys::Refuse});
  const auto last = run(text, {DuplicateKeys::LastWins});
  const auto first = run(text, {DuplicateKeys::FirstWins});
  const auto all = run(text, ParseOptions{DuplicateKeys::KeepAll});
  // Without repeated keys every mode reads the same document; with them, keeping all members
  // collapses to the last one when written, as LastWins does (the place is the first one in
  // both).
  if (refused) require(last == refused && first == refused && all == refused);
  require(last.has_value() == first.has_value() && last.has_value() == all.has_value());
  require(all == last);

  // A shallow limit: refused outright, or kept as placeholders that the writer refuses.
  const auto shallow = run(text, {DuplicateKeys::LastWins, 3});
  const auto deferred = run(text, {DuplicateKeys::LastWins, 3, false, true});
  if (shallow) require(shallow == last && deferred == last);
  if (deferred) require(deferred == last);
  if (last) {
    // Deferring depth errors never turns a readable text into a failure.
    require(Document::parse(text, {DuplicateKeys::LastWins, 3, false, true}).has_value());
  }

  run(text, ParseOptions{DuplicateKeys::Refuse, kDefaultMaxNesting, true, false});
  run(text, ParseOptions::for_records());
  return 0;
}
