/* Capabilities through the C interface: vendor names, announcement documents and what they
 * make of a node, and discovery by filter, requirement and scope on one node and across two. */
#include "mesh_support.h"

/* Feeds tables of JSON text to the capability calls and compares the return code and, where a call
   succeeds, the exact result string. The single node made in main goes through
   announcement_documents and then filters, which announces its own full document first because its
   later queries depend on those values. Many out-parameters are preset to a marker (the literal
   "untouched", 7 or -1), so a refused or empty-handed call that writes to them is noticed. A
   string from a successful call goes back through vyx_free_string. The exchange between two nodes
   uses a fresh pair and has to poll, since an announcement takes time to arrive. */
typedef struct {
  const char* doc;
  int32_t code;
} DocCase;

/* Returns the id list as a string the caller must release with vyx_free_string, or NULL when the
   call is refused, so the error code is lost here. Use find_code where the code matters. */
static char* find(VyxMeshHandle* h, const char* filter) {
  char* out = NULL;
  size_t len = 0;
  if (vyx_mesh_find_nodes(h, filter, &out, &len) != 0) return NULL;
  return out;
}

/* For filters expected to be refused: returns the code and checks that a refusal left the output
   pointer alone. Only a successful call replaces the literal with an allocated string, so only
   then may it be freed. */
static int32_t find_code(VyxMeshHandle* h, const char* filter) {
  char* out = (char*)"untouched";
  size_t len = 9;
  int32_t rc = vyx_mesh_find_nodes(h, filter, &out, &len);
  if (rc == 0) {
    vyx_free_string(out);
  } else {
    CHECK_STR(out, "untouched");
  }
  return rc;
}

static void vendors(void) {
  /* Names match whole and without regard to case, and nothing is trimmed: "NVIDIA" gives "nvidia",
     but "amd " with its trailing space gives "unknown". An unrecognised or empty name is still a
     success, not an error. */
  const char* cases[][2] = {{"NVIDIA", "nvidia"}, {"Apple", "apple"}, {"amd", "amd"}, {"qualcomm", "qualcomm"},
                            {"Intel", "intel"},   {"", "unknown"},     {" amd", "unknown"}, {"amd ", "unknown"},
                            {"nvidia rtx", "unknown"}, {"geforce", "unknown"}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    char* out = NULL;
    size_t len = 0;
    CHECK_EQ(vyx_normalize_gpu_vendor(cases[i][0], &out, &len), 0);
    CHECK_STR(out, cases[i][1]);
    CHECK_EQ(len, strlen(cases[i][1]));
    vyx_free_string(out);
  }
  /* One marker serves all three refusals; the check after them fails if the first or the third
     call wrote to it. */
  char* out = (char*)"untouched";
  size_t len = 0;
  CHECK_EQ(vyx_normalize_gpu_vendor("\xff", &out, &len), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_normalize_gpu_vendor("amd", NULL, &len), VYX_ERR_NULL);
  CHECK_EQ(vyx_normalize_gpu_vendor("amd", &out, NULL), VYX_ERR_NULL);
  CHECK_STR(out, "untouched");
}

