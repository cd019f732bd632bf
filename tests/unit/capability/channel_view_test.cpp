/*
 * Asks the same question by three routes and expects one answer: the filter on a CapabilitySet
 * itself, the channel adapter on a view of that set, and the adapter on a view offering tag texts
 * alone. A rule that needed more than the tag texts would show up as a disagreement between the
 * routes. The second test places the adapter in a channel configuration and lets can_subscribe
 * decide by it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/capability/channel_view.h"
#include "mesh/channel/channel_config.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::mesh::capability {
namespace {

// A view that knows only tag texts, as a caller holding no CapabilitySet would build it.
class TextsOnly final : public channel::CapabilitySetView {
 public:
  explicit TextsOnly(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::vector<std::string> tag_texts() const override { return texts_; }

 private:
  std::vector<std::string> texts_;
};

// The numbers sit on the edges the table probes: 80 GB of VRAM just meets a minimum of 80, 64 GB
// of memory misses 65, and a context of 8192 misses 8193.
CapabilitySet gpu_node() {
  HardwareCapabilities hw;
  hw.memory_gb = 64;
  hw.gpu = GpuInfo{.vendor = GpuVendor::Nvidia, .model = "h100", .vram_gb = 80};
  return CapabilitySet{}
      .with_hardware(hw)
      .add_model(ModelCapability{.model_id = "llama", .context_length = 8192, .modalities = {Modality::Text}})
      .add_tag("gpu-node")
      .with_subnet_local_scope();
}

TEST(ChannelCapabilityFilter, JudgesTheSetAndItsTagTextsAsTheFilterDoes) {
  auto f = [](auto&& set_field) {
    CapabilityFilter filter;
    set_field(filter);
    return filter;
  };
  // Both sets need to be named locals, because the table rows keep pointers to them.
  const CapabilitySet node = gpu_node();
  const CapabilitySet bare = CapabilitySet{}.add_tag("software.os=linux");
  const struct {
    const char* what;
    CapabilityFilter filter;
    const CapabilitySet* set;
    bool matches;
  } cases[] = {
      {"no requirement, bare set", {}, &bare, true},
      {"gpu present", f([](auto& x) { x.require_gpu = true; }), &node, true},
      {"gpu absent", f([](auto& x) { x.require_gpu = true; }), &bare, false},
      {"vendor", f([](auto& x) { x.gpu_vendor = GpuVendor::Nvidia; }), &node, true},
      {"vram from the gpu record", f([](auto& x) { x.min_vram_gb = 80; }), &node, true},
      {"too little memory", f([](auto& x) { x.min_memory_gb = 65; }), &node, false},
      {"served model", f([](auto& x) { x.require_models = {"other", "llama"}; }), &node, true},
      {"context window", f([](auto& x) { x.min_context_length = 8193; }), &node, false},
      {"modality", f([](auto& x) { x.require_modalities = {Modality::Text}; }), &node, true},
      {"user and reserved tags", f([](auto& x) { x.require_tags = {"gpu-node", "scope:subnet-local"}; }),
       &node, true},
      {"separator ignored", f([](auto& x) { x.require_tags = {"software.os:linux"}; }), &bare, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Checked first and fatally, so a wrong expectation in a row is not mistaken for a
    // disagreement in the adapter.
    ASSERT_EQ(c.filter.matches(*c.set), c.matches);
    const ChannelCapabilityFilter adapter(c.filter);
    EXPECT_EQ(adapter.matches(ChannelCapabilityView(*c.set)), c.matches);
    EXPECT_EQ(adapter.matches(TextsOnly(c.set->tag_texts())), c.matches);
  }
}

TEST(ChannelCapabilityFilter, DecidesChannelSubscriptions) {
  const auto subscriber = identity::EntityKeypair::from_bytes(std::array<std::uint8_t, 32>{7}).entity_id();
  const identity::RevocationRegistry revocations;
  channel::ChannelConfig config(channel::ChannelId(*channel::ChannelName::create("jobs/gpu")));
  // Captures config by reference, so each call sees the filter assigned last; the other arguments
  // stay constant, leaving the capabilities and the filter to change the verdict.
  const auto subscribe = [&](const channel::CapabilitySetView& caps) {
    return config.can_subscribe(caps, subscriber, config.name.hash(), nullptr, revocations,
                                std::chrono::seconds(0));
  };
  const CapabilitySet node = gpu_node();
  const CapabilitySet bare = CapabilitySet{}.add_tag("software.os=linux");
  const channel::EmptyCapabilitySet unknown;

  config.subscribe_caps = channel_filter(CapabilityFilter{});
  EXPECT_TRUE(subscribe(unknown));

  config.subscribe_caps = channel_filter(CapabilityFilter{.require_gpu = true});
  EXPECT_TRUE(subscribe(ChannelCapabilityView(node)));
  EXPECT_FALSE(subscribe(ChannelCapabilityView(bare)));
  EXPECT_FALSE(subscribe(unknown));  // a node nothing is known about meets no requirement
  // A reference cast throws std::bad_cast on another type, so this also proves that the
  // configuration holds the adapter with its filter intact.
  EXPECT_TRUE(dynamic_cast<const ChannelCapabilityFilter&>(*config.subscribe_caps).filter().require_gpu);
}

}  // namespace
}  // namespace vyx::mesh::capability
