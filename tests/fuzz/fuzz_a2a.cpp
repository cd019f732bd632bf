// The typed codec's byte-array reader and the agent task records' readers on arbitrary bytes.
// The codec must give the general JSON reader's answer, value or message, and what it reads
// must write back to a text it reads as the same bytes; a record that reads must write back to
// a text that reads as the same record, and write again to the same bytes; every refusal is
// positioned.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "sdk/a2a/task_records.h"
#include "sdk/mesh/codec.h"

namespace {

using namespace vyx;
namespace json = core::json;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_codec(ByteView bytes) {
  auto got = sdk::mesh_rpc::decode_byte_array(bytes);
  auto doc = json::Document::parse(as_text(bytes));
  auto want = doc ? json::read<Bytes>(doc->root()) : std::unexpected(doc.error());
  require(got.has_value() == want.has_value());
  if (!got) {
    require(got.error().message() == "invalid configuration: rpc codec decode: " + want.error().to_string());
    return;
  }
  require(*got == *want);
  for (auto form : {sdk::mesh_rpc::Codec::Json, sdk::mesh_rpc::Codec::JsonPretty}) {
    auto again = sdk::mesh_rpc::decode_byte_array(sdk::mesh_rpc::encode_byte_array(form, *got));
    require(again.has_value() && *again == *got);
  }
}

template <class Parse>
void check_record(std::string_view text, Parse parse) {
  auto r = parse(text);
  if (!r) {
    require(r.error().position().has_value());
    return;
  }
  const std::string written = sdk::a2a::to_json(*r);
  auto again = parse(written);
  require(again.has_value() && *again == *r);
  require(sdk::a2a::to_json(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  check_codec(bytes);
  const std::string_view text = as_text(bytes);
  check_record(text, sdk::a2a::parse_task_brief);
  check_record(text, sdk::a2a::parse_task_record);
  check_record(text, sdk::a2a::parse_task_ack);
  return 0;
}