static void announcement_documents(VyxMeshHandle* h) {
  /* Unknown keys are skipped whatever their type, and keys are case-sensitive, so "CPU_CORES":"x"
     passes; the skipped value must still be valid JSON, as the "[1,}" row shows. 4294967296 is
     2^32, one past 32 bits: refused for cpu_cores, accepted for storage_gb. Objects may also be
     written as arrays by position: hardware passes with 7 elements and is refused with 6 or 9, and
     limits passes with 6 and is refused with 5. */
  const DocCase cases[] = {
      {"{}", 0},
      {"[]", 0},
      {"{\"hardware\":null,\"software\":null,\"limits\":null,\"metadata\":{\"a\":1}}", 0},
      {"{\"hardware\":{\"storage_gb\":4294967296,\"gpu\":null,\"CPU_CORES\":\"x\"}}", 0},
      {"{\"hardware\":[8,16,64,null,[],2000,10]}", 0},
      {"{\"software\":{\"runtimes\":[[\"python\"],[\"node\",\"20\",\"extra\"],[]]}}", 0},
      {"{\"tools\":[{\"tool_id\":\"t\",\"input_schema\":\"{\\\"type\\\":\\\"object\\\"}\"}]}", 0},
      {"{\"limits\":[1,2,3,4,5,6]}", 0},
      {"{\"models\":[{\"model_id\":\"m\"},{\"model_id\":\"m\"}]}", 0},
      {"{\"tags\":[\"\",\"heat:x\",\"scope:tenant:\",\"scope:other\",\"causal:1\"]}", 0},
      {"{\"models\":null}", VYX_ERR_INVALID},
      {"{\"models\":[null]}", VYX_ERR_INVALID},
      {"{\"models\":[{\"model_id\":\"ok\"},{\"model_id\":\"m\",\"modalities\":[\"smell\"]}]}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"cpu_cores\":4294967296}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"cpu_cores\":-1}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"cpu_cores\":8.0}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"cpu_cores\":8e0}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"cpu_cores\":\"8\"}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"cpu_cores\":8,\"cpu_cores\":8}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"additional_gpus\":null}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"additional_gpus\":[null]}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"gpu\":{\"vram_gb\":null}}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"gpu\":{\"model\":null}}}", VYX_ERR_INVALID},
      {"{\"hardware\":{\"unknown\":[1,}}", VYX_ERR_INVALID},
      {"{\"hardware\":[8,16,64,null,[],2000]}", VYX_ERR_INVALID},
      {"{\"hardware\":[8,16,64,null,[],2000,10,[],1]}", VYX_ERR_INVALID},
      {"{\"limits\":[1,2,3,4,5]}", VYX_ERR_INVALID},
      {"{\"tools\":[{\"input_schema\":{\"type\":\"object\"}}]}", VYX_ERR_INVALID},
      {"{\"tags\":null}", VYX_ERR_INVALID},
      {"{\"tags\":[1]}", VYX_ERR_INVALID},
      {"[null,null,[],[],[],null,1]", VYX_ERR_INVALID},
      {"{} {}", VYX_ERR_INVALID},
      {"\xff", VYX_ERR_NOT_UTF8},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int32_t rc = vyx_mesh_announce_capabilities(h, cases[i].doc);
    /* The check below is shared by every row, so the index and document are printed to tell which
       one failed. */
    if (rc != cases[i].code) fprintf(stderr, "announcement %zu: %s\n", i, cases[i].doc);
    CHECK_EQ(rc, cases[i].code);
  }
  CHECK_EQ(vyx_mesh_announce_capabilities(h, NULL), VYX_ERR_NULL);
}

