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
// are in key order, so one walk pairs them; `written` ends holding exactly the members written.
template <class V, class Stands, class PutKey, class PutValue>
void write_members(std::string& out, const std::map<std::string, V>& m, WrittenEntries<V>& written, Stands stands,
                   PutKey put_key, PutValue put_value) {
  WrittenEntries<V> now;
  auto before = written.begin();
  bool first = true;
  for (const auto& [key, v] : m) {
    if (!first) out += ',';
    first = false;
    put_key(out, key);
    while (before != written.end() && before->first < key) ++before;
    if (before != written.end() && before->first == key && stands(key, before->second.value, v)) {
      out += before->second.text;
      now.insert(now.end(), written.extract(before++));
      continue;
    }
    std::string text;
    put_value(text, v);
    out += text;
    now.emplace_hint(now.end(), key, WrittenEntry<V>{v, std::move(text)});
  }
  written = std::move(now);
}

}  // namespace vyx::payments::internal
