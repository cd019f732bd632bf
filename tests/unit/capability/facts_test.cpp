/*
 * Pins down how capability records turn into tags and back. Most tests either call a setter and
 * compare the sorted tag texts, or insert hand-written tags and read them through CapabilityViews,
 * which covers texts the setters would not write themselves. Tool schemas are the exception to the
 * tag rule: they travel in the metadata of the set, so the tool tests check both stores. The last
 * tests cover the lookup that skips decoding, and the greedy settings with their scope texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/storage.h"
#include "mesh/capability/tag_codec.h"
#include "mesh/capability/views.h"

namespace {

using namespace vyx::mesh::capability;

// Expected lists must be written in byte order, where a prefix stands before its extensions:
// hardware.gpu comes ahead of hardware.gpu.model=H100 SXM.
std::vector<std::string> sorted_texts(const CapabilitySet& set) {
  auto texts = set.tag_texts();
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Inserts directly into the tag container, past the setters, so odd or contradictory tags can be
// set up. Each text must parse, as the result is dereferenced unchecked.
CapabilitySet with_tags(std::initializer_list<std::string_view> texts) {
  CapabilitySet set;
  for (auto t : texts) set.tags.insert(*Tag::parse(t));
  return set;
}

// Returns by value because the view hands out a reference to its own record, and the view ends
// with this function.
HardwareCapabilities decode_hardware(std::initializer_list<std::string_view> texts) {
  const CapabilitySet set = with_tags(texts);
  CapabilityViews views(set);
  return views.hardware();
}

std::vector<ModelCapability> decode_models(std::initializer_list<std::string_view> texts) {
  const CapabilitySet set = with_tags(texts);
  CapabilityViews views(set);
  return views.models();
}

// Takes a whole set instead of texts, since tool schemas are read from metadata, which tags alone
// cannot supply.
std::vector<ToolCapability> decode_tools(const CapabilitySet& set) {
  CapabilityViews views(set);
  return views.tools();
}

// ---- hardware, software, limits ----

TEST(HardwareFacts, EncodeThenDecodeGivesTheRecordBackWithoutExtras) {
  HardwareCapabilities hw;
  hw.cpu_cores = 16;
  hw.cpu_threads = 32;
  hw.memory_gb = 64;
  // The positions after the model are VRAM, compute units, tensor cores and fp16_tflops_x10, as
  // the expected tags below show.
  hw.gpu = GpuInfo{GpuVendor::Nvidia, "H100 SXM", 80, 132, 528, 9890};
  // Neither this GPU nor the accelerator below leaves a tag in the expected list.
  hw.additional_gpus.push_back(GpuInfo{GpuVendor::Amd, "x", 1, 1, 1, 1});
  hw.add_accelerator(AcceleratorInfo{AcceleratorKind::Tpu, "v5e", 16, 1970});
  // Too large for 32 bits, so a narrowed field or parser would fail here.
  hw.storage_gb = 4'000'000'000'000ULL;
  hw.network_gbps = 400;
  const CapabilitySet set = CapabilitySet{}.with_hardware(hw);
  EXPECT_EQ(sorted_texts(set),
            (std::vector<std::string>{
                "hardware.cpu_cores=16", "hardware.cpu_threads=32", "hardware.gpu",
                "hardware.gpu.compute_units=132", "hardware.gpu.fp16_tflops_x10=9890",
                "hardware.gpu.model=H100 SXM", "hardware.gpu.tensor_cores=528",
                "hardware.gpu.vendor=nvidia", "hardware.gpu.vram_gb=80", "hardware.memory_gb=64",
                "hardware.network_gbps=400", "hardware.storage_gb=4000000000000"}));
  CapabilityViews views(set);
  // The decoded record can equal the input only without the two lists that were not encoded.
  HardwareCapabilities want = hw;
  want.additional_gpus.clear();
  want.accelerators.clear();
  EXPECT_EQ(views.hardware(), want);
  // The view is computed once and handed out unchanged.
  EXPECT_EQ(&views.hardware(), &views.hardware());
  EXPECT_EQ(&views.sorted_tags(), &views.sorted_tags());

  // A GPU with nothing stated still writes the bare hardware.gpu tag, and that tag alone is enough
  // to bring the record back as present.
  HardwareCapabilities bare;
  bare.gpu = GpuInfo{};
  const CapabilitySet only_gpu = CapabilitySet{}.with_hardware(bare);
  EXPECT_EQ(sorted_texts(only_gpu), (std::vector<std::string>{"hardware.gpu"}));
  CapabilityViews v2(only_gpu);
  ASSERT_TRUE(v2.hardware().gpu);
  EXPECT_EQ(v2.hardware().gpu->vendor, GpuVendor::Unknown);
}

TEST(HardwareFacts, EachSetterReplacesOnlyItsOwnScheme) {
  // Limits share the hardware axis but belong to another setter, so set_hardware must replace
  // cpu_cores and step around hardware.limits.
  CapabilitySet set = with_tags({"hardware.limits.rate_limit_rpm=60", "hardware.cpu_cores=8",
                                 "software.os=linux", "gpu-node"});
  HardwareCapabilities hw;
  hw.cpu_cores = 4;
  set.set_hardware(hw);
  EXPECT_EQ(sorted_texts(set),
            (std::vector<std::string>{"gpu-node", "hardware.cpu_cores=4",
                                      "hardware.limits.rate_limit_rpm=60", "software.os=linux"}));

  // The reverse case. max_batch_size goes although the new record does not mention it, because a
  // setter replaces its whole group and does not merge.
  set = with_tags({"hardware.limits.max_batch_size=4", "hardware.cpu_cores=8"});
  CapabilityLimits limits;
  limits.max_concurrent_requests = 4;
  limits.max_output_bytes = 1024;
  set.set_limits(limits);
  EXPECT_EQ(sorted_texts(set),
            (std::vector<std::string>{"hardware.cpu_cores=8",
                                      "hardware.limits.max_concurrent_requests=4",
                                      "hardware.limits.max_output_bytes=1024"}));

  set = with_tags({"software.model.0.id=llama", "software.tool.0.tool_id=search",
                   "software.os=linux", "software.custom=x", "hardware.cpu_cores=8"});
  // Model and tool tags live on the software axis too, yet survive; the old os and the unknown
  // software.custom are cleared.
  SoftwareCapabilities sw;
  sw.os = "debian";
  // A name that is empty or contains a dot, an equals sign or a colon is left out, as it would not
  // read back as one key part. Of these five only python is written; the dot in 3.11 is harmless
  // because it is in the value.
  sw.runtimes = {{"python", "3.11"}, {"rt1.2", "x"}, {"a=b", "x"}, {"", "x"}, {"c:d", "x"}};
  // An empty version still produces a tag with nothing after the separator, and so does the empty
  // cuda_version below.
  sw.frameworks = {{"torch", ""}};
  sw.cuda_version = "";
  sw.drivers = {{"nvidia", "535"}};
  set.set_software(sw);
  EXPECT_EQ(sorted_texts(set),
            (std::vector<std::string>{
                "hardware.cpu_cores=8", "software.cuda_version=", "software.driver.nvidia=535",
                "software.framework.torch=", "software.model.0.id=llama", "software.os=debian",
                "software.runtime.python=3.11", "software.tool.0.tool_id=search"}));
  // Metadata is never touched by these setters.
  set.metadata["k"] = "v";
  set.set_hardware({});
  set.set_limits({});
  set.set_software({});
  EXPECT_EQ(set.metadata.size(), 1u);
}

TEST(HardwareFacts, DecodingReadsNumbersStrictlyAndTheLastTagWins) {
  EXPECT_EQ(decode_hardware({"hardware.cpu_cores=+16"}).cpu_cores, 16);
  // Unreadable input gives 0 and is neither wrapped nor clamped: a minus sign, a number too large
  // for the field, a missing or empty value, and a trailing space.
  for (auto t : {"hardware.cpu_cores=-1", "hardware.cpu_cores=70000", "hardware.cpu_cores",
                 "hardware.cpu_cores=", "hardware.cpu_cores=1 "}) {
    EXPECT_EQ(decode_hardware({t}).cpu_cores, 0) << t;
  }
  EXPECT_EQ(decode_hardware({"hardware.storage_gb=18446744073709551615"}).storage_gb, UINT64_MAX);
  EXPECT_EQ(decode_hardware({"hardware.cpu_cores:12"}).cpu_cores, 12);
  // "x" sorts after "64", so the unreadable value is the one that counts.
  EXPECT_EQ(decode_hardware({"hardware.memory_gb=64", "hardware.memory_gb=x"}).memory_gb, 0u);

  // Vendor texts are matched with case, so this one reads as Unknown, but the tag still proves
  // that a GPU exists. The unknown field foo below does the same.
  const auto upper = decode_hardware({"hardware.gpu.vendor=NVIDIA"});
  ASSERT_TRUE(upper.gpu);
  EXPECT_EQ(upper.gpu->vendor, GpuVendor::Unknown);
  const auto odd = decode_hardware({"hardware.gpu.foo=1"});
  ASSERT_TRUE(odd.gpu);
  EXPECT_EQ(*odd.gpu, GpuInfo{});
  // Presence needs the key hardware.gpu itself or a key below it after a dot. Sharing the first
  // letters, sitting on another axis or sitting under limits does not count.
  EXPECT_FALSE(decode_hardware({"software.gpu", "hardware.gpux", "hardware.limits.gpu=1"}).gpu);
  EXPECT_EQ(decode_hardware({"hardware.gpu.vendor=qualcomm"}).gpu->vendor, GpuVendor::Qualcomm);
}

// ---- models and tools ----

TEST(ModelFacts, AddModelWritesPositionsAndRenumbers) {
  ModelCapability m1;
  m1.model_id = "m1";
  m1.parameters_b_x10 = 70;
  m1.modalities = {Modality::Text, Modality::Code};
  m1.loaded = true;
  // Fields left unstated, such as family and context_length, write no tag.
  CapabilitySet set = CapabilitySet{}.add_model(m1);
  EXPECT_EQ(sorted_texts(set),
            (std::vector<std::string>{"software.model.0.id=m1", "software.model.0.loaded=true",
                                      "software.model.0.modalities=text,code",
                                      "software.model.0.parameters_b_x10=70"}));
  ModelCapability m2;
  m2.model_id = "m2";
  m2.family = "llama";
  m2.context_length = 8192;
  m2.quantization = "";
  // Duplicates and order are kept as given; the list is not treated as a set.
  m2.modalities = {Modality::Image, Modality::Image, Modality::Text};
  m2.tokens_per_sec = 55;
  set.add_model(m2);
  // Created after the second add_model, because a view computes its result once.
  CapabilityViews views(set);
  EXPECT_EQ(views.models(), (std::vector<ModelCapability>{m1, m2}));
  EXPECT_TRUE(set.tags.contains(*Tag::parse("software.model.1.quantization=")));
  EXPECT_TRUE(set.tags.contains(*Tag::parse("software.model.1.modalities=image,image,text")));

  // Gaps close up; key-only model tags go; model-looking text elsewhere stays.
  CapabilitySet gappy = with_tags({"software.model.0.id=a", "software.model.5.id=b",
                                   "software.model.7", "hardware.gpu.model=x", "model.0.id=z"});
  ModelCapability c;
  c.model_id = "c";
  // Indexes 0 and 5 become 0 and 1, and the new model takes 2.
  gappy.add_model(c);
  EXPECT_EQ(sorted_texts(gappy),
            (std::vector<std::string>{"hardware.gpu.model=x", "model.0.id=z",
                                      "software.model.0.id=a", "software.model.1.id=b",
                                      "software.model.2.id=c"}));
  // A model with nothing stated writes nothing and so is never found again.
  CapabilitySet blank = CapabilitySet{}.add_model(ModelCapability{});
  EXPECT_TRUE(blank.tags.empty());
}

TEST(ModelFacts, DecodingOrdersByNumberAndIgnoresMalformedIndexes) {
  // Index 10 tells the two orders apart: as text it would come before 2, as a number it comes
  // last.
  const auto ordered = decode_models({"software.model.1.id=b", "software.model.0.id=a",
                                      "software.model.10.id=k", "software.model.2.id=c"});
  std::vector<std::string> ids;
  for (const auto& m : ordered) ids.push_back(m.model_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "k"}));

  // None of these creates a model: the index is a word, empty, negative, lacks a field after it,
  // or is one past the 32-bit maximum of 4294967295; the last tag is on the wrong axis.
  EXPECT_TRUE(decode_models({"software.model.x.id=a", "software.model..id=a",
                             "software.model.-1.id=a", "software.model.0",
                             "software.model.4294967296.id=a", "hardware.model.0.id=a"})
                  .empty());
  const auto plus = decode_models({"software.model.+3.id=a"});
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_EQ(plus[0].model_id, "a");

  // Bad values spoil only their own field. The unknown modality foo falls back to Text, TRUE is
  // not the exact text true, and abc reads as 0, but the model itself remains.
  const auto odd = decode_models({"software.model.0.modalities=text,image,foo",
                                  "software.model.0.loaded=TRUE",
                                  "software.model.0.context_length=abc",
                                  "software.model.0.colour=red"});
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].modalities, (std::vector<Modality>{Modality::Text, Modality::Image, Modality::Text}));
  EXPECT_FALSE(odd[0].loaded);
  EXPECT_EQ(odd[0].context_length, 0u);
  // An empty list text decodes to a single Text, not to an empty list.
  EXPECT_EQ(decode_models({"software.model.0.modalities="})[0].modalities,
            (std::vector<Modality>{Modality::Text}));
  // An unknown field alone still creates the entry.
  EXPECT_EQ(decode_models({"software.model.3.colour=red"}).size(), 1u);
}

TEST(ToolFacts, SetToolsWritesTagsAndOwnsSchemaMetadata) {
  ToolCapability search;
  search.tool_id = "search";
  search.name = "Search";
  search.requires_ = {"net", "dns"};
  search.input_schema = R"({"type":"object"})";
  search.estimated_time_ms = 120;
  ToolCapability fetch;
  fetch.tool_id = "fetch";
  fetch.stateless = false;
  CapabilitySet set = with_tags({"software.tool.0.tool_id=old", "software.tool.3.name=gone"});
  // These entries separate what set_tools owns from what it must leave. Entries of the departed
  // tool old go, whatever their field; search stays in the list, so its output schema is kept;
  // tool::noseparator lacks the second separator and is not taken for a tool entry.
  set.metadata = {{"tool::old::input_schema", "{}"},
                  {"tool::old::visibility", "private"},
                  {"tool::search::output_schema", "{\"keep\":1}"},
                  {"tool::noseparator", "stays"},
                  {"region", "eu"}};
  set.set_tools({search, fetch});
  // stateless and version appear although the test leaves them at their defaults for search, so
  // those fields are written even when untouched. An empty name, as in fetch, is not.
  EXPECT_EQ(sorted_texts(set),
            (std::vector<std::string>{
                "software.tool.0.estimated_time_ms=120", "software.tool.0.name=Search",
                "software.tool.0.requires=net,dns", "software.tool.0.stateless=true",
                "software.tool.0.tool_id=search", "software.tool.0.version=1.0.0",
                "software.tool.1.stateless=false", "software.tool.1.tool_id=fetch",
                "software.tool.1.version=1.0.0"}));
  EXPECT_EQ(set.metadata, (Metadata{{"region", "eu"},
                                    {"tool::noseparator", "stays"},
                                    {"tool::search::input_schema", R"({"type":"object"})"},
                                    {"tool::search::output_schema", "{\"keep\":1}"}}));

  // The view gives both schemas back, the one written now and the one kept.
  const auto tools = decode_tools(set);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].output_schema, "{\"keep\":1}");
  // The kept schema was not part of the record passed in, so it is added before comparing.
  search.output_schema = "{\"keep\":1}";
  EXPECT_EQ(tools[0], search);
  EXPECT_EQ(tools[1], fetch);

  set.set_tools({});
  EXPECT_TRUE(set.tags.empty());
  EXPECT_EQ(set.metadata, (Metadata{{"region", "eu"}, {"tool::noseparator", "stays"}}));
}

TEST(ToolFacts, AddToolsKeepsExistingToolsAndTheirSchemas) {
  ToolCapability search;
  search.tool_id = "search";
  search.input_schema = "{\"in\":1}";
  CapabilitySet set = CapabilitySet{}.add_tool(search);
  ToolCapability other;
  other.tool_id = "other";
  // search is not in this call, yet it keeps index 0 and its schema. Passing the same list to
  // set_tools would have removed both.
  set.add_tools({other});
  const auto tools = decode_tools(set);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].tool_id, "search");
  EXPECT_EQ(tools[0].input_schema, "{\"in\":1}");
  EXPECT_EQ(tools[1].tool_id, "other");
  EXPECT_EQ(set.metadata.size(), 1u);
}

TEST(ToolFacts, DecodingFillsDefaultsAndSplitsRequirementsVerbatim) {
  const auto one = decode_tools(with_tags({"software.tool.0.name=x"}));
  ASSERT_EQ(one.size(), 1u);
  ToolCapability want;
  want.name = "x";
  EXPECT_EQ(one[0], want);
  // The empty piece between two commas is kept, while a wholly empty text below gives no
  // requirements at all, unlike the modalities of a model.
  EXPECT_EQ(decode_tools(with_tags({"software.tool.0.requires=a,,b"}))[0].requires_,
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(decode_tools(with_tags({"software.tool.0.requires="}))[0].requires_.empty());
  // Schemas under the empty id belong to a tool without an id.
  CapabilitySet anonymous = with_tags({"software.tool.0.name=x"});
  anonymous.metadata["tool::::input_schema"] = "{}";
  EXPECT_EQ(decode_tools(anonymous)[0].input_schema, "{}");
}

TEST(ModelFacts, IndexedLookupFindsServedModelsWithoutDecoding) {
  const auto has = [](std::string_view tag) {
    return CapabilitySet::has_indexed_software_value(with_tags({tag}).tags, "model.", "id", "a");
  };
  EXPECT_TRUE(has("software.model.7.id=a"));
  // The index part is not checked here, so this matches although decode_models would skip it.
  EXPECT_TRUE(has("software.model.anything.id=a"));
  EXPECT_TRUE(has("software.model.0.id:a"));
  // The field must end the key, a value must be present, and the value must match in full, so ab
  // does not satisfy a.
  EXPECT_FALSE(has("software.model.0.id.x=a"));
  EXPECT_FALSE(has("software.model.0.id"));
  EXPECT_FALSE(has("hardware.model.0.id=a"));
  EXPECT_FALSE(has("software.model.0.id=ab"));
  EXPECT_FALSE(has("software.model.0.family=a"));
}

// ---- storage ----

TEST(GreedyCapability, ReadsDorozivodTagsOnly) {
  const auto greedy = [](std::initializer_list<std::string_view> texts) {
    return GreedyCapability::from_capability_set(with_tags(texts).tags);
  };
  // Tags that are absent or not understood must leave the result equal to this default record.
  const GreedyCapability defaults{};
  EXPECT_EQ(greedy({}), defaults);
  EXPECT_EQ(greedy({"hardware.gpu", "software.os=linux"}), defaults);
  // enabled is a bare flag; written with a value it does not count.
  EXPECT_EQ(greedy({"dorozivod.greedy.enabled=true"}), defaults);
  EXPECT_EQ(greedy({"hardware.greedy.enabled", "dorozivod:greedy.enabled"}), defaults);
  EXPECT_TRUE(greedy({"dorozivod.greedy.enabled"}).enabled);
  EXPECT_EQ(greedy({"dorozivod.greedy.scope=Zone"}).scope, TopologyScope::Zone);
  EXPECT_EQ(greedy({"dorozivod.greedy.scope:region"}).scope, TopologyScope::Region);
  // An unknown scope text falls back to Veva and is not reported as an error.
  EXPECT_EQ(greedy({"dorozivod.greedy.scope=planet"}).scope, TopologyScope::Veva);
  // Values that do not fit read as 0. In particular, -1 does not wrap round to 255.
  const std::pair<std::string_view, int> proximity[] = {
      {"dorozivod.greedy.proximity=3", 3}, {"dorozivod.greedy.proximity=+3", 3},
      {"dorozivod.greedy.proximity=255", 255}, {"dorozivod.greedy.proximity=256", 0},
      {"dorozivod.greedy.proximity=-1", 0}, {"dorozivod.greedy.proximity=x", 0},
      {"dorozivod.greedy.proximity=", 0}};
  for (const auto& [tag, want] : proximity) EXPECT_EQ(greedy({tag}).proximity, want) << tag;
}

TEST(GreedyCapability, ScopeTextsIgnoreAsciiCaseOnly) {
  EXPECT_EQ(parse_topology_scope("NODE"), TopologyScope::Node);
  EXPECT_EQ(parse_topology_scope("MESH"), TopologyScope::Veva);
  EXPECT_EQ(parse_topology_scope("Region"), TopologyScope::Region);
  // Surrounding space is not trimmed.
  EXPECT_FALSE(parse_topology_scope("node "));
  EXPECT_FALSE(parse_topology_scope(""));
  // The scope Veva is spelled mesh in text, in both directions; its enumerator name is not
  // accepted.
  EXPECT_FALSE(parse_topology_scope("veva"));
  EXPECT_EQ(to_text(TopologyScope::Veva), "mesh");
}

}  // namespace