/* One node announcing a full document, and the filters that do and do not find it. */
static void filters(VyxMeshHandle* h) {
  /* The numbers are set to be met exactly or missed by one in the filters below: 64 GB of memory,
     80 GB of VRAM, a context of 8192. The repeated tag and modality must not make the node appear
     twice in a result. */
  CHECK_EQ(vyx_mesh_announce_capabilities(
               h,
               "{\"hardware\":{\"cpu_cores\":70000,\"memory_gb\":64,\"gpu\":{\"vendor\":\"NVIDIA\",\"model\":\"h100\","
               "\"vram_gb\":80,\"compute_units\":100000},\"accelerators\":[{\"kind\":\"TPU\",\"model\":\"v5\"}]},"
               "\"software\":{\"os\":\"linux\",\"frameworks\":[[\"torch\",\"2.3\"]]},"
               "\"models\":[{\"model_id\":\"llama\",\"family\":\"llama\",\"context_length\":8192,"
               "\"modalities\":[\"image\",\"Image\"],\"loaded\":true,\"tokens_per_sec\":50}],"
               "\"tools\":[{\"tool_id\":\"search\",\"name\":\"Search\"}],"
               "\"tags\":[\"zone=eu\",\"zone=eu\",\"scope:tenant:acme\"],\"limits\":{\"max_batch_size\":8}}"),
           0);
  /* The complete expected answer, one id in brackets. Comparing the whole string also catches a
     duplicate or an extra node. */
  char self[32];
  snprintf(self, sizeof self, "[%llu]", (unsigned long long)vyx_mesh_node_id(h));
  /* Minimums are inclusive: 64 asked of 64 matches. The modality row asks for "TEXT" although the
     model lists only image, so text counts as present and case is ignored. A null for an optional
     field sets no condition. */
  const char* matching[] = {
      "{}",
      "[[],[],[],null,null,null,null,null]",
      "{\"require_tags\":[\"zone=eu\"]}",
      "{\"require_models\":[\"llama\"],\"require_tools\":[\"search\"]}",
      "{\"min_memory_gb\":64,\"require_gpu\":true,\"gpu_vendor\":\"NVIDIA\",\"min_vram_gb\":80}",
      "{\"require_gpu\":false,\"min_vram_gb\":8}",
      "{\"min_context_length\":8192,\"require_modalities\":[\"TEXT\",\"image\"]}",
      "{\"unknown\":{\"a\":[1,2]},\"require_gpu\":null}",
  };
  for (size_t i = 0; i < sizeof matching / sizeof matching[0]; i++) {
    char* ids = find(h, matching[i]);
    if (!ids || strcmp(ids, self) != 0) fprintf(stderr, "filter %zu: %s gives %s\n", i, matching[i], ids ? ids : "-");
    CHECK_STR(ids, self);
    vyx_free_string(ids);
  }
  /* Valid filters that match nothing give "[]" and success. 65 and 8193 are one above what was
     announced. "geforce" is not refused, unlike an unknown modality in the next table; it just
     finds no node here. */
  const char* missing[] = {
      "{\"require_tags\":[\"zone=us\"]}",        "{\"require_tags\":[\"\"]}",
      "{\"min_memory_gb\":65}",                  "{\"gpu_vendor\":\"amd\"}",
      "{\"gpu_vendor\":\"geforce\"}",            "{\"min_context_length\":8193}",
      "{\"require_modalities\":[\"audio\"]}",    "{\"require_models\":[\"gpt\"]}",
  };
  for (size_t i = 0; i < sizeof missing / sizeof missing[0]; i++) {
    char* ids = find(h, missing[i]);
    CHECK_STR(ids, "[]");
    vyx_free_string(ids);
  }
  const char* refused[] = {
      "{\"require_tags\":null}", "{\"min_memory_gb\":-1}",   "{\"min_memory_gb\":16.0}",
      "{\"min_memory_gb\":\"16\"}", "{\"min_memory_gb\":4294967296}", "{\"require_tags\":[],\"require_tags\":[]}",
      "[[],[],[],null,null,null,null]", "[[],[],[],null,null,null,null,null,[],1]", "null",
      "{} x", "", "{\"require_modalities\":[\"text\",\"smell\"]}", "{\"require_modalities\":[\" text\"]}",
      "{\"unknown\":[1,}",
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    int32_t rc = find_code(h, refused[i]);
    if (rc != VYX_ERR_INVALID) fprintf(stderr, "refused filter %zu: %s\n", i, refused[i]);
    CHECK_EQ(rc, VYX_ERR_INVALID);
  }
  /* 2^32 - 1 is the largest minimum accepted: it parses and matches nothing, while 4294967296 in
     the table above is refused. */
  char* ids = find(h, "{\"min_memory_gb\":4294967295}");
  CHECK_STR(ids, "[]");
  vyx_free_string(ids);

  /* Best node: this one, or nothing with the id left alone. */
  uint64_t id = 7;
  /* Starts at a value that is neither 0 nor 1, so the check proves the call wrote it. */
  int32_t found = -1;
  CHECK_EQ(vyx_mesh_find_best_node(h, "{}", &id, &found), 0);
  CHECK_EQ(found, 1);
  CHECK_EQ(id, vyx_mesh_node_id(h));
  id = 7;
  /* A preference cannot rescue a node that fails the filter: 64 GB is below 65, so found becomes 0
     and id stays 7. */
  CHECK_EQ(vyx_mesh_find_best_node(h, "{\"filter\":{\"min_memory_gb\":65},\"prefer_more_memory\":5}", &id, &found), 0);
  CHECK_EQ(found, 0);
  CHECK_EQ(id, 7);
  /* The array form holds the filter and then four weights. Negative, fractional and zero weights
     are accepted, and so is 1e39, which lies beyond the range of a 32-bit float. */
  CHECK_EQ(vyx_mesh_find_best_node(h, "[{},-2,0.5,1e39,0]", &id, &found), 0);
  CHECK_EQ(found, 1);
  const char* bad_requirements[] = {"{\"prefer_more_memory\":\"1\"}", "{\"prefer_more_vram\":null}",
                                    "{\"filter\":null}", "[{},0,0,0,0,0]", "",
                                    "{\"filter\":{\"require_modalities\":[\"smell\"]}}"};
  for (size_t i = 0; i < sizeof bad_requirements / sizeof bad_requirements[0]; i++) {
    /* Reset for each row, so a write by any one refused call shows up. */
    found = -1;
    CHECK_EQ(vyx_mesh_find_best_node(h, bad_requirements[i], &id, &found), VYX_ERR_INVALID);
    CHECK_EQ(found, -1);
  }
  CHECK_EQ(vyx_mesh_find_best_node(h, "{}", NULL, &found), VYX_ERR_NULL);

  /* Scopes: the node is tagged for tenant acme. */
  const struct {
    const char* scope;
    /* A scope of the wrong shape (no kind, a string for the tenants list, six array elements) is
       VYX_ERR_INVALID. One that parses but names nothing usable is VYX_ERR_BAD_SCOPE: an unknown
       kind, a missing or empty tenant, or a list with only empty names. With ["","acme"] the empty
       name is ignored and acme still matches. */
    int32_t code;
    /* NULL in the refused rows, where the loop expects the output to keep its marker. */
    const char* ids;
  } scopes[] = {
      {"{\"kind\":\"any\"}", 0, self},
      {"{\"kind\":\"tenant\",\"tenant\":\"acme\"}", 0, self},
      {"{\"kind\":\"tenants\",\"tenants\":[\"\",\"acme\"]}", 0, self},
      {"{\"kind\":\"tenant\",\"tenant\":\"other\"}", 0, "[]"},
      {"{\"kind\":\"global_only\"}", 0, "[]"},
      {"{\"kind\":\"globalOnly\"}", 0, "[]"},
      {"{\"kind\":\"region\",\"region\":\"eu\",\"tenant\":\"ignored\"}", 0, "[]"},
      {"{\"kind\":\"same_subnet\"}", 0, self},
      {"{\"kind\":\"sameSubnet\"}", 0, self},
      {"[\"regions\",null,null,null,[\"eu\"]]", 0, "[]"},
      {"{\"kind\":\"tenants\",\"tenants\":[\"\",\"\"]}", VYX_ERR_BAD_SCOPE, NULL},
      {"{\"kind\":\"tenant\"}", VYX_ERR_BAD_SCOPE, NULL},
      {"{\"kind\":\"tenant\",\"tenant\":\"\"}", VYX_ERR_BAD_SCOPE, NULL},
      {"{\"kind\":\"Any\"}", VYX_ERR_BAD_SCOPE, NULL},
      {"{\"tenant\":\"acme\"}", VYX_ERR_INVALID, NULL},
      {"{\"kind\":\"tenants\",\"tenants\":\"acme\"}", VYX_ERR_INVALID, NULL},
      {"[\"any\",null,null,null,null,null]", VYX_ERR_INVALID, NULL},
  };
  for (size_t i = 0; i < sizeof scopes / sizeof scopes[0]; i++) {
    char* out = (char*)"untouched";
    size_t len = 0;
    int32_t rc = vyx_mesh_find_nodes_scoped(h, "{}", scopes[i].scope, &out, &len);
    if (rc != scopes[i].code) fprintf(stderr, "scope %zu: %s\n", i, scopes[i].scope);
    CHECK_EQ(rc, scopes[i].code);
    CHECK_STR(out, scopes[i].ids ? scopes[i].ids : "untouched");
    if (rc == 0) vyx_free_string(out);
  }
  /* A bad filter is reported before a bad scope. */
  char* out = NULL;
  size_t len = 0;
  CHECK_EQ(vyx_mesh_find_nodes_scoped(h, "{\"min_memory_gb\":-1}", "{\"kind\":\"Any\"}", &out, &len), VYX_ERR_INVALID);
  CHECK_EQ(vyx_mesh_find_nodes_scoped(h, "{}", NULL, &out, &len), VYX_ERR_NULL);
  id = 7;
  CHECK_EQ(vyx_mesh_find_best_node_scoped(h, "{}", "{\"kind\":\"tenant\",\"tenant\":\"other\"}", &id, &found), 0);
  CHECK_EQ(found, 0);
  CHECK_EQ(vyx_mesh_find_best_node_scoped(h, "{}", "{\"kind\":\"tenant\",\"tenant\":\"acme\"}", &id, &found), 0);
  CHECK_EQ(found, 1);
  CHECK_EQ(vyx_mesh_find_best_node_scoped(h, "{}", "{\"kind\":\"nope\"}", &id, &found), VYX_ERR_BAD_SCOPE);
}

