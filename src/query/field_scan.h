#pragma once

// A payload read for a few fields without building its document: one pass over the bytes that
// checks the whole text as the row reader would (row.h) and keeps only the values at the paths
// asked for. It is a shortcut, never a second reading of its own: where it cannot be sure that
// the document would give exactly the same fields it gives up, and the row is read as a
// document. It gives up on a text the reader would refuse (the reader says so), on nesting
// deeper than the reader's limit, on a number whose range it would have to decide, on a string
// value with escapes at a path it keeps, and, inside an object on the way to a path, on a key
// with escapes, an empty key in the root object, a key that is empty or holds a "." where it
// could make a path of its own, and on a key given twice. With those ruled out, the member names along a path are the path's
// segments, each path reaches at most one value, and the document's view of a row and its
// numbers follow from that value alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/json_reader.h"

namespace vyx::query {

// The value a scan found at one of its paths.
struct ScannedValue {
  bool present = false;
  core::json::Kind kind = core::json::Kind::Null;
  std::string_view text;  // a string's characters, inside the scanned payload
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class FieldScan {
 public:
  // The dotted member paths the scan keeps values for (repeats count once).
  explicit FieldScan(const std::vector<std::string>& paths);

  // Reads `payload`: true when its values at every path are known (and valid until the next
  // scan, while the payload lives), false when the row has to be read as a document.
  bool scan(ByteView payload);

  // After a scan that returned true: what it found at `path`, or null when `path` is not one
  // of its paths.
  const ScannedValue* find(std::string_view path) const noexcept;

 private:
  struct Node {
    std::string name;             // the member name leading here
    // The joined path of this node: the first `path_length` bytes of paths_[path_source]
    // (a copy in every node would cost the square of a long path's segment count).
    std::size_t path_source = 0;
    std::size_t path_length = 0;
    int value = -1;               // index into values_ when a path ends here
    std::vector<int> children;
  };
  struct Frame {
    bool object;
    int node;            // the trie node of a tracked object, -1 otherwise
    std::uint64_t seen;  // tracked children met so far, by position in the node's list
  };

  int child_named(int node, std::string_view name) const noexcept;
  std::string_view path_of(int node) const noexcept;
  // Whether a key of the tracked object `node` could, joined with a ".", start a path.
  bool could_start_a_path(int node, std::string_view key) const;

  std::vector<Node> nodes_;  // nodes_[0]: the payload's root
  std::vector<std::string> paths_;
  std::vector<ScannedValue> values_;
  std::vector<Frame> stack_;
};

}  // namespace vyx::query
