/*
 * Keeps a node's capabilities as one tag set plus a metadata map, and converts that pair to and
 * from a binary and a JSON form. The structured setters share one pattern: erase the tags of one
 * axis whose keys belong to the scheme being replaced, then insert freshly encoded ones. Adding a
 * model or a tool first decodes the current list through CapabilityViews, appends to it and writes
 * the whole list back. The readers fill a fresh set and hand it out only once every declared entry
 * has parsed, so a failure never yields a partly filled set.
 */
#include "mesh/capability/capability_set.h"

#include <algorithm>
#include <unordered_set>

#include "core/codec.h"
#include "core/json_text.h"
#include "mesh/capability/tag_codec.h"
#include "mesh/capability/views.h"

namespace vyx::mesh::capability {

namespace json = core::json;

namespace {

// Differs from '{', the first byte of the JSON form, so from_bytes can pick the reader from a
// single byte.
constexpr std::uint8_t kCompactMarker = 0x01;

// The predicate sees only the key, without the axis name. Tags that are not axis tags survive
// whatever their text, and is_axis_tag is tested before axis and key are asked for.
template <class Pred>
void erase_axis_tags(TagSet& tags, TaxonomyAxis axis, Pred&& drop_key) {
  boost::unordered::erase_if(tags, [&](const Tag& t) {
    return t.is_axis_tag() && t.axis() == axis && drop_key(t.key());
  });
}

// Takes the vector by value so that its tags can be moved out; a tag equal to one already present
// changes nothing.
void insert_all(TagSet& tags, std::vector<Tag> add) {
  for (Tag& t : add) tags.insert(std::move(t));
}

}  // namespace

CapabilitySet& CapabilitySet::add_tag(std::string_view text) & {
  if (auto tag = Tag::parse_user(text)) tags.insert(std::move(*tag));
  return *this;
}

CapabilitySet& CapabilitySet::remove_tag(std::string_view text) & {
  if (auto tag = Tag::parse_user(text)) tags.erase(*tag);
  return *this;
}

CapabilitySet& CapabilitySet::with_hardware(HardwareCapabilities hardware) & {
  set_hardware(std::move(hardware));
  return *this;
}

CapabilitySet& CapabilitySet::with_software(SoftwareCapabilities software) & {
  set_software(std::move(software));
  return *this;
}

CapabilitySet& CapabilitySet::with_limits(const CapabilityLimits& limits) & {
  set_limits(limits);
  return *this;
}

CapabilitySet& CapabilitySet::with_metadata(std::string key, std::string value) & {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

CapabilitySet& CapabilitySet::with_subnet_local_scope() & {
  // Goes through Tag::parse because parse_user refuses reserved prefixes. The result is
  // dereferenced untested, so the literal must stay a text that Tag::parse accepts.
  tags.insert(*Tag::parse("scope:subnet-local"));
  return *this;
}

// Equal model ids are not looked for: the new model is appended even if the list already holds one
// with the same id.
CapabilitySet& CapabilitySet::add_model(ModelCapability model) & {
  std::vector<ModelCapability> models;
  {
    // The view is built on this set, so it is confined to a block that ends before the tags
    // change.
    CapabilityViews views(*this);
    models = views.models();
  }
  models.push_back(std::move(model));
  // The old model tags must go before the list is encoded again; otherwise a former field value
  // could remain beside its replacement.
  erase_axis_tags(tags, TaxonomyAxis::Software,
                  [](std::string_view key) { return key.starts_with("model."); });
  insert_all(tags, tag_codec::model_tags(models));
  return *this;
}

CapabilitySet& CapabilitySet::add_tool(ToolCapability tool) & {
  std::vector<ToolCapability> one;
  // push_back moves the tool in, where an initializer list would copy it.
  one.push_back(std::move(tool));
  return add_tools(std::move(one));
}

CapabilitySet& CapabilitySet::add_tools(std::vector<ToolCapability> more) & {
  std::vector<ToolCapability> all;
  {
    CapabilityViews views(*this);
    all = views.tools();
  }
  for (ToolCapability& t : more) all.push_back(std::move(t));
  // Passing the earlier tools along with the new ones matters: set_tools drops the metadata of any
  // tool id missing from its argument.
  set_tools(std::move(all));
  return *this;
}

void CapabilitySet::set_hardware(HardwareCapabilities hardware) {
  // Limits live on the same axis but belong to set_limits, so their keys are spared and the two
  // setters can run in either order. Other hardware tags go, including those that came in through
  // add_tag.
  erase_axis_tags(tags, TaxonomyAxis::Hardware,
                  [](std::string_view key) { return !key.starts_with("limits."); });
  insert_all(tags, tag_codec::hardware_tags(hardware));
}

void CapabilitySet::set_software(SoftwareCapabilities software) {
  // Models and tools share the software axis and have their own writers. Key "os" is erased here,
  // while "model.0.id" stays.
  erase_axis_tags(tags, TaxonomyAxis::Software, [](std::string_view key) {
    return !key.starts_with("model.") && !key.starts_with("tool.");
  });
  insert_all(tags, tag_codec::software_tags(software));
}

void CapabilitySet::set_limits(const CapabilityLimits& limits) {
  // The exact complement of the test in set_hardware, so no hardware key is claimed by both
  // setters.
  erase_axis_tags(tags, TaxonomyAxis::Hardware,
                  [](std::string_view key) { return key.starts_with("limits."); });
  insert_all(tags, tag_codec::limits_tags(limits));
}

void CapabilitySet::set_tools(std::vector<ToolCapability> tools) {
  erase_axis_tags(tags, TaxonomyAxis::Software,
                  [](std::string_view key) { return key.starts_with("tool."); });

  // Per-tool metadata ("tool::<id>::<what>", also written by other subsystems) goes with the
  // tools that leave; entries of tools that stay, and every other entry, are kept.
  std::unordered_set<std::string_view> keep;
  // These are views into the tools' own id strings, so the vector and its ids must stay untouched
  // until the metadata loop has ended.
  for (const ToolCapability& t : tools) keep.insert(t.tool_id);
  constexpr std::string_view kToolPrefix = "tool::";
  for (auto it = metadata.begin(); it != metadata.end();) {
    const std::string_view key = it->first;
    bool drop = false;
    if (key.starts_with(kToolPrefix)) {
      const std::string_view rest = key.substr(kToolPrefix.size());
      // For "tool::calc::x" the rest is "calc::x", the separator is found at 4 and the id is
      // "calc". A key with no second "::" names no tool and is kept.
      const std::size_t end = rest.find("::");
      drop = end != std::string_view::npos && !keep.contains(rest.substr(0, end));
    }
    // The map's erase returns the following iterator, and the key view into the erased entry is
    // not used afterwards.
    it = drop ? metadata.erase(it) : std::next(it);
  }

  // Encoding comes before the loop below, which moves the schemas out of the tools.
  insert_all(tags, tag_codec::tool_tags(tools));
  for (ToolCapability& t : tools) {
    // An absent schema writes nothing, so an entry already stored for a tool that stays remains as
    // it was.
    if (t.input_schema) {
      metadata.insert_or_assign(tag_codec::input_schema_key(t.tool_id), std::move(*t.input_schema));
    }
    if (t.output_schema) {
      metadata.insert_or_assign(tag_codec::output_schema_key(t.tool_id),
                                std::move(*t.output_schema));
    }
  }
}

Bytes CapabilitySet::to_bytes_compact() const {
  Bytes out;
  core::Writer w(out);
  w.write_u8(kCompactMarker);
  // Each count precedes its entries because read_compact uses it to know how many to read. An
  // empty set is the marker followed by two zero counts.
  w.write_count(tags.size());
  std::string text;
  for (const Tag& t : tags) {
    // append_to adds to the buffer, so without clearing it each tag would carry the texts before
    // it. Reusing one string spares an allocation per tag.
    text.clear();
    t.append_to(text);
    w.write_string(text);
  }
  w.write_count(metadata.size());
  for (const auto& [k, v] : metadata) {
    w.write_string(k);
    w.write_string(v);
  }
  return out;
}

namespace {

// Expects the bytes after the marker. Any failed read or refused tag rejects the whole input.
std::optional<CapabilitySet> read_compact(ByteView body) {
  core::Reader r(body);
  CapabilitySet set;
  auto count = r.read_count();
  if (!count) return std::nullopt;
  // A declared count is not trusted for allocation (reserve_hint caps it by the input).
  set.tags.reserve(r.reserve_hint(*count, sizeof(Tag)));
  // An overstated count ends at the first read that fails. Equal tags collapse, so the set may end
  // up smaller than the count.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto text = r.read_string();
    if (!text) return std::nullopt;
    // Tag::parse, unlike parse_user, lets reserved tags such as scope:subnet-local survive a round
    // trip.
    auto tag = Tag::parse(*text);
    if (!tag) return std::nullopt;
    set.tags.insert(std::move(*tag));
  }
  auto entries = r.read_count();
  if (!entries) return std::nullopt;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = r.read_string();
    if (!key) return std::nullopt;
    auto value = r.read_string();
    if (!value) return std::nullopt;
    // A repeated key keeps the later value.
    set.metadata.insert_or_assign(std::string(*key), std::string(*value));
  }
  // Bytes after the last entry are not examined.
  return set;
}

}  // namespace

