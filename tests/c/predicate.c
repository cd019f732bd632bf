/* The stateless predicate functions: evaluation and traces, debug reports, redaction, the WHERE
 * header and capability validation, with their input rules, exact output texts and the bounds
 * that keep hostile nesting and shared sub-trees from exhausting the stack or memory. */
#include "c_support.h"

#include "vyx/vyx.h"

/* and(metadata_exists(region), exists(hardware.gpu)) */
#define AND_REGION_GPU                                                  \
  "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"region\"},"                 \
  "{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}},"    \
  "{\"kind\":\"and\",\"children\":[0,1]}],\"root_idx\":2}"
/* An and with no children is a legal predicate: evaluation() expects it to match with no tags and
   no metadata at all, and where_headers() expects it to come back unchanged. */
#define EMPTY_AND "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}"

/* Stored in an output pointer before a call, so that a failing call which writes the output anyway
   can be noticed. It is only ever compared, so it must never be dereferenced or freed. */
#define SENTINEL ((char*)0x1)

/* Checks a text result and frees it. */
static void check_text(int32_t rc, char* text, size_t len, const char* expected, int line) {
  /* On an error code the text is not touched, because the pointer may still hold SENTINEL or a
     string freed by an earlier check. */
  if (rc != 0) {
    fprintf(stderr, "predicate.c:%d: code %d, expected 0\n", line, (int)rc);
    g_failures++;
    return;
  }
  /* The NULL test must come first, as strcmp needs a string. Comparing len with strlen(expected)
     also fixes the rule that the reported length leaves out the terminator. */
  if (text == NULL || strcmp(text, expected) != 0 || len != strlen(expected)) {
    fprintf(stderr, "predicate.c:%d: got  %s\npredicate.c:%d: want %s\n", line, text ? text : "(null)", line,
            expected);
    g_failures++;
  }
  /* Reached after a mismatch as well, so ownership of the text ends here whenever the code was 0.
     Callers reuse the same pointer variable for the next call but must not read the old text. */
  vyx_free_string(text);
}

/* One int32_t carries both kinds of answer: 1 for a match, 0 for no match, and a VYX_ERR code when
   an input is refused. Each row feeds the three inputs straight to the evaluator, so a row can
   show which input is checked first. */
