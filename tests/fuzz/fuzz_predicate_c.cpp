// Every C predicate function fed the same texts: the input is cut at 0x01 bytes into a
// predicate, tags, metadata and keys text (the candidates and capability set are built from
// them too). No input may crash, leak or hand back a text that breaks the functions' promises:
// a verdict is 1, 0 or a code; a WHERE header is at most 4096 bytes, reads back as itself and
// gives the same verdict as the predicate it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyx/vyx.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(4);
  std::size_t at = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01 && at + 1 < parts.size()) {
      ++at;
    } else if (data[i] != 0) {
      parts[at] += static_cast<char>(data[i]);
    }
  }
  return parts;
}

void take(std::int32_t rc, char* text, std::size_t len) {
  if (rc == 0) {
    require(text != nullptr && std::strlen(text) == len);
    vyx_free_string(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = split(data, size);
  const char* predicate = parts[0].c_str();
  const char* tags = parts[1].c_str();
  const char* metadata = parts[2].c_str();
  const char* keys = parts[3].c_str();

  const std::int32_t verdict = vyx_predicate_evaluate(predicate, tags, metadata);
  require(verdict == 0 || verdict == 1 || verdict == VYX_ERR_NOT_UTF8 || verdict == VYX_ERR_INVALID);

  std::int32_t matched = -1;
  char* trace = nullptr;
  std::size_t trace_len = 0;
  std::int32_t rc = vyx_predicate_evaluate_with_trace(predicate, tags, metadata, &matched, &trace, &trace_len);
  require(rc == 0 ? matched == verdict : rc == verdict);
  if (rc == 0) {
    char* redacted = nullptr;
    std::size_t redacted_len = 0;
    take(vyx_predicate_redact_trace_metadata_keys(trace, keys, &redacted, &redacted_len), redacted,
         redacted_len);
  }
  take(rc, trace, trace_len);
  char* out = nullptr;
  std::size_t len = 0;
  take(vyx_predicate_redact_trace_metadata_keys(predicate, keys, &out, &len), out, len);

  const std::string candidates = "[[" + parts[1] + "," + parts[2] + "]," + parts[2] + "]";
  char* report = nullptr;
  std::size_t report_len = 0;
  rc = vyx_predicate_aggregate_debug_report(predicate, candidates.c_str(), &report, &report_len);
  if (rc == 0) {
    take(vyx_predicate_redact_metadata_keys(report, keys, &out, &len), out, len);
  }
  take(rc, report, report_len);
  take(vyx_predicate_redact_metadata_keys(metadata, keys, &out, &len), out, len);

  char *name = nullptr, *value = nullptr;
  std::size_t name_len = 0, value_len = 0;
  if (vyx_predicate_to_where_header(predicate, &name, &name_len, &value, &value_len) == 0) {
    require(value_len <= 4096 && name_len == 9);
    char *name2 = nullptr, *value2 = nullptr;
    std::size_t name2_len = 0, value2_len = 0;
    require(vyx_predicate_to_where_header(value, &name2, &name2_len, &value2, &value2_len) == 0);
    require(value2_len == value_len && std::memcmp(value, value2, value_len) == 0);
    require(vyx_predicate_evaluate(value, tags, metadata) == verdict ||
            vyx_predicate_evaluate(predicate, "[]", "{}") < 0);
    vyx_free_string(name2);
    vyx_free_string(value2);
    vyx_free_string(name);
    vyx_free_string(value);
  }

  const std::string set = "[" + (parts[1].empty() ? std::string("[]") : parts[1]) + "," +
                          (parts[2].empty() ? std::string("{}") : parts[2]) + "]";
  take(vyx_validate_capabilities(set.c_str(), &out, &len), out, len);
  take(vyx_validate_capabilities(predicate, &out, &len), out, len);
  return 0;
}
