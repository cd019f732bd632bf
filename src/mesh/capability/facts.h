#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The structured facts a node states about itself. None of them is stored as such in a
// capability set: the tag codec (tag_codec.h) writes them into tags with fixed key schemes and
// the views (views.h) decode the hardware record, the models and the tools back.
namespace vyx::mesh::capability {

enum class GpuVendor : std::uint8_t { Unknown, Nvidia, Amd, Intel, Apple, Qualcomm };
// "unknown", "nvidia", "amd", "intel", "apple", "qualcomm".
std::string_view to_text(GpuVendor vendor) noexcept;
// Exact, case-sensitive; any other text is Unknown.
GpuVendor gpu_vendor_from_text(std::string_view text) noexcept;

struct GpuInfo {
  GpuVendor vendor = GpuVendor::Unknown;
  std::string model;  // empty: not stated
  std::uint32_t vram_gb = 0;
  std::uint16_t compute_units = 0;
  std::uint16_t tensor_cores = 0;
  std::uint32_t fp16_tflops_x10 = 0;  // tenths of a TFLOPS

  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

enum class AcceleratorKind : std::uint8_t { Other, Tpu, Npu, Fpga, Asic, Dsp };

// Filled by the language bindings; carried in the hardware record, never written into tags.
struct AcceleratorInfo {
  AcceleratorKind kind = AcceleratorKind::Other;
  std::string model;
  std::uint32_t memory_gb = 0;
  std::uint16_t tops_x10 = 0;  // tenths of a TOPS

  friend bool operator==(const AcceleratorInfo&, const AcceleratorInfo&) = default;
};

// Numbers are 0 when not stated. additional_gpus and accelerators travel in the record only.
struct HardwareCapabilities {
  std::uint16_t cpu_cores = 0;
  std::uint16_t cpu_threads = 0;
  std::uint32_t memory_gb = 0;
  std::optional<GpuInfo> gpu;
  std::vector<GpuInfo> additional_gpus;
  std::vector<AcceleratorInfo> accelerators;
  std::uint64_t storage_gb = 0;
  std::uint32_t network_gbps = 0;

  HardwareCapabilities& add_accelerator(AcceleratorInfo accelerator) & {
    accelerators.push_back(std::move(accelerator));
    return *this;
  }
  HardwareCapabilities&& add_accelerator(AcceleratorInfo accelerator) && {
    return std::move(add_accelerator(std::move(accelerator)));
  }

  friend bool operator==(const HardwareCapabilities&, const HardwareCapabilities&) = default;
};

// A (name, version) pair of a runtime, framework or driver.
using NamedVersion = std::pair<std::string, std::string>;

struct SoftwareCapabilities {
  std::string os;          // empty: not stated
  std::string os_version;  // empty: not stated
  std::vector<NamedVersion> runtimes;
  std::vector<NamedVersion> frameworks;
  std::optional<std::string> cuda_version;
  std::vector<NamedVersion> drivers;

  friend bool operator==(const SoftwareCapabilities&, const SoftwareCapabilities&) = default;
};

// The request limits a node accepts; 0 means not stated.
struct CapabilityLimits {
  std::uint32_t max_concurrent_requests = 0;
  std::uint32_t max_tokens_per_request = 0;
  std::uint32_t rate_limit_rpm = 0;
  std::uint32_t max_batch_size = 0;
  std::uint32_t max_input_bytes = 0;
  std::uint32_t max_output_bytes = 0;

  friend bool operator==(const CapabilityLimits&, const CapabilityLimits&) = default;
};

enum class Modality : std::uint8_t { Text, Image, Audio, Video, Code, Embedding, ToolUse };
// "text", "image", "audio", "video", "code", "embedding", "tool_use".
std::string_view to_text(Modality modality) noexcept;
// Exact match; nothing for any other text.
std::optional<Modality> modality_from_text(std::string_view text) noexcept;

struct ModelCapability {
  std::string model_id;
  std::string family;
  std::uint32_t parameters_b_x10 = 0;  // tenths of a billion parameters
  std::uint32_t context_length = 0;    // tokens
  std::optional<std::string> quantization;
  std::vector<Modality> modalities;
  std::uint32_t tokens_per_sec = 0;
  bool loaded = false;

  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

struct ToolCapability {
  std::string tool_id;  // unique within a node
  std::string name;
  std::string version = "1.0.0";
  std::vector<std::string> requires_;  // the capabilities the tool needs ("requires" is a keyword)
  std::optional<std::string> input_schema;   // JSON schema text, kept in metadata
  std::optional<std::string> output_schema;  // JSON schema text, kept in metadata
  std::uint32_t estimated_time_ms = 0;
  bool stateless = true;

  friend bool operator==(const ToolCapability&, const ToolCapability&) = default;
};

}  // namespace vyx::mesh::capability
