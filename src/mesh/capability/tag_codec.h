#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/capability/facts.h"
#include "mesh/capability/tag.h"

// The fixed key schemes that carry structured facts as tags. Every tag written here is a
// KeyValue with '=' unless it is the Flag hardware.gpu:
//   hardware.cpu_cores, cpu_threads, memory_gb, gpu (Flag), gpu.vendor, gpu.model,
//     gpu.vram_gb, gpu.compute_units, gpu.tensor_cores, gpu.fp16_tflops_x10, storage_gb,
//     network_gbps, limits.<limit name>
//   software.os, os_version, runtime.<name>, framework.<name>, cuda_version, driver.<name>,
//     model.<i>.<field>, tool.<i>.<field>
// Numbers are unsigned decimals without sign or leading zeros. Tool schemas are metadata
// entries "tool::<tool_id>::input_schema" and "tool::<tool_id>::output_schema".
//
// Decoders read tags in the Tag total order (CapabilityViews::sorted_tags), so when two tags
// set the same field the later one in that order wins on every node alike.
namespace vyx::mesh::capability::tag_codec {

// A hardware-axis, software-axis or hardware "limits." KeyValue tag, taken as given.
Tag axis_value(std::string key, std::string value);
Tag software_value(std::string key, std::string value);
Tag limits_value(std::string_view name, std::string value);

// The tags of each record, in the order they are written. The hardware encoding drops
// additional_gpus and accelerators; software pairs whose name is empty or holds '.', ':' or
// '=' are skipped.
std::vector<Tag> hardware_tags(const HardwareCapabilities& hardware);
std::vector<Tag> software_tags(const SoftwareCapabilities& software);
std::vector<Tag> limits_tags(const CapabilityLimits& limits);
// Positions 0, 1, ... in list order; schemas are not tags.
std::vector<Tag> model_tags(std::span<const ModelCapability> models);
std::vector<Tag> tool_tags(std::span<const ToolCapability> tools);

// Decoders over tags sorted by the Tag total order.
HardwareCapabilities hardware_from_tags(std::span<const Tag> sorted);
std::vector<ModelCapability> models_from_tags(std::span<const Tag> sorted);
// Without schemas: those live in the set's metadata (the tools view adds them).
std::vector<ToolCapability> tools_from_tags(std::span<const Tag> sorted);

// The metadata keys of a tool's schemas.
std::string input_schema_key(std::string_view tool_id);
std::string output_schema_key(std::string_view tool_id);

// Decimal digits with an optional leading '+', at most `max`; nothing for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) noexcept;

}  // namespace vyx::mesh::capability::tag_codec
