/*
 * Builds JSON configuration text from small string helpers and checks what subnet provisioning
 * makes of it. A document first passes the JSON reader and becomes a DTO, then provision::build
 * converts and validates it, and the provision helper folds both stages into one string that a
 * table can compare. Other tests call the DTO conversions, path packing, the export lookup and the
 * error words directly. The tests pin the refusal words and also which of several problems is
 * reported first, so reordering checks in the builder can break them.
 */
#include <gtest/gtest.h>

#include "mesh/subnet/provision.h"

namespace vyx::mesh::subnet {
namespace {

namespace json = core::json;

// 64 hex digits make a 32-byte id, so kA decodes to thirty-two 0xaa bytes.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The caller names only T. The lambda hands the parsed root value to the reader for that type, and
// an error from either step comes back in the same Result.
template <class T>
json::Result<T> read(const std::string& text) {
  return json::read_document(text, [](json::Value v) { return json::read<T>(v); });
}

// The provisioning result of a configuration document, as the kind word or "ok"; a JSON
// error as its message.
std::string provision(const std::string& text) {
  // The "json: " and "subnet:" prefixes show which stage refused: a text that the reader rejects
  // does not get as far as build.
  auto dto = read<SubnetProvisioningDto>(text);
  if (!dto) return "json: " + dto.error().message();
  // A function here is also called provision, but a name in front of :: is looked up only among
  // namespaces, types and templates, so this still reaches build.
  auto built = provision::build(*dto);
  return built ? "ok" : message(built.error());
}

// roots is pasted between the brackets as it is, so callers quote the ids and join them with
// commas themselves; an empty string yields an empty array.
std::string authority(const std::string& id, const std::string& roots, std::uint64_t lifetime = 3600) {
  return "{\"authority_hex\":\"" + id + "\",\"root_hexes\":[" + roots + "],\"maximum_grant_lifetime_secs\":" +
         std::to_string(lifetime) + "}";
}
std::string q(const std::string& s) { return "\"" + s + "\""; }
// levels is raw text too: "1,2,3,4,5" becomes a five-element array.
std::string export_record(const std::string& name, const std::string& access, const std::string& auth = kA,
                          const std::string& levels = "1,2") {
  return "{\"name\":" + q(name) + ",\"access\":" + q(access) + ",\"binding\":{\"subnet\":{\"authority_hex\":" + q(auth) +
         ",\"path\":{\"levels\":[" + levels + "]}},\"topology_epoch\":7}}";
}
// The extra key "other" rides along in each document built here, so an "ok" outcome also shows
// that an unknown top-level key is tolerated.
std::string doc(const std::string& authorities, const std::string& exports = "[]") {
  return "{\"subnet_authorities\":" + authorities + ",\"subnet_exports\":" + exports + ",\"other\":1}";
}

// Rows that break one rule pin the word for it, and rows that break several pin the order: in the
// duplicate_authority row the second record has both a repeated id and no roots, and the repeated
// id is what gets reported. Ids need exactly 64 hex digits, so 63, 65 and a trailing g are refused
// while upper case passes. Access takes same_org and sameOrg, but the other capitalisations in the
// table are refused.
TEST(SubnetProvisioning, EachRefusalWord) {
  const std::string ok_auth = authority(kA, q(kB));
  struct Case {
    std::string document;
    std::string outcome;
  };
  const Case cases[] = {
      {"{}", "ok"},
      {"{\"subnet_authorities\":null,\"subnet_exports\":null}", "ok"},
      {doc("[" + ok_auth + "]", "[" + export_record("svc", "same_org") + "]"), "ok"},
      {doc("[" + authority(kA, q(kB) + "," + q(kC)) + "," + authority(kC, q(kB)) + "]"), "ok"},  // a root under two authorities
      {doc("[" + authority(kA, q(kB)) + "," + authority(kA, "") + "]"), "subnet:duplicate_authority"},
      {doc("[" + authority(kA, "") + "]"), "subnet:empty_authority_roots"},
      {doc("[" + authority(kA, q(kB) + "," + q(kB)) + "]"), "subnet:duplicate_authority_root"},
      {doc("[" + authority(kA, q(kB), 0) + "]"), "subnet:zero_grant_lifetime"},
      {doc("[" + authority(std::string(63, 'a'), q(kB)) + "]"), "subnet:invalid_id_hex"},
      {doc("[" + authority(std::string(65, 'a'), q(kB)) + "]"), "subnet:invalid_id_hex"},
      {doc("[" + authority(std::string(63, 'a') + "g", q(kB)) + "]"), "subnet:invalid_id_hex"},
      {doc("[" + authority(std::string(64, 'A'), q(std::string(64, 'F'))) + "]"), "ok"},
      {doc("[" + ok_auth + "]", "[" + export_record("svc", "Same_org") + "]"), "subnet:invalid_access"},
      {doc("[" + ok_auth + "]", "[" + export_record("svc", "SAME_ORG") + "]"), "subnet:invalid_access"},
      {doc("[" + ok_auth + "]", "[" + export_record("svc", "sameOrg") + "," + export_record("g", "granted") + "]"), "ok"},
      {doc("[" + ok_auth + "]", "[" + export_record("svc", "granted", kA, "1,2,3,4,5") + "]"), "subnet:path_too_deep"},
      {doc("[" + ok_auth + "]", "[" + export_record("svc", "granted", "xyz") + "]"), "subnet:invalid_id_hex"},
      {doc("[" + ok_auth + "]", "[" + export_record("svc", "granted") + "," + export_record("svc", "granted") + "]"),
       "subnet:duplicate_export_name"},
      {doc("[" + ok_auth + "]", "[" + export_record("", "granted") + "," + export_record("x", "bogus") + "]"),
       "subnet:invalid_access"},  // every export is converted before the table is built
      {doc("[" + ok_auth + "]", "[" + export_record("", "granted") + "," + export_record("x", "granted") + "," +
                                    export_record("x", "granted") + "]"),
       "subnet:empty_export_name"},
      // Authority problems stop construction before any export is looked at.
      {doc("[" + authority(kA, "") + "]", "[" + export_record("svc", "bogus") + "]"), "subnet:empty_authority_roots"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed document tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(provision(c.document), c.outcome) << c.document;
}

TEST(SubnetProvisioning, JsonRecordRules) {
  // A missing key, a repeated key and a wrong type are the JSON reader's own errors.
  EXPECT_EQ(provision(doc("[" + authority(kA, q(kB)) + "]",
                          "[{\"name\":\"s\",\"access\":\"granted\",\"binding\":{\"subnet\":{\"authority_hex\":\"" + kA +
                              "\",\"path\":{}},\"topology_epoch\":1}}]")),
            "json: missing field `levels`");
  // Both copies of the key hold the same id, so repetition alone is refused. The empty root_hexes
  // would be a subnet error, but the reader stops first.
  EXPECT_EQ(provision("{\"subnet_authorities\":[{\"authority_hex\":\"" + kA + "\",\"authority_hex\":\"" + kA +
                      "\",\"root_hexes\":[],\"maximum_grant_lifetime_secs\":1}]}"),
            "json: duplicate field `authority_hex`");
  // -1 is valid JSON and fails only because the field is unsigned. A 0 is read without complaint
  // and refused later, by build, as zero_grant_lifetime.
  EXPECT_EQ(provision("{\"subnet_authorities\":[{\"authority_hex\":\"" + kA +
                      "\",\"root_hexes\":[],\"maximum_grant_lifetime_secs\":-1}]}"),
            "json: invalid value: integer `-1`, expected u64");
  // 256 is one more than a u8 can hold, so the reader stops it before any path is packed.
  EXPECT_EQ(read<SubnetPathDto>("{\"levels\":[256]}").error().message(), "invalid value: integer `256`, expected u8");

  // An extra key is read as if absent; the positional array form is accepted.
  auto with_comment = read<SubnetAuthorityConfigDto>(
      "{\"comment\":\"x\",\"authority_hex\":\"" + kA + "\",\"root_hexes\":[\"" + kB + "\"],\"maximum_grant_lifetime_secs\":5}");
  ASSERT_TRUE(with_comment);
  // Array elements fill the fields in the order authority_hex, root_hexes,
  // maximum_grant_lifetime_secs, so reordering those fields would change what this form means.
  auto positional = read<SubnetAuthorityConfigDto>("[\"" + kA + "\",[\"" + kB + "\"],5]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*to_core(*with_comment), *to_core(*positional));
  EXPECT_EQ(to_core(*positional)->roots.size(), 1u);
  // The first two hex digits, aa, form byte 0.
  EXPECT_EQ(to_core(*positional)->authority[0], 0xaa);
}

TEST(SubnetProvisioning, PathsAndBoundaryDeclarations) {
  const std::uint8_t p301[] = {3, 0, 1};
  EXPECT_EQ(pack_path(p301)->to_string(), "3.0.1");
  // Having no levels at all is valid and means the global subnet.
  EXPECT_TRUE(pack_path({})->is_global());
  // Two levels are within the depth limit of four, which leaves 300, above the byte maximum of
  // 255, as the only problem. too_deep is the reverse: small values, but five of them.
  const std::int64_t bad_level[] = {1, 300};
  EXPECT_EQ(pack_path_levels(bad_level).error(), SubnetProvisionError::InvalidPathLevel);
  const std::int64_t too_deep[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(pack_path_levels(too_deep).error(), SubnetProvisionError::PathTooDeep);

  // 2 is listed before 1.2 although 1.2 has the smaller raw value, so the comparison below fails
  // if the conversion sorts the boundaries.
  auto dto = read<SubnetBoundaryDeclarationDto>("{\"authority_hex\":\"" + kA +
                                                "\",\"topology_epoch\":4,\"boundaries\":[{\"levels\":[2]},{\"levels\":[1,2]}]}");
  ASSERT_TRUE(dto) << dto.error().to_string();
  auto decl = to_core(*dto);
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl->topology_epoch, 4u);
  EXPECT_EQ(decl->boundaries, (std::vector<SubnetId>{SubnetId::from_levels(2), SubnetId::from_levels(1, 2)}));
}

TEST(SubnetProvisioning, ExportTableLookups) {
  // The entries go in as b, then a, which makes insertion order and name order differ.
  auto exports = NamedSubnetExports::try_new(
      {NamedSubnetExport{"b", SubnetExportAccess::Granted, {}}, NamedSubnetExport{"a", SubnetExportAccess::SameOrg, {}}});
  ASSERT_TRUE(exports);
  EXPECT_EQ(exports->entries().begin()->first, "a");  // name order
  EXPECT_EQ(exports->lookup("b")->access, SubnetExportAccess::Granted);
  EXPECT_EQ(exports->lookup("c").error(), SubnetProvisionError::UnknownExportName);
}

TEST(SubnetProvisionError, EveryKindWord) {
  // A word's index is the numeric value of its enumerator, so invalid_access sits at 33. Inserting
  // an enumerator in the middle shifts all the words after it.
  const char* words[] = {
      "unknown_authority",     "wrong_subject",          "wrong_authority",
      "wrong_topology_epoch",  "scope_not_ancestor",     "invalid_rights",
      "expired",               "not_yet_valid",          "lifetime_too_wide",
      "revoked",               "issuer_not_authorized",  "issuer_attenuation_broadened",
      "right_not_granted",     "wrong_session",          "wrong_verifier",
      "wrong_challenge",       "identity_pin_conflict",  "too_many_gateway_contexts",
      "mixed_gateway_epochs",  "invalid_signature",      "invalid_format",
      "invalid_validity_window", "clock_skew_too_large", "empty_export_name",
      "duplicate_export_name", "unknown_export_name",    "empty_authority_roots",
      "duplicate_authority_root", "duplicate_authority", "zero_grant_lifetime",
      "invalid_id_hex",        "path_too_deep",          "invalid_path_level",
      "invalid_access",
  };
  // The bound has to match the length of words, since a larger one would read past the array.
  for (int i = 0; i < 34; ++i) {
    EXPECT_EQ(message(static_cast<SubnetProvisionError>(i)), std::string("subnet:") + words[i]);
  }
}

TEST(SubnetProvisionError, WordsAndMessages) {
  EXPECT_EQ(message(SubnetProvisionError::DuplicateAuthority), "subnet:duplicate_authority");
  // Authorization errors print under the same subnet: prefix and with words from the list above,
  // so the two enums have to stay in step.
  EXPECT_EQ(message(SubnetAuthError::UnknownAuthority), "subnet:unknown_authority");
  EXPECT_EQ(message(SubnetAuthError::ClockSkewTooLarge), "subnet:clock_skew_too_large");
  EXPECT_EQ(kind_word(SubnetProvisionError::InvalidAccess), "invalid_access");
  EXPECT_EQ(static_cast<int>(SubnetProvisionError::InvalidAccess), 33);
  EXPECT_EQ(kind_word(to_provision_error(SubnetAuthError::InvalidFormat)), "invalid_format");
}

}  // namespace
}  // namespace vyx::mesh::subnet