/* A peer's announcement reaches the other node's index; a subnet-local node is hidden from
 * every scope but the local subnet, where only the node itself counts without a policy. */
static void across_nodes(void) {
  int pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, NULL);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a && b && mesh_join(a, b, pb));
  CHECK_EQ(vyx_mesh_announce_capabilities(a, "{\"tags\":[\"role=worker\",\"scope:subnet-local\"]}"), 0);
  char want[32];
  snprintf(want, sizeof want, "[%llu]", (unsigned long long)vyx_mesh_node_id(a));
  char* ids = NULL;
  /* Up to 300 tries 10 ms apart, about 3 s, for the announcement to reach b. A match leaves the
     loop with ids still owned; a miss frees it and sets it to NULL, so after a time-out the check
     below fails and nothing is freed twice. */
  for (int i = 0; i < 300; i++) {
    ids = find(b, "{\"require_tags\":[\"role=worker\"]}");
    if (ids && strcmp(ids, want) == 0) break;
    vyx_free_string(ids);
    ids = NULL;
    sleep_ms(10);
  }
  CHECK_STR(ids, want);
  vyx_free_string(ids);
  size_t len = 0;
  /* Must come after the wait above: b is now known to have a in its index, so "[]" here means the
     scope hides it, not that the announcement is still on its way. */
  CHECK_EQ(vyx_mesh_find_nodes_scoped(b, "{\"require_tags\":[\"role=worker\"]}", "{\"kind\":\"any\"}", &ids, &len), 0);
  CHECK_STR(ids, "[]");
  vyx_free_string(ids);
  vyx_mesh_shutdown(a);
  vyx_mesh_shutdown(b);
  vyx_mesh_free(a);
  vyx_mesh_free(b);
}

int main(void) {
  vendors();
  VyxMeshHandle* h = mesh_node(NULL, NULL);
  CHECK(h != NULL);
  if (h) {
    /* Must run before filters: the accepted rows here also announce on this node, and would
       otherwise disturb the document that filters queries. */
    announcement_documents(h);
    filters(h);
  }
  vyx_mesh_free(h);
  across_nodes();
  return finish("mesh_discovery");
}
