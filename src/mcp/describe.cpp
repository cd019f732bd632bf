#include "mcp/describe.h"

#include <boost/json.hpp>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "mcp/codes.h"

namespace vyx::mcp {

namespace json = core::json;
using mesh::rpc::HandlerResult;
using mesh::rpc::RpcContext;
using mesh::rpc::RpcHandlerError;
using mesh::rpc::RpcResponsePayload;

namespace {

std::expected<boost::json::value, json::Error> parse_schema_text(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return json::to_boost(doc->root());
}

json::Result<boost::json::value> describe_read_value(json::Value v) { return json::to_boost(v); }

json::Result<std::optional<boost::json::value>> describe_read_opt_value(json::Value v) {
  if (v.is_null()) return std::optional<boost::json::value>{};
  auto r = json::to_boost(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<boost::json::value>(std::move(*r));
}

json::Result<BridgedToolInfo> read_tool_info(json::Value v) {
  BridgedToolInfo t;
  auto done = json::RecordReader::for_struct(v, "BridgedToolInfo")
                  .required("tool_id", t.tool_id)
                  .required("name", t.name)
                  .defaulted("description", t.description)
                  .required("input_schema", t.input_schema, describe_read_value)
                  .defaulted("output_schema", t.output_schema, describe_read_opt_value)
                  .required("version", t.version)
                  .required("compat_tier", t.compat_tier)
                  .required("credential_status", t.credential_status)
                  .required("substitutability", t.substitutability)
                  .required("visibility", t.visibility)
                  .required("invocation_scope", t.invocation_scope)
                  .defaulted("schema_hash", t.schema_hash)
                  .defaulted("pricing_terms", t.pricing_terms)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return t;
}

void put_key(std::string& out, std::string_view key) {
  json::append_json_string(out, key);
  out.push_back(':');
}

void put_text(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  put_key(out, key);
  json::append_json_string(out, value);
}

void put_schema(std::string& out, std::string_view key, const boost::json::value& v) {
  out.push_back(',');
  put_key(out, key);
  auto text = write_sorted_json(v);
  out += text ? *text : std::string("null");
}

}  // namespace

std::string CatalogError::message() const {
  return "bridged tool " + json::debug_quote(tool_id) + " has a malformed " + which + " schema: " + detail;
}

std::expected<BridgedToolInfo, CatalogError> to_bridged_tool_info(const LoweredTool& tool) {
  const auto& d = tool.descriptor;
  BridgedToolInfo info;
  if (d.input_schema) {
    auto parsed = parse_schema_text(*d.input_schema);
    if (!parsed) return std::unexpected(CatalogError{d.tool_id, "input", parsed.error().to_string()});
    info.input_schema = std::move(*parsed);
  }
  if (d.output_schema) {
    auto parsed = parse_schema_text(*d.output_schema);
    if (!parsed) return std::unexpected(CatalogError{d.tool_id, "output", parsed.error().to_string()});
    info.output_schema = std::move(*parsed);
  }
  info.schema_hash = schema_hash(info.input_schema);
  info.tool_id = d.tool_id;
  info.name = d.name;
  info.version = d.version;
  info.description = d.description;
  info.pricing_terms = d.pricing_terms;
  auto meta = [&](std::string_view field) {
    auto it = tool.bridge_metadata.find(metadata_key(d.tool_id, field));
    return it == tool.bridge_metadata.end() ? std::string() : it->second;
  };
  info.compat_tier = meta("compat_tier");
  info.credential_status = meta("credential_status");
  info.substitutability = meta("substitutability");
  info.visibility = meta("visibility");
  info.invocation_scope = meta("invocation_scope");
  return info;
}

std::expected<std::vector<BridgedToolInfo>, CatalogError> to_bridged_tools(const std::vector<LoweredTool>& tools) {
  std::vector<BridgedToolInfo> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    auto info = to_bridged_tool_info(t);
    if (!info) return std::unexpected(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  return out;
}

std::string write_describe_response(const std::vector<BridgedToolInfo>& tools) {
  std::string out = "{\"tools\":[";
  bool first = true;
  for (const auto& t : tools) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    put_key(out, "tool_id");
    json::append_json_string(out, t.tool_id);
    put_text(out, "name", t.name);
    if (t.description) put_text(out, "description", *t.description);
    put_schema(out, "input_schema", t.input_schema);
    if (t.output_schema) put_schema(out, "output_schema", *t.output_schema);
    put_text(out, "version", t.version);
    put_text(out, "compat_tier", t.compat_tier);
    put_text(out, "credential_status", t.credential_status);
    put_text(out, "substitutability", t.substitutability);
    put_text(out, "visibility", t.visibility);
    put_text(out, "invocation_scope", t.invocation_scope);
    put_text(out, "schema_hash", t.schema_hash);
    if (t.pricing_terms) put_text(out, "pricing_terms", *t.pricing_terms);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

json::Result<std::vector<BridgedToolInfo>> read_describe_response(std::string_view text) {
  return json::read_document(text, [](json::Value v) -> json::Result<std::vector<BridgedToolInfo>> {
    std::vector<BridgedToolInfo> tools;
    auto read_list = [](json::Value list) -> json::Result<std::vector<BridgedToolInfo>> {
      if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
      if (auto d = json::check_depth(list); !d) return std::unexpected(d.error());
      std::vector<BridgedToolInfo> out;
      for (json::Value e : list.elements()) {
        auto t = read_tool_info(e);
        if (!t) return std::unexpected(std::move(t.error()));
        out.push_back(std::move(*t));
      }
      return out;
    };
    auto done = json::RecordReader::for_struct(v, "DescribeResponse").required("tools", tools, read_list).finish();
    if (!done) return std::unexpected(done.error());
    return tools;
  });
}

json::Result<std::optional<std::string>> read_describe_request(std::string_view text) {
  return json::read_document(text, [](json::Value v) -> json::Result<std::optional<std::string>> {
    std::optional<std::string> id;
    auto done = json::RecordReader::for_struct(v, "DescribeRequest").defaulted("tool_id", id).finish();
    if (!done) return std::unexpected(done.error());
    return id;
  });
}

std::string write_describe_request(const std::optional<std::string>& tool_id) {
  if (!tool_id) return "{}";
  std::string out = "{\"tool_id\":";
  json::append_json_string(out, *tool_id);
  out.push_back('}');
  return out;
}

CatalogSnapshot CatalogCell::load() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

void CatalogCell::store(CatalogSnapshot next) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(next);
}

std::vector<BridgedToolInfo> render(const std::vector<const BridgedToolInfo*>& visible,
                                    const std::optional<std::string>& filter) {
  std::vector<BridgedToolInfo> out;
  for (const auto* t : visible) {
    if (!filter || t->tool_id == *filter) out.push_back(*t);
  }
  return out;
}

HandlerResult<RpcResponsePayload> DescribeHandler::answer(const RpcContext& ctx) const {
  const CatalogSnapshot snapshot = catalog_->load();
  std::vector<const BridgedToolInfo*> visible;
  bool any_visible = false;
  for (const auto& part : *snapshot) {
    if (!part.allow_any_caller && !part.owner_scope.contains(ctx.caller_origin)) continue;
    any_visible = true;
    for (const auto& t : part.tools) visible.push_back(&t);
  }
  if (!any_visible) return std::unexpected(RpcHandlerError::application(kCodeNotAdmitted, std::string(kNotAdmittedText)));
  std::optional<std::string> filter;
  const auto body = ctx.request.body.view();
  if (!body.empty()) {
    auto req = read_describe_request(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!req) {
      return std::unexpected(
          RpcHandlerError::application(kCodeBadArguments, "invalid describe request: " + req.error().to_string()));
    }
    filter = std::move(*req);
  }
  const std::string text = write_describe_response(render(visible, filter));
  RpcResponsePayload reply;
  reply.body = mesh::rpc::SharedBytes::copy_of(as_bytes(text));
  return reply;
}

rt::awaitable<HandlerResult<RpcResponsePayload>> DescribeHandler::call(RpcContext ctx) { co_return answer(ctx); }

}  // namespace vyx::mcp