std::optional<CapabilitySet> CapabilitySet::from_bytes(ByteView bytes) {
  // Must come first, since the tests below read byte 0.
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] == kCompactMarker) return read_compact(bytes.subspan(1));
  // The brace has to be the very first byte, so leading whitespace and the array form that
  // read_capability_set accepts are both refused here.
  if (bytes[0] != '{') return std::nullopt;
  auto set = from_json(as_text(bytes));
  // The reason for a JSON failure is dropped here; callers who need it use from_json.
  if (!set) return std::nullopt;
  return std::move(*set);
}

void CapabilitySet::append_json(std::string& out) const {
  std::vector<std::string> texts = tag_texts();
  // Hash order differs between equal sets, so sorting is what makes the text reproducible. The
  // metadata map is already ordered by key.
  std::sort(texts.begin(), texts.end());
  out += "{\"tags\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    json::append_json_string(out, texts[i]);
  }
  out += "],\"metadata\":{";
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) out += ',';
    first = false;
    json::append_json_string(out, k);
    out += ':';
    json::append_json_string(out, v);
  }
  out += "}}";
}

std::string CapabilitySet::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

json::Result<CapabilitySet> CapabilitySet::from_json(std::string_view text) {
  return json::read_document(text, read_capability_set);
}

std::vector<std::string> CapabilitySet::tag_texts() const {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const Tag& t : tags) out.push_back(t.to_string());
  return out;
}