static void evaluation(void) {
  static const struct {
    const char* predicate;
    const char* tags;
    const char* metadata;
    int32_t expected;
  } cases[] = {
      {NULL, "[]", "{}", VYX_ERR_NULL},
      {"{", "[]", "{}", VYX_ERR_INVALID},
      {"{", "[\"\xff\"]", "{}", VYX_ERR_NOT_UTF8}, /* UTF-8 is checked before any JSON */
      {AND_REGION_GPU, "[]", "{}", 0},
      {EMPTY_AND, "[]", "{}", 1},
      {AND_REGION_GPU, " [\"hardware.gpu\", \"hardware.gpu\"] ", "{\"region\":\"eu\"}", 1},
      {AND_REGION_GPU, "[\"\"]", "{}", VYX_ERR_INVALID},
      {AND_REGION_GPU, "{}", "{}", VYX_ERR_INVALID},
      {AND_REGION_GPU, "[]", "{\"region\":3}", VYX_ERR_INVALID},
      {AND_REGION_GPU, "[] x", "{}", VYX_ERR_INVALID},
      {AND_REGION_GPU, "[]", "{} {}", VYX_ERR_INVALID},
      /* a repeated metadata key keeps its last value */
      {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"a\",\"value\":\"2\"}],\"root_idx\":0}", "[]",
       "{\"a\":\"1\",\"a\":\"2\"}", 1},
      /* a child after its parent is refused */
      {"{\"nodes\":[{\"kind\":\"and\",\"children\":[1]},{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}", "[]",
       "{}", VYX_ERR_INVALID},
  };
  /* The failure message names a row only by its zero-based index, so inserting a row shifts the
     numbers of those after it. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int32_t rc = vyx_predicate_evaluate(cases[i].predicate, cases[i].tags, cases[i].metadata);
    if (rc != cases[i].expected) {
      fprintf(stderr, "evaluation case %zu: %d, expected %d\n", i, (int)rc, (int)cases[i].expected);
      g_failures++;
    }
  }
}

static void traces(void) {
  /* Neither 0 nor 1, so a call that reports success without setting the match result fails the
     check further down. */
  int32_t matched = -7;
  char* json = SENTINEL;
  size_t len = 0;
  /* cheapest first: the metadata clause (cost 10) decides before the tag clause (20) */
  int32_t rc = vyx_predicate_evaluate_with_trace(AND_REGION_GPU, "[]", "{}", &matched, &json, &len);
  /* The label counts both clauses of the and, but children holds only the one that was evaluated:
     the missing region already makes the result false, so the gpu clause leaves no entry. */
  check_text(rc, json, len,
             "{\"children\":[{\"children\":[],\"label\":\"MetadataExists(region)\",\"result\":false}],"
             "\"label\":\"And(2 clauses)\",\"result\":false}",
             __LINE__);
  CHECK_EQ(matched, 0);

  /* labels: shortest numbers, quoted texts with their escapes, then the JSON escapes on top */
  const char* leaves =
      "{\"nodes\":[{\"kind\":\"numeric_at_least\",\"key\":{\"axis\":\"hardware\",\"key\":\"memory_gb\"},"
      "\"threshold\":16.0},"
      "{\"kind\":\"string_matches\",\"key\":{\"axis\":\"software\",\"key\":\"os\"},\"pattern\":\"a\\\"b\"},"
      "{\"kind\":\"string_prefix\",\"key\":{\"axis\":\"software\",\"key\":\"os\"},\"prefix\":\"\\t\\u0001\"},"
      "{\"kind\":\"numeric_in_range\",\"key\":{\"axis\":\"hardware\",\"key\":\"x\"},\"min\":0.001,\"max\":2.5},"
      "{\"kind\":\"or\",\"children\":[0,1,2,3]}],\"root_idx\":4}";
  json = SENTINEL;
  /* The tag gives memory_gb 8, below the threshold of 16, and the other keys have no tag, so every
     clause is false and the or has to visit all four. The expected children therefore show the
     complete evaluation order, nodes 0, 3, 2, 1, rather than the order in the children array. */
  rc = vyx_predicate_evaluate_with_trace(leaves, "[\"hardware.memory_gb=8\"]", "{}", &matched, &json, &len);
  check_text(rc, json, len,
             "{\"children\":[{\"children\":[],\"label\":\"NumericAtLeast(hardware.memory_gb >= 16)\",\"result\":false},"
             "{\"children\":[],\"label\":\"NumericInRange(hardware.x in [0.001, 2.5])\",\"result\":false},"
             "{\"children\":[],\"label\":\"StringPrefix(software.os starts with \\\"\\\\t\\\\u{1}\\\")\",\"result\":false},"
             "{\"children\":[],\"label\":\"StringMatches(software.os contains \\\"a\\\\\\\"b\\\")\",\"result\":false}],"
             "\"label\":\"Or(4 clauses)\",\"result\":false}",
             __LINE__);

  /* a failure writes none of the outputs; NULL out_len is refused before the JSON is read */
  matched = -7;
  /* The outputs are set once for the two failing calls below and not reset between them, so a
     single check at the end covers both. */
  json = SENTINEL;
  len = 99;
  CHECK_EQ(vyx_predicate_evaluate_with_trace("{", "[]", "{}", &matched, &json, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_predicate_evaluate_with_trace(AND_REGION_GPU, "[\"\"]", "{}", &matched, &json, &len),
           VYX_ERR_INVALID);
  CHECK(matched == -7 && json == SENTINEL && len == 99);
}

static void debug_reports(void) {
  char* json = NULL;
  size_t len = 0;
  /* The first candidate passes both clauses, the second has a region but no gpu, and the third,
     written as a [tags, metadata] pair, has neither. The metadata clause runs three times and
     matches twice; the gpu clause runs only for those two and matches once. Rows come out sorted
     by label, and the extra "note" member is ignored. */
  int32_t rc = vyx_predicate_aggregate_debug_report(
      AND_REGION_GPU,
      "[{\"tags\":[\"hardware.gpu\"],\"metadata\":{\"region\":\"eu\"}},"
      " {\"tags\":[],\"metadata\":{\"region\":\"us\"},\"note\":1},"
      " [[],{}]]",
      &json, &len);
  check_text(rc, json, len,
             "{\"clause_stats\":[{\"evaluated\":3,\"label\":\"And(2 clauses)\",\"matched\":1},"
             "{\"evaluated\":2,\"label\":\"Exists(hardware.gpu)\",\"matched\":1},"
             "{\"evaluated\":3,\"label\":\"MetadataExists(region)\",\"matched\":2}],\"matched\":1,\"total_candidates\":3}",
             __LINE__);

  rc = vyx_predicate_aggregate_debug_report(AND_REGION_GPU, "[]", &json, &len);
  /* Without candidates no clause is ever evaluated, and clause_stats stays empty instead of
     listing the clauses with zero counts. */
  check_text(rc, json, len, "{\"clause_stats\":[],\"matched\":0,\"total_candidates\":0}", __LINE__);

  /* or(exists(hardware.gpu), metadata_exists(zone)): the cheaper metadata clause decides */
  rc = vyx_predicate_aggregate_debug_report(
      "{\"nodes\":[{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}},"
      "{\"kind\":\"metadata_exists\",\"key\":\"zone\"},{\"kind\":\"or\",\"children\":[0,1]}],\"root_idx\":2}",
      "[{\"tags\":[\"hardware.gpu\"],\"metadata\":{\"zone\":\"a\"}}]", &json, &len);
  /* The candidate does carry hardware.gpu, yet Exists(hardware.gpu) has no row: the or was settled
     by the zone clause, and a clause that was never evaluated is left out of the statistics. */
  check_text(rc, json, len,
             "{\"clause_stats\":[{\"evaluated\":1,\"label\":\"MetadataExists(zone)\",\"matched\":1},"
             "{\"evaluated\":1,\"label\":\"Or(2 clauses)\",\"matched\":1}],\"matched\":1,\"total_candidates\":1}",
             __LINE__);

  static const char* refused[] = {
      "[{\"tags\":[]}]",                                       /* no metadata */
      "[{\"tags\":[],\"metadata\":{},\"tags\":[]}]",           /* a member twice */
      "[[[],{}],[[\"\"],{}]]",                                  /* one bad tag anywhere: no report */
      "[[[]]]",                                                 /* a short array */
      "{\"tags\":[],\"metadata\":{}}",                          /* not an array of candidates */
      "[{\"tags\":[],\"metadata\":{\"a\":null}}]",
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    /* Set again for each row so that the check after the call speaks for that row alone. */
    json = SENTINEL;
    CHECK_EQ(vyx_predicate_aggregate_debug_report(AND_REGION_GPU, refused[i], &json, &len), VYX_ERR_INVALID);
    CHECK(json == SENTINEL);
  }
  CHECK_EQ(vyx_predicate_aggregate_debug_report(AND_REGION_GPU, NULL, &json, &len), VYX_ERR_NULL);
  /* Both arguments are bad here: a lone lead byte in the predicate and unfinished JSON in the
     candidates. The expected code shows that the encoding error is the one reported. */
  CHECK_EQ(vyx_predicate_aggregate_debug_report("\xc3", "[", &json, &len), VYX_ERR_NOT_UTF8);
}

/* Covers the two redaction calls, one for traces and one for aggregate reports. The label rows
   show the rule: only the value part of a metadata label is replaced, and only when its key is
   listed. MetadataExists has no value to hide, an Equals label on a tag is left alone, and a
   MetadataMatches label without its quotes is not rewritten. When both "a" and "a=b" are listed,
   the cut follows the shorter key, which hides more. */
static void redaction(void) {
  static const struct {
    const char* label;
    const char* keys;
    const char* expected;
  } labels[] = {
      {"MetadataEquals(a=b=c)", "[\"a=b\"]", "MetadataEquals(a=b=<redacted>)"},
      {"MetadataEquals(a=b=c)", "[\"a\"]", "MetadataEquals(a=<redacted>)"},
      {"MetadataEquals(a=b=c)", "[\"a\",\"a=b\"]", "MetadataEquals(a=<redacted>)"},
      {"MetadataEquals(tenant=acme)", "[]", "MetadataEquals(tenant=acme)"},
      {"MetadataExists(tenant)", "[\"tenant\"]", "MetadataExists(tenant)"},
      {"MetadataMatches(tenant contains \\\"x\\\")", "[\"tenant\"]", "MetadataMatches(tenant contains \\\"<redacted>\\\")"},
      {"MetadataMatches(tenant contains x)", "[\"tenant\"]", "MetadataMatches(tenant contains x)"},
      {"MetadataNumericAtLeast(load >= 0.5)", "[\"load\"]", "MetadataNumericAtLeast(load >= <redacted>)"},
      {"Equals(software.tenant=acme)", "[\"software.tenant\"]", "Equals(software.tenant=acme)"},
  };
  for (size_t i = 0; i < sizeof labels / sizeof labels[0]; i++) {
    /* The JSON around a label takes 40 characters, which leaves room for 215 more before snprintf
       would cut the text short and spoil the JSON. */
    char input[256], expected[256];
    /* The label is pasted into a JSON string as it stands, so quotes inside a table label have to
       be written there already escaped. */
    snprintf(input, sizeof input, "{\"children\":[],\"label\":\"%s\",\"result\":true}", labels[i].label);
    snprintf(expected, sizeof expected, "{\"children\":[],\"label\":\"%s\",\"result\":true}", labels[i].expected);
    char* json = NULL;
    size_t len = 0;
    int32_t rc = vyx_predicate_redact_trace_metadata_keys(input, labels[i].keys, &json, &len);
    check_text(rc, json, len, expected,
               __LINE__);
  }

  char* json = NULL;
  size_t len = 0;
  /* reports are rebuilt: labels merged after rewriting and re-sorted, bad counts as 0, extra members dropped */
  int32_t rc = vyx_predicate_redact_metadata_keys(
      "{\"extra\":true,\"clause_stats\":["
      "{\"evaluated\":3,\"label\":\"MetadataEquals(tenant=acme)\",\"matched\":1},"
      "{\"evaluated\":-2,\"label\":\"And(2 clauses)\",\"matched\":\"x\"},"
      "{\"evaluated\":4,\"label\":\"MetadataEquals(tenant=globex)\",\"matched\":2}],"
      "\"matched\":-1,\"total_candidates\":7}",
      "[\"tenant\"]", &json, &len);
  /* Once their values are hidden the two tenant labels are equal, so their rows merge by adding:
     evaluated 3 + 4 = 7 and matched 1 + 2 = 3. The counts -2, "x" and -1 all turn into 0, and the
     And row moves to the front by label order. */
  check_text(rc, json, len,
             "{\"clause_stats\":[{\"evaluated\":0,\"label\":\"And(2 clauses)\",\"matched\":0},"
             "{\"evaluated\":7,\"label\":\"MetadataEquals(tenant=<redacted>)\",\"matched\":3}],"
             "\"matched\":0,\"total_candidates\":7}",
             __LINE__);
  rc = vyx_predicate_redact_metadata_keys("{\"clause_stats\":[]}", "[]", &json, &len);
  /* Missing totals are filled in as 0, in the same way as bad ones. */
  check_text(rc, json, len, "{\"clause_stats\":[],\"matched\":0,\"total_candidates\":0}", __LINE__);
  /* A wrong count is tolerated, but a wrong shape is not: the report must be an object,
     clause_stats an array, each row an object and each label a string. */
  static const char* bad_reports[] = {"{\"clause_stats\":{}}", "[]", "{\"clause_stats\":[{\"label\":1}]}",
                                      "{\"clause_stats\":[3]}", "{"};
  for (size_t i = 0; i < sizeof bad_reports / sizeof bad_reports[0]; i++) {
    CHECK_EQ(vyx_predicate_redact_metadata_keys(bad_reports[i], "[]", &json, &len), VYX_ERR_INVALID);
  }
  /* The report is acceptable here, so the refusal comes from the key list, whose entries must be
     strings. */
  CHECK_EQ(vyx_predicate_redact_metadata_keys("{\"clause_stats\":[]}", "[1]", &json, &len), VYX_ERR_INVALID);

  /* traces: any JSON is rebuilt into the three members; "result" is copied whatever it is */
  static const struct {
    const char* trace;
    const char* expected;
  } traces[] = {
      {"{\"label\":7,\"result\":\"yes\"}", "{\"children\":[],\"label\":\"\",\"result\":\"yes\"}"},
      {"5", "{\"children\":[],\"label\":\"\",\"result\":null}"},
      {"{\"result\":{\"b\":1,\"a\":[2,{\"d\":-0.5e1,\"c\":\"\\u00e9\"}]},\"children\":[{},{\"label\":"
       "\"MetadataEquals(t=x)\"}],\"label\":\"Not\"}",
       "{\"children\":[{\"children\":[],\"label\":\"\",\"result\":null},"
       "{\"children\":[],\"label\":\"MetadataEquals(t=<redacted>)\",\"result\":null}],"
       "\"label\":\"Not\",\"result\":{\"a\":[2,{\"c\":\"\xc3\xa9\",\"d\":-0.5e1}],\"b\":1}}"},
  };
  for (size_t i = 0; i < sizeof traces / sizeof traces[0]; i++) {
    int32_t rc = vyx_predicate_redact_trace_metadata_keys(traces[i].trace, "[\"t\"]", &json, &len);
    check_text(rc, json, len,
               traces[i].expected, __LINE__);
  }

  /* nesting: a trace two hundred clauses deep is rebuilt; a hundred thousand brackets are refused */
  enum { DEEP = 200, HOSTILE = 100000 };
  /* Each level adds 27 characters to open and 2 to close, 29 in all, so 32 per level is enough;
     the 64 spare bytes cover the innermost "{}" and the terminator. */
  char* deep = malloc(DEEP * 32 + 64);
  char* p = deep;
  for (int i = 0; i < DEEP; i++) p += sprintf(p, "{\"label\":\"Not\",\"children\":[");
  p += sprintf(p, "{}");
  for (int i = 0; i < DEEP; i++) p += sprintf(p, "]}");
  rc = vyx_predicate_redact_trace_metadata_keys(deep, "[]", &json, &len);
  CHECK_EQ(rc, 0);
  if (rc == 0) {
    /* Only the first 26 characters are compared, which is two levels of the opening text. They
       show that children now comes before label, although the input had them the other way round. */
    CHECK(strncmp(json, "{\"children\":[{\"children\":[", 26) == 0);
    /* check_text is not used for this result, so the string has to be freed here, and only on
       success, because otherwise json still holds an older pointer. */
    vyx_free_string(json);
  }
  free(deep);
  /* The brackets balance, so this is well-formed JSON. The trace call accepts any JSON value, so
     there the refusal can only come from the depth. */
  char* hostile = malloc(2 * HOSTILE + 1);
  memset(hostile, '[', HOSTILE);
  memset(hostile + HOSTILE, ']', HOSTILE);
  hostile[2 * HOSTILE] = '\0';
  CHECK_EQ(vyx_predicate_redact_trace_metadata_keys(hostile, "[]", &json, &len), VYX_ERR_INVALID);
  CHECK_EQ(vyx_predicate_redact_metadata_keys(hostile, "[]", &json, &len), VYX_ERR_INVALID);
  free(hostile);
}

/* The header value is the predicate rebuilt in one fixed form: members in a set order, children
   numbered before their parent, and root_idx pointing at the last node. In the shared-node row,
   and(not(0), 0) is walked as exists 0, not 1, a second exists 2, then the and as node 3 with
   children [1,2]. */
static void where_headers(void) {
  static const struct {
    const char* predicate;
    const char* expected;
  } cases[] = {
      {"{\"root_idx\":2,\"nodes\":[{\"key\":{\"key\":\"gpu\",\"axis\":\"hardware\"},\"kind\":\"exists\"},"
       "{\"kind\":\"metadata_equals\",\"value\":\"acme\",\"key\":\"tenant\"},{\"kind\":\"and\",\"children\":[0,1]}]}",
       "{\"nodes\":[{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}},"
       "{\"kind\":\"metadata_equals\",\"key\":\"tenant\",\"value\":\"acme\"},{\"kind\":\"and\",\"children\":[0,1]}],"
       "\"root_idx\":2}"},
      /* a shared node comes out once per parent */
      {"{\"nodes\":[{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}},{\"kind\":\"not\",\"child\":0},"
       "{\"kind\":\"and\",\"children\":[1,0]}],\"root_idx\":2}",
       "{\"nodes\":[{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}},{\"kind\":\"not\",\"child\":0},"
       "{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}},{\"kind\":\"and\",\"children\":[1,2]}],"
       "\"root_idx\":3}"},
      /* unreached nodes are dropped; integral numbers keep a fraction */
      {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"x\"},"
       "{\"kind\":\"numeric_at_most\",\"key\":{\"axis\":\"hardware\",\"key\":\"memory_gb\"},\"threshold\":16}],"
       "\"root_idx\":1}",
       "{\"nodes\":[{\"kind\":\"numeric_at_most\",\"key\":{\"axis\":\"hardware\",\"key\":\"memory_gb\"},"
       "\"threshold\":16.0}],\"root_idx\":0}"},
      {EMPTY_AND, "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    char *name = NULL, *value = NULL;
    size_t name_len = 0, value_len = 0;
    int32_t rc = vyx_predicate_to_where_header(cases[i].predicate, &name, &name_len, &value, &value_len);
    CHECK_EQ(rc, 0);
    /* A failed call hands over no strings, so there is nothing to compare or free for this row. */
    if (rc != 0) continue;
    CHECK_STR(name, "vyx-where");
    CHECK_EQ(name_len, 9);
    /* A successful call yields two separately owned strings. The name is freed here and the value
       by check_text. */
    vyx_free_string(name);
    check_text(rc, value, value_len, cases[i].expected, __LINE__);
  }

  /* the size limit: 4096 bytes pass, 4097 do not */
  const char* head = "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"";
  const char* tail = "\"}],\"root_idx\":0}";
  for (size_t total = 4096; total <= 4097; total++) {
    /* The fixed text takes 43 + 17 = 60 bytes, so the key is 4036 bytes long in the first round
       and 4037 in the second. The input is already in the header's own form, so the header value
       has exactly the input's length. */
    size_t key_len = total - strlen(head) - strlen(tail);
    char* predicate = malloc(total + 1);
    strcpy(predicate, head);
    memset(predicate + strlen(head), 'k', key_len);
    /* memset leaves no terminator, so copying the tail also ends the string. */
    strcpy(predicate + strlen(head) + key_len, tail);
    char *name = SENTINEL, *value = SENTINEL;
    size_t name_len = 0, value_len = 0;
    int32_t rc = vyx_predicate_to_where_header(predicate, &name, &name_len, &value, &value_len);
    if (total == 4096) {
      CHECK_EQ(rc, 0);
      CHECK_EQ(value_len, 4096);
      if (rc == 0) {
        /* The input doubles as the expected text, since rebuilding it changes nothing. */
        CHECK_STR(value, predicate);
        vyx_free_string(name);
        vyx_free_string(value);
      }
    } else {
      CHECK_EQ(rc, VYX_ERR_INVALID);
      /* Even the short constant name must stay unwritten when only the value is too long. */
      CHECK(name == SENTINEL && value == SENTINEL);
    }
    free(predicate);
  }

  /* shared sub-trees: each node names the one before it twice, so the tree doubles per level;
   * twelve levels pass the header's budget and forty pass the reader's, and both are refused
   * without building the whole expansion */
  for (int levels = 12; levels <= 40; levels += 28) {
    /* With two-digit indices a level takes at most 34 characters, within the 48 reserved, and the
       128 spare bytes hold the first node, the closing text and the terminator. */
    char* predicate = malloc((size_t)levels * 48 + 128);
    char* p = predicate + sprintf(predicate, "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"k\"}");
    /* Every node refers only to the index just before its own, which keeps to the rule that a
       child must come before its parent. */
    for (int i = 1; i <= levels; i++) p += sprintf(p, ",{\"kind\":\"and\",\"children\":[%d,%d]}", i - 1, i - 1);
    sprintf(p, "],\"root_idx\":%d}", levels);
    char *name = NULL, *value = NULL;
    size_t name_len = 0, value_len = 0;
    CHECK_EQ(vyx_predicate_to_where_header(predicate, &name, &name_len, &value, &value_len), VYX_ERR_INVALID);
    /* The smaller tree is a valid predicate that is merely too large as a header: it evaluates to
       0 because the metadata has no key "k". The larger one is already refused on reading. */
    CHECK_EQ(vyx_predicate_evaluate(predicate, "[]", "{}"), levels == 12 ? 0 : VYX_ERR_INVALID);
    free(predicate);
  }
  char *name = NULL, *value = NULL;
  size_t n = 0;
  CHECK_EQ(vyx_predicate_to_where_header(EMPTY_AND, &name, &n, &value, NULL), VYX_ERR_NULL);
  /* The text breaks off inside a three-byte character. One variable serves for both lengths
     because neither is looked at afterwards. */
  CHECK_EQ(vyx_predicate_to_where_header("\"\xe2\x82\"", &name, &n, &value, &n), VYX_ERR_NOT_UTF8);
}

/* Problems with the capabilities themselves do not fail the call: it returns 0 and lists them as
   errors or warnings. The rows fix the limits. "+16" counts as a number, but "-4" and "16.5" do
   not; a model index may go up to 4294967295, and 4294967296, "+", "x" and an empty index are
   malformed. Findings come out sorted, not in the order of the tags, and a set may also be written
   as an array with the tags first. */
static void capability_validation(void) {
  static const struct {
    const char* set;
    const char* expected;
  } cases[] = {
      {"{}", "{\"errors\":[],\"warnings\":[]}"},
      {"[]", "{\"errors\":[],\"warnings\":[]}"},
      {"{\"tags\":[\"hardware.gpu\",\"software.model.0.loaded=true\",\"hardware.memory_gb=+16\","
       "\"software.model.4294967295.id=a\",\"scope:region:eu\"]}",
       "{\"errors\":[],\"warnings\":[]}"},
      {"{\"tags\":[\"hardware.gpu=yes\"]}",
       "{\"errors\":[{\"actual\":\"yes\",\"axis\":\"hardware\",\"expected\":\"presence\",\"key\":\"gpu\","
       "\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
      {"[[\"hardware.memory_gb\",\"hardware.memory_gb=-4\",\"hardware.memory_gb=16.5\"]]",
       "{\"errors\":[{\"actual\":\"-4\",\"axis\":\"hardware\",\"expected\":\"number\",\"key\":\"memory_gb\","
       "\"kind\":\"type_mismatch\"},{\"actual\":\"16.5\",\"axis\":\"hardware\",\"expected\":\"number\","
       "\"key\":\"memory_gb\",\"kind\":\"type_mismatch\"},{\"actual\":\"<no value>\",\"axis\":\"hardware\","
       "\"expected\":\"number\",\"key\":\"memory_gb\",\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
      {"{\"tags\":[\"software.model.x.id=a\",\"software.model.+.id=a\",\"software.model..id=a\","
       "\"software.model.4294967296.id=a\"]}",
       "{\"errors\":[{\"axis\":\"software\",\"index\":\"\",\"kind\":\"index_malformed\",\"prefix\":\"model.\","
       "\"tag\":\"software.model..id=a\"},{\"axis\":\"software\",\"index\":\"+\",\"kind\":\"index_malformed\","
       "\"prefix\":\"model.\",\"tag\":\"software.model.+.id=a\"},{\"axis\":\"software\",\"index\":\"4294967296\","
       "\"kind\":\"index_malformed\",\"prefix\":\"model.\",\"tag\":\"software.model.4294967296.id=a\"},"
       "{\"axis\":\"software\",\"index\":\"x\",\"kind\":\"index_malformed\",\"prefix\":\"model.\","
       "\"tag\":\"software.model.x.id=a\"}],\"warnings\":[]}"},
      {"{\"tags\":[\"software.model.0.colour=red\",\"software.model\",\"software.runtime.\",\"devices.anything=1\","
       "\"gpu-fast\"]}",
       "{\"errors\":[],\"warnings\":[{\"axis\":\"devices\",\"key\":\"anything\",\"kind\":\"unknown_key\"},"
       "{\"axis\":\"software\",\"key\":\"model\",\"kind\":\"unknown_key\"},"
       "{\"axis\":\"software\",\"key\":\"model.0.colour\",\"kind\":\"unknown_key\"},"
       "{\"axis\":\"software\",\"key\":\"runtime.\",\"kind\":\"unknown_key\"},"
       "{\"kind\":\"legacy_tag\",\"tag\":\"gpu-fast\"}]}"},
      {"{\"tags\":[\"software.runtime.engine=\"],\"metadata\":{\"owner\":\"me\"}}",
       "{\"errors\":[{\"actual\":\"\",\"axis\":\"software\",\"expected\":\"string\",\"key\":\"runtime.\","
       "\"kind\":\"type_mismatch\"}],\"warnings\":[{\"key\":\"owner\",\"kind\":\"metadata_reserved_key\"}]}"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    char* json = NULL;
    size_t len = 0;
    int32_t rc = vyx_validate_capabilities(cases[i].set, &json, &len);
    check_text(rc, json, len, cases[i].expected, __LINE__);
  }

  /* the metadata soft cap: 4096 bytes of keys and values pass, 4097 warn once */
  for (size_t total = 4096; total <= 4097; total++) {
    /* The text around the value takes 18 characters before it and 3 after, so 64 extra bytes leave
       room for the terminator too. */
    char* set = malloc(total + 64);
    char* p = set + sprintf(set, "{\"metadata\":{\"k\":\"");
    /* The key "k" counts as one byte towards the cap, so the value gets total - 1 bytes. */
    memset(p, 'v', total - 1);
    strcpy(p + total - 1, "\"}}");
    char* json = NULL;
    size_t len = 0;
    int32_t rc = vyx_validate_capabilities(set, &json, &len);
    /* Going over the cap is only a warning, so both rounds expect code 0 and differ just in the
       report. */
    check_text(rc, json, len,
               total == 4096 ? "{\"errors\":[],\"warnings\":[]}"
                             : "{\"errors\":[],\"warnings\":[{\"actual_bytes\":4097,\"kind\":\"metadata_oversize\","
                               "\"soft_cap_bytes\":4096}]}",
               __LINE__);
    free(set);
  }

  char* json = SENTINEL;
  size_t len = 0;
  /* Unlike the table above, these sets cannot be read at all: an empty tag, a repeated member,
     text after the end, tags that are not an array, and a metadata value that is not a string. */
  static const char* refused[] = {"{\"tags\":[\"\"]}", "{\"tags\":[],\"tags\":[]}", "{} x", "{\"tags\":{}}",
                                  "{\"metadata\":{\"a\":1}}"};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    CHECK_EQ(vyx_validate_capabilities(refused[i], &json, &len), VYX_ERR_INVALID);
  }
  /* json was set to SENTINEL once before the loop, so one comparison covers every refused row. */
  CHECK(json == SENTINEL);
  CHECK_EQ(vyx_validate_capabilities(NULL, &json, &len), VYX_ERR_NULL);
  /* The byte 0xC0 can never occur in valid UTF-8, wherever it stands. */
  CHECK_EQ(vyx_validate_capabilities("{\"tags\":[\"\xc0\"]}", &json, &len), VYX_ERR_NOT_UTF8);
}

/* The groups share no data apart from the failure count, so their order does not matter, and a
   mismatch in one does not keep the next from running. The exit status is whatever finish()
   returns. */
int main(void) {
  evaluation();
  traces();
  debug_reports();
  redaction();
  where_headers();
  capability_validation();
  return finish("predicate");
}
