// What the record and document readers of the payments layer share: one set of parse options,
// the readers of signatures and extras, and the copy of extras back into a written object.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "payments/canonical.h"
#include "payments/units.h"

namespace vyx::payments::internal {

namespace cj = core::json;

// Every payment text is one value (surrounding whitespace only), with repeated members kept for
// the readers to refuse by field, and containers nested 128 deep refused wherever they stand.
inline cj::ParseOptions parse_options() noexcept {
  return {cj::DuplicateKeys::KeepAll, cj::kDefaultMaxNesting, false, false};
}

// The value as Boost.JSON's tree (numbers keep their kind).
cj::Result<boost::json::value> read_any(cj::Value v);
// SignatureHex: hex of either case, 64 bytes ("signature must be 64 bytes").
cj::Result<Signature> read_signature(cj::Value v);
cj::Result<EntityId> read_entity(cj::Value v);
// An atomic amount: a JSON string of its digits (a number is refused), the amount's own message
// when it does not parse.
cj::Result<AtomicAmount> read_amount(cj::Value v);
// The members of `object` whose keys are not in `known`; a key repeated keeps its later value.
cj::Result<Extras> read_extras(cj::Value object, std::initializer_list<std::string_view> known);
// "invalid type: ..., expected struct <name>" unless `v` is an object.
cj::Result<void> require_object(cj::Value v, std::string_view name);

void put_extras(boost::json::object& o, const Extras& extras);

// Compact writing of a record straight into text, member by member, as the JSON tree of its
// to_json would be written. Each call returns false where the tree decides otherwise (a text
// that is not UTF-8, an extra named like a member of the record): the caller then writes the
// tree after all.
class DirectWriter {
 public:
  explicit DirectWriter(std::string& out) : out_(out) { out_ += '{'; }
  bool text(std::string_view key, std::string_view value);
  void raw(std::string_view key, std::string_view json);  // `key` ASCII, `json` written as is
  void u64(std::string_view key, std::uint64_t value);
  bool extras(const Extras& extras, std::initializer_list<std::string_view> known);
  void close() { out_ += '}'; }

 private:
  void key(std::string_view k);
  std::string& out_;
  bool first_ = true;
};

}  // namespace vyx::payments::internal
