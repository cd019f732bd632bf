/*
 * Covers the ways a node is judged by its capabilities: CapabilityFilter gives a yes or no,
 * CapabilityRequirement ranks the nodes that pass its filter, PreparedScope decides visibility
 * from scope tags, and RequiredCapability evaluates a single demand against tags and metadata. The
 * inputs are hand-written tags, which makes the text rules visible, such as where the separator or
 * letter case matters. The filter cases run from one table, while the other tests state their
 * cases one after another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/capability/filter.h"

namespace {

using namespace vyx::mesh::capability;

// Each text must parse, because the result is dereferenced unchecked.
CapabilitySet with_tags(std::initializer_list<std::string_view> texts) {
  CapabilitySet set;
  for (auto t : texts) set.tags.insert(*Tag::parse(t));
  return set;
}

TEST(CapabilityFilter, EachFieldTestsItsOwnRule) {
  struct Case {
    const char* what;
    CapabilityFilter filter;
    std::vector<std::string_view> tags;
    bool matches;
  };
  auto f = [](auto&& set_field) {
    CapabilityFilter filter;
    set_field(filter);
    return filter;
  };
  // The separator is ignored for required tags and numbers, but the vendor check wants the equals
  // sign. In the decoded VRAM row, +24x is unreadable and sorts before 40, so 40 is the value that
  // counts. A context minimum of 0 still demands a model, whereas a memory minimum of 0 passes on
  // an empty set. Required modalities may be spread over several models.
  const Case cases[] = {
      {"default matches an empty set", {}, {}, true},
      {"empty tag text never matches", f([](auto& x) { x.require_tags = {""}; }), {"a"}, false},
      {"separator ignored", f([](auto& x) { x.require_tags = {"hardware.gpu:1"}; }),
       {"hardware.gpu=1"}, true},
      {"reserved tag accepted", f([](auto& x) { x.require_tags = {"scope:tenant:a"}; }),
       {"scope:tenant:a"}, true},
      {"every tag needed", f([](auto& x) { x.require_tags = {"a", "b"}; }), {"a"}, false},
      {"one of the models", f([](auto& x) { x.require_models = {"a", "b"}; }),
       {"software.model.0.id=b"}, true},
      {"no listed model", f([](auto& x) { x.require_models = {"a"}; }), {"software.model.0.id=b"},
       false},
      {"tool by id", f([](auto& x) { x.require_tools = {"search"}; }),
       {"software.tool.3.tool_id=search"}, true},
      {"tool by name only", f([](auto& x) { x.require_tools = {"search"}; }),
       {"software.tool.0.name=search"}, false},
      {"memory with unit reads 0", f([](auto& x) { x.min_memory_gb = 16; }),
       {"hardware.memory_gb=16GB"}, false},
      {"memory with plus", f([](auto& x) { x.min_memory_gb = 16; }), {"hardware.memory_gb=+16"},
       true},
      {"memory with colon", f([](auto& x) { x.min_memory_gb = 16; }), {"hardware.memory_gb:32"},
       true},
      {"memory 0 always", f([](auto& x) { x.min_memory_gb = 0; }), {}, true},
      {"gpu flag", f([](auto& x) { x.require_gpu = true; }), {"hardware.gpu"}, true},
      {"gpu as key value", f([](auto& x) { x.require_gpu = true; }), {"hardware.gpu=true"}, false},
      {"vendor with colon", f([](auto& x) { x.gpu_vendor = GpuVendor::Nvidia; }),
       {"hardware.gpu.vendor:nvidia"}, false},
      {"vendor exact", f([](auto& x) { x.gpu_vendor = GpuVendor::Nvidia; }),
       {"hardware.gpu.vendor=nvidia"}, true},
      {"vendor unknown text", f([](auto& x) { x.gpu_vendor = GpuVendor::Unknown; }),
       {"hardware.gpu.vendor=unknown"}, true},
      {"vram from tag", f([](auto& x) { x.min_vram_gb = 24; }), {"hardware.gpu.vram_gb=24"}, true},
      {"vram from decoded view", f([](auto& x) { x.min_vram_gb = 24; }),
       {"hardware.gpu.vram_gb=+24x", "hardware.gpu.vram_gb=40"}, true},
      {"vram too small", f([](auto& x) { x.min_vram_gb = 24; }), {"hardware.gpu.vram_gb=16"},
       false},
      {"context 0 needs a model", f([](auto& x) { x.min_context_length = 0; }), {}, false},
      {"context some model", f([](auto& x) { x.min_context_length = 8000; }),
       {"software.model.0.context_length=4096", "software.model.1.context_length=8192"}, true},
      {"modalities need models", f([](auto& x) { x.require_modalities = {Modality::Text}; }), {},
       false},
      {"modalities across models",
       f([](auto& x) { x.require_modalities = {Modality::Image, Modality::Audio}; }),
       {"software.model.0.modalities=image", "software.model.1.modalities=audio,text"}, true},
      {"modality missing", f([](auto& x) { x.require_modalities = {Modality::Video}; }),
       {"software.model.0.modalities=image"}, false},
  };
  for (const Case& c : cases) {
    CapabilitySet set;
    for (auto t : c.tags) set.tags.insert(*Tag::parse(t));
    // Not fatal, so one failing row does not hide the rows after it.
    EXPECT_EQ(c.filter.matches(set), c.matches) << c.what;
  }
  // require_modality appends (twice is twice); copies are independent.
  CapabilityFilter base = CapabilityFilter{}.require_modality(Modality::Text).require_modality(Modality::Text);
  EXPECT_EQ(base.require_modalities.size(), 2u);
  CapabilityFilter copy = base;
  copy.require_tags.push_back("x");
  EXPECT_TRUE(base.require_tags.empty());
}

TEST(CapabilityRequirement, ScoresPassingNodesFromOne) {
  const CapabilitySet rich = with_tags({"hardware.memory_gb=512", "hardware.gpu",
                                        "hardware.gpu.vram_gb=40", "software.model.0.id=a",
                                        "software.model.0.tokens_per_sec=250",
                                        "software.model.0.loaded=true", "software.model.1.id=b"});
  CapabilityRequirement r;
  // A node that passes starts at 1 even without preferences, which keeps it apart from a failing
  // node at 0.
  EXPECT_FLOAT_EQ(r.score(rich), 1.0f);
  r.prefer_more_memory = 2;
  EXPECT_FLOAT_EQ(r.score(rich), 3.0f);  // capped at 256 GB
  r.prefer_more_vram = 1;
  r.prefer_faster_inference = 4;
  r.prefer_loaded_models = 2;
  // Memory adds 2; 40 GB of VRAM at weight 1 adds 0.5; 250 tokens per second at weight 4 adds 1;
  // one loaded model out of two at weight 2 adds 1. The total is 5.5.
  EXPECT_FLOAT_EQ(r.score(rich), 1.0f + 2.0f + 0.5f + 1.0f + 1.0f);
  // Zero, negative and NaN weights take no part; terms vanish without models.
  CapabilityRequirement ignored;
  // Counted in, this weight would pull the score down to -4 at the memory cap, and a NaN in the
  // sum would make the whole score NaN.
  ignored.prefer_more_memory = -5;
  ignored.prefer_more_vram = std::numeric_limits<float>::quiet_NaN();
  ignored.prefer_faster_inference = 3;
  ignored.prefer_loaded_models = 3;
  EXPECT_FLOAT_EQ(ignored.score(with_tags({"hardware.memory_gb=512"})), 1.0f);
  // A failing filter scores 0 whatever the weights.
  r.filter.require_gpu = true;
  // r still carries its memory weight of 2, which would give 3 if the filter passed.
  EXPECT_FLOAT_EQ(r.score(with_tags({"hardware.memory_gb=512"})), 0.0f);
}

bool scope_matches(const ScopeFilter& filter, std::vector<std::string> tags) {
  return PreparedScope(filter).matches(tags);
}

TEST(PreparedScope, DecidesVisibilityFromScopeTags) {
  const ScopeFilter acme = ScopeFilter::tenant("acme");
  // A node without scope tags is visible to a tenant, and the unrecognised scope:other counts as
  // no scope tag.
  EXPECT_TRUE(scope_matches(acme, {}));
  EXPECT_TRUE(scope_matches(acme, {"hardware.gpu", "scope:other"}));
  // A region tag alone already limits the node, so a tenant filter rejects it; once the tenant
  // matches, the region no longer matters.
  EXPECT_FALSE(scope_matches(acme, {"scope:region:eu"}));
  EXPECT_TRUE(scope_matches(acme, {"scope:tenant:acme", "scope:region:eu"}));
  EXPECT_FALSE(scope_matches(acme, {"scope:tenant:other"}));
  // subnet-local overrides a matching tenant, and it also defeats the any filter below.
  EXPECT_FALSE(scope_matches(acme, {"scope:tenant:acme", "scope:subnet-local"}));
  EXPECT_FALSE(scope_matches(acme, {"scope:tenant:ACME"}));
  // An empty name is no scope tag at all.
  EXPECT_TRUE(scope_matches(acme, {"scope:tenant:"}));
  EXPECT_TRUE(scope_matches(ScopeFilter::global_only(), {"scope:tenant:"}));

  EXPECT_FALSE(scope_matches(ScopeFilter::global_only(), {"scope:tenant:x"}));
  EXPECT_TRUE(scope_matches(ScopeFilter::global_only(), {"hardware.gpu"}));
  EXPECT_TRUE(scope_matches(ScopeFilter::any(), {"scope:tenant:x"}));
  EXPECT_FALSE(scope_matches(ScopeFilter::any(), {"scope:subnet-local"}));
  // An untagged node passes the tenant, region, and global filters, but not this one.
  EXPECT_FALSE(scope_matches(ScopeFilter::same_subnet(), {}));

  // Naming a twice is allowed and does not disturb the match on b.
  const ScopeFilter tenants = ScopeFilter::tenants({"a", "b", "a"});
  EXPECT_TRUE(scope_matches(tenants, {"scope:tenant:b"}));
  EXPECT_FALSE(scope_matches(tenants, {"scope:tenant:c"}));
  const ScopeFilter eu = ScopeFilter::region("eu");
  // Regions mirror tenants: a matching region is enough whatever the tenant, and a tenant tag
  // alone hides the node.
  EXPECT_TRUE(scope_matches(eu, {"scope:region:eu", "scope:tenant:x"}));
  EXPECT_FALSE(scope_matches(eu, {"scope:tenant:x"}));
  EXPECT_TRUE(scope_matches(eu, {}));
  const ScopeFilter regions = ScopeFilter::regions({"eu", "us"});
  EXPECT_TRUE(scope_matches(regions, {"scope:region:us"}));
  EXPECT_FALSE(scope_matches(regions, {"scope:region:ap"}));
}

TEST(RequiredCapability, EachKindHasItsRule) {
  std::vector<Tag> tags;
  for (auto t : {"devices.camera", "hardware.gpu=anything", "scope:tenant:x", "legacy"}) {
    tags.push_back(*Tag::parse(t));
  }
  const Metadata md{{"region", "eu"}};
  // An axis is satisfied by a tag lying on it; camera serves Devices, and no tag here is on
  // Software.
  EXPECT_TRUE(RequiredCapability(TaxonomyAxis::Devices).evaluate(tags, md));
  EXPECT_FALSE(RequiredCapability(TaxonomyAxis::Software).evaluate(tags, md));
  // A key matches whatever its value, but must be complete, so gp does not find gpu.
  EXPECT_TRUE(RequiredCapability(TagKey{TaxonomyAxis::Hardware, "gpu"}).evaluate(tags, md));
  EXPECT_FALSE(RequiredCapability(TagKey{TaxonomyAxis::Hardware, "gp"}).evaluate(tags, md));
  // A whole tag must agree in key and value, with the separator ignored. The bare hardware.gpu
  // below lacks the value and fails.
  EXPECT_TRUE(RequiredCapability(*Tag::parse("hardware.gpu:anything")).evaluate(tags, md));
  EXPECT_FALSE(RequiredCapability(*Tag::parse("hardware.gpu")).evaluate(tags, md));
  EXPECT_TRUE(RequiredCapability(*Tag::parse("scope:tenant:x")).evaluate(tags, md));
  // Joins a metadata test with a tag test, so both arguments of evaluate have to reach the
  // predicate.
  const Predicate both = Predicate::all_of(
      {Predicate(Predicate::MetadataEquals{"region", "eu"}),
       Predicate(Predicate::Exists{TagKey{TaxonomyAxis::Devices, "camera"}})});
  EXPECT_TRUE(RequiredCapability(both).evaluate(tags, md));
  EXPECT_FALSE(RequiredCapability(Predicate::negate(both)).evaluate(tags, md));
}

}  // namespace
