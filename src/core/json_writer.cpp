/*
 * Serialises a Boost.JSON tree to compact, canonical or signing text. Each public writer passes
 * its own WriteMode to one walk, which keeps the open containers on a heap stack, hands leaves to
 * append_scalar and checks strings and keys for valid UTF-8. The first error ends the walk and
 * drops the partial text, so a caller gets a whole document or an error.
 */
#include "core/json_writer.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/float_text.h"
#include "core/json_text.h"
#include "core/utf8.h"

namespace vyx::core::json {

std::string_view message(WriteError e) noexcept {
  switch (e) {
    case WriteError::NonFiniteNumber: return "JSON cannot express NaN or infinite numbers";
    case WriteError::FloatInCanonical: return "canonical JSON has no floating-point numbers";
    case WriteError::InvalidUtf8: return "JSON string is not valid UTF-8";
    case WriteError::NotAnObject: return "signed JSON document is not an object";
  }
  return "JSON write failed";
}

void append_f64(std::string& out, double v) { append_shortest(out, v, -5); }

std::string format_f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

namespace {

struct WriteMode {
  bool canonical;
  NonFinite non_finite;
  // A top-level member left out (signing bytes); null for none.
  const std::string_view* omit;
};

std::expected<void, WriteError> append_text(std::string& out, std::string_view s) {
  if (!core::is_valid_utf8(s)) return std::unexpected(WriteError::InvalidUtf8);
  append_json_string(out, s);
  return {};
}

std::expected<void, WriteError> append_scalar(std::string& out, const boost::json::value& v,
                                              const WriteMode& mode) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminating NUL, hence the append up to r.ptr.
  char buf[24];
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_: {
      double d = v.get_double();
      // Tested before finiteness, so in canonical mode NaN is reported as FloatInCanonical, not
      // NonFiniteNumber.
      if (mode.canonical) return std::unexpected(WriteError::FloatInCanonical);
      if (!std::isfinite(d)) {
        if (mode.non_finite == NonFinite::Refuse) {
          return std::unexpected(WriteError::NonFiniteNumber);
        }
        out += "null";
      } else {
        append_f64(out, d);
      }
      break;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return append_text(out, std::string_view(s.data(), s.size()));
    }
    default: break;
  }
  return {};
}

// Iterative, so that however deep a tree was built, writing it costs heap and not stack.
std::expected<std::string, WriteError> write(const boost::json::value& root,
                                             const WriteMode& mode) {
  // One open container. `members` stays empty for an array, whose elements `next` indexes
  // directly. The pointers refer into the caller's tree, which must stay unchanged during the
  // walk.
  struct Frame {
    const boost::json::value* v;
    std::vector<const boost::json::key_value_pair*> members;  // in output order
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const boost::json::value& v,
                  bool top) -> std::expected<void, WriteError> {
    if (v.is_array()) {
      out += '[';
      stack.push_back({&v, {}, 0});
    } else if (v.is_object()) {
      out += '{';
      Frame frame{&v, {}, 0};
      const auto& obj = v.get_object();
      frame.members.reserve(obj.size());
      for (const auto& kv : obj) {
        // Left out before the frame is built, so the comma and end tests below count only members
        // that are written.
        if (top && mode.omit && std::string_view(kv.key()) == *mode.omit) continue;
        frame.members.push_back(&kv);
      }
      if (mode.canonical) {
        // string_view compares bytes as unsigned char, which is UTF-8 code point order.
        std::sort(frame.members.begin(), frame.members.end(), [](auto* a, auto* b) {
          return std::string_view(a->key()) < std::string_view(b->key());
        });
      }
      stack.push_back(std::move(frame));
    } else {
      // A leaf gets no frame. A scalar root therefore leaves the stack empty and the loop below
      // never runs.
      return append_scalar(out, v, mode);
    }
    return {};
  };

  if (auto r = open(root, true); !r) return std::unexpected(r.error());
  // Each pass closes the top container or writes one child. Canonical {"b":[1],"a":2} writes
  // "a":2, opens the array under "b", writes 1, then closes both: {"a":2,"b":[1]}.
  while (!stack.empty()) {
    Frame& top = stack.back();
    bool is_array = top.v->is_array();
    std::size_t size = is_array ? top.v->get_array().size() : top.members.size();
    if (top.next == size) {
      out += is_array ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    const boost::json::value* child;
    if (is_array) {
      child = &top.v->get_array()[top.next];
    } else {
      const auto* kv = top.members[top.next];
      if (auto r = append_text(out, std::string_view(kv->key())); !r) {
        return std::unexpected(r.error());
      }
      out += ':';
      child = &kv->value();
    }
    // Must come before open(): pushing a frame may reallocate the stack and leave `top` dangling.
    // `child` points into the tree, so it stays valid.
    ++top.next;
    if (auto r = open(*child, false); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

std::expected<std::string, WriteError> write_compact(const boost::json::value& v,
                                                     NonFinite non_finite) {
  return write(v, {false, non_finite, nullptr});
}

std::expected<std::string, WriteError> write_canonical(const boost::json::value& v) {
  return write(v, {true, NonFinite::Refuse, nullptr});
}

std::expected<std::string, WriteError> signing_bytes(const boost::json::value& v,
                                                     std::string_view signature_field) {
  if (!v.is_object()) return std::unexpected(WriteError::NotAnObject);
  // The address of the parameter is enough, as write() finishes before this function returns.
  return write(v, {true, NonFinite::Refuse, &signature_field});
}

}  // namespace vyx::core::json
