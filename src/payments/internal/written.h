// The members of a map written as "key":value pairs, each from the text it was last written as
// while its value still stands: a store document that keeps its texts writes only what changed.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace vyx::payments::internal {

template <class V>
struct WrittenEntry {
  V value;
  std::string text;
};

template <class V>
using WrittenEntries = std::map<std::string, WrittenEntry<V>, std::less<>>;

// `m`'s members into `out` in key order, comma-separated: `put_key` and then the text kept in
// `written` when `stands(key, kept value, value)`, else the text `put_value` writes. Both maps
// are in key order, so one walk pairs them; `written` ends holding exactly the members written,
// edited in place: a member that stands costs no change to it.
template <class V, class Stands, class PutKey, class PutValue>
void write_members(std::string& out, const std::map<std::string, V>& m, WrittenEntries<V>& written, Stands stands,
                   PutKey put_key, PutValue put_value) {
  auto before = written.begin();
  bool first = true;
  for (const auto& [key, v] : m) {
    if (!first) out += ',';
    first = false;
    put_key(out, key);
    while (before != written.end() && before->first < key) before = written.erase(before);
    if (before != written.end() && before->first == key) {
      WrittenEntry<V>& kept = before->second;
      ++before;
      if (!stands(key, kept.value, v)) {
        // Written whole before it replaces the kept pair, so that the pair always agrees.
        std::string text;
        put_value(text, v);
        kept = WrittenEntry<V>{v, std::move(text)};
      }
      out += kept.text;
      continue;
    }
    std::string text;
    put_value(text, v);
    out += text;
    written.emplace_hint(before, key, WrittenEntry<V>{v, std::move(text)});
  }
  written.erase(before, written.end());
}

}  // namespace vyx::payments::internal