bool CapabilitySet::has_indexed_software_value(const TagSet& tags, std::string_view prefix,
                                               std::string_view field, std::string_view wanted) {
  for (const Tag& t : tags) {
    // The cheap tests run first, and is_key_value guards the call to value.
    if (!t.is_key_value() || t.axis() != TaxonomyAxis::Software || t.value() != wanted) continue;
    std::string_view key = t.key();
    if (!key.starts_with(prefix)) continue;
    key.remove_prefix(prefix.size());
    // With prefix "model." and field "id", key "model.0.id" is cut to "0.id"; the first dot is at
    // 1 and the remainder "id" matches. "model.0.x.id" leaves "x.id" and does not.
    const std::size_t dot = key.find('.');
    if (dot != std::string_view::npos && key.substr(dot + 1) == field) return true;
  }
  return false;
}

json::Result<TagSet> read_tag_set(json::Value v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  if (auto d = json::check_depth(v); !d) return std::unexpected(d.error());
  TagSet tags;
  tags.reserve(v.size());
  for (json::Value e : v.elements()) {
    if (!e.is_string()) return std::unexpected(json::invalid_type(e, "a string"));
    auto tag = Tag::parse(e.as_string());
    // The error is tied to the offending element rather than to the array.
    if (!tag) return std::unexpected(json::custom_error(message(tag.error()), e));
    tags.insert(std::move(*tag));
  }
  return tags;
}

json::Result<Metadata> read_metadata(json::Value v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  if (auto d = json::check_depth(v); !d) return std::unexpected(d.error());
  Metadata out;
  for (json::Member m : v.members()) {
    if (!m.value.is_string()) return std::unexpected(json::invalid_type(m.value, "a string"));
    out.insert_or_assign(std::string(m.name()), std::string(m.value.as_string()));
  }
  return out;
}

json::Result<CapabilitySet> read_capability_set(json::Value v) {
  CapabilitySet set;
  auto r = json::RecordReader::for_struct(v, "CapabilitySet");
  // Tags come before metadata to match the array form [tags, metadata]. An absent member leaves
  // its empty default, and failures surface only in finish.
  r.defaulted("tags", set.tags, read_tag_set).defaulted("metadata", set.metadata, read_metadata);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return set;
}

}  // namespace vyx::mesh::capability
