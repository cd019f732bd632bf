/*
 * Checks how capability tags and metadata are judged against the schema, as errors and warnings in
 * one report. Tag texts are parsed, put into a CapabilitySet and passed to
 * validate_capabilities_against, and the returned lists are compared with hand-written findings.
 * The table gives each tag a set of its own, while the later tests combine metadata and several
 * tags to cover the order of warnings, the size limit and a report that goes on after the first
 * error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/capability/schema.h"

namespace {

using namespace vyx::mesh::capability;
using namespace vyx::mesh::capability::schema;

constexpr auto H = TaxonomyAxis::Hardware;
constexpr auto S = TaxonomyAxis::Software;

// The parse result is dereferenced unchecked, so the text must be one that Tag::parse accepts; an
// empty one is refused.
ValidationReport validate(std::string_view tag) {
  CapabilitySet set;
  set.tags.insert(*Tag::parse(tag));
  return validate_capabilities_against(set);
}

// One tag at a time, so the report order does not depend on the set's iteration order.
TEST(SchemaValidation, EachTagIsCheckedAgainstItsEntry) {
  struct Case {
    std::string_view tag;
    std::vector<SchemaError> errors;
    std::vector<ValidationWarning> warnings;
  };
  // The key is the schema entry's own, not the tag's: software.model.0.loaded=yes is reported
  // under loaded, and software.framework.torch under the prefix with its dot. A tag without a
  // value reports a fixed placeholder text, whereas a value that is present but empty reports an
  // empty string.
  const auto mismatch = [](TaxonomyAxis axis, std::string key, ValueKind kind, std::string actual) {
    return std::vector<SchemaError>{TypeMismatch{axis, std::move(key), kind, std::move(actual)}};
  };
  // Here the key is everything after the axis, index included, as in model.0.colour.
  const auto unknown = [](TaxonomyAxis axis, std::string key) {
    return std::vector<ValidationWarning>{UnknownKey{axis, std::move(key)}};
  };
  const auto malformed = [](std::string index, std::string tag) {
    return std::vector<SchemaError>{IndexMalformed{S, "model.", std::move(index), std::move(tag)}};
  };
  // Numbers stop at the 64-bit maximum: 18446744073709551615 passes and one more is a mismatch.
  // Indexes stop at the 32-bit maximum: 4294967295 passes and 4294967296 is malformed. A leading
  // plus is accepted in both, but a lone plus is no index.
  const Case cases[] = {
      {"hardware.cpu_cores=8", {}, {}},
      {"hardware.cpu_cores=+8", {}, {}},
      {"hardware.cpu_cores=-8", mismatch(H, "cpu_cores", ValueKind::Number, "-8"), {}},
      {"hardware.cpu_cores=8.5", mismatch(H, "cpu_cores", ValueKind::Number, "8.5"), {}},
      {"hardware.cpu_cores=", mismatch(H, "cpu_cores", ValueKind::Number, ""), {}},
      {"hardware.cpu_cores", mismatch(H, "cpu_cores", ValueKind::Number, "<no value>"), {}},
      {"hardware.memory_gb=18446744073709551616",
       mismatch(H, "memory_gb", ValueKind::Number, "18446744073709551616"), {}},
      {"hardware.memory_gb=18446744073709551615", {}, {}},
      {"hardware.gpu", {}, {}},
      {"hardware.gpu=true", mismatch(H, "gpu", ValueKind::Presence, "true"), {}},
      {"hardware.gpu=", mismatch(H, "gpu", ValueKind::Presence, ""), {}},
      {"hardware.gpu.vendor=anything", {}, {}},
      {"hardware.limits.rate_limit_rpm=60", {}, {}},
      {"hardware.limits.other=1", {}, unknown(H, "limits.other")},
      {"software.model.0.loaded=yes", mismatch(S, "loaded", ValueKind::Bool, "yes"), {}},
      {"software.model.0.loaded=true", {}, {}},
      {"software.model.0.loaded:true", {}, {}},
      {"software.model.x.id=a", malformed("x", "software.model.x.id=a"), {}},
      {"software.model..id=a", malformed("", "software.model..id=a"), {}},
      {"software.model.+.id=a", malformed("+", "software.model.+.id=a"), {}},
      {"software.model.-1.id=a", malformed("-1", "software.model.-1.id=a"), {}},
      {"software.model.4294967296.id=a", malformed("4294967296", "software.model.4294967296.id=a"),
       {}},
      {"software.model.4294967295.id=a", {}, {}},
      {"software.model.+7.modalities=", mismatch(S, "modalities", ValueKind::Csv, ""), {}},
      {"software.model.0.colour=red", {}, unknown(S, "model.0.colour")},
      {"software.model.0", {}, unknown(S, "model.0")},
      {"software.tool.1.stateless=false", {}, {}},
      {"software.tool.1.estimated_time_ms=soon",
       mismatch(S, "estimated_time_ms", ValueKind::Number, "soon"), {}},
      {"software.framework.torch", mismatch(S, "framework.", ValueKind::String, "<no value>"), {}},
      {"software.framework.torch=2.1", {}, {}},
      {"software.framework.", {}, unknown(S, "framework.")},
      {"software.driver.nvidia=", mismatch(S, "driver.", ValueKind::String, ""), {}},
      {"software.os:linux", {}, {}},
      {"software.cuda_version", mismatch(S, "cuda_version", ValueKind::String, "<no value>"), {}},
      {"devices.camera", {}, unknown(TaxonomyAxis::Devices, "camera")},
      {"dorozivod.greedy.enabled", {}, unknown(TaxonomyAxis::Dorozivod, "greedy.enabled")},
      {"scope:subnet-local", {}, {}},
      {"heat:anything", {}, {}},
      {"gpu-node", {}, {LegacyTag{"gpu-node"}}},
  };
  for (const Case& c : cases) {
    const ValidationReport r = validate(c.tag);
    EXPECT_EQ(r.errors, c.errors) << c.tag;
    EXPECT_EQ(r.warnings, c.warnings) << c.tag;
  }
}

TEST(SchemaValidation, MetadataWarningsComeInKeyOrderAfterTheTags) {
  EXPECT_TRUE(validate_capabilities_against(CapabilitySet{}).empty());

  CapabilitySet set;
  // The entries are given out of order to show that the report sorts them: priority comes first
  // here but after owner in the warnings. Reserved keys match exactly, so owner-x and Owner pass.
  set.metadata = {{"priority", "1"}, {"owner", "me"}, {"owner-x", "ok"}, {"Owner", "ok"}};
  set.tags.insert(*Tag::parse("legacy"));
  const ValidationReport r = validate_capabilities_against(set);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.warnings, (std::vector<ValidationWarning>{LegacyTag{"legacy"},
                                                        MetadataReservedKey{"owner"},
                                                        MetadataReservedKey{"priority"}}));
  EXPECT_EQ(kind_name(r.warnings[0]), "legacy_tag");
  EXPECT_EQ(kind_name(r.warnings[1]), "metadata_reserved_key");

  // Keys and values count, reserved ones included: 4096 bytes pass, 4097 warn.
  CapabilitySet exact;
  // The key owner takes 5 bytes, so a value of 4091 brings the total to exactly 4096.
  exact.metadata["owner"] = std::string(4096 - 5, 'x');
  EXPECT_EQ(validate_capabilities_against(exact).warnings,
            (std::vector<ValidationWarning>{MetadataReservedKey{"owner"}}));
  exact.metadata["owner"] += "x";
  const ValidationReport over = validate_capabilities_against(exact);
  ASSERT_EQ(over.warnings.size(), 2u);
  EXPECT_EQ(over.warnings[1], ValidationWarning(MetadataOversize{4096, 4097}));
  EXPECT_EQ(kind_name(over.warnings[1]), "metadata_oversize");
}

TEST(SchemaValidation, EverythingWrongStillYieldsAFullReport) {
  CapabilitySet set;
  // Three errors: cpu_cores=x and the valueless software.os are mismatches, and model.y has a
  // malformed index. Two warnings: devices.d is unknown and legacy is a legacy tag. scope:x adds
  // nothing.
  for (auto t : {"hardware.cpu_cores=x", "software.model.y.id=a", "devices.d", "legacy",
                 "scope:x", "software.os"}) {
    set.tags.insert(*Tag::parse(t));
  }
  const ValidationReport r = validate_capabilities_against(set);
  EXPECT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.warnings.size(), 2u);
  // Counting by kind keeps the check free of the set's iteration order.
  std::size_t mismatches = 0;
  for (const auto& e : r.errors) mismatches += kind_name(e) == "type_mismatch";
  EXPECT_EQ(mismatches, 2u);
  // No case above expects this kind, so its name is checked directly.
  EXPECT_EQ(to_text(ValueKind::Enumeration), "enumeration");
}

}  // namespace
