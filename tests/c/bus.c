/* The bus handle on its default back end: configuration documents, every function's checks
 * and codes, buffers too small, and a handle after shutdown. */
#include "c_support.h"

#include <stdint.h>

#include "vyx/vyx.h"

/* Drives the bus functions of the C API with good and bad arguments and compares the return codes,
   result structs and error texts with fixed expectations. main first runs the configuration and
   full-ring checks, which open and shut down buses of their own, then passes one two-shard handle
   through the remaining helpers. Their order matters: the statistics check counts on events
   ingested earlier, and the closed-handle check needs a handle that has been shut down. The table
   loops print the offending document and raise g_failures themselves, so one bad entry does not
   hide the next. */
static const uint8_t kEvent[] = "{\"kind\":\"a\"}";
/* The array also holds the terminating NUL, so its 13 bytes give an event of 12. */
#define EVENT_LEN (sizeof kEvent - 1)

/* vyx_init with `json`: whether it built a bus, and its shard count. */
static int init_shards(const char* json) {
  VyxBusHandle* h = vyx_init(json);
  /* -1 can never equal a real shard count, so callers can tell a refusal from any bus. */
  if (h == NULL) return -1;
  /* Read before the shutdown, because a closed handle answers 0 here. */
  int n = vyx_num_shards(h);
  CHECK_EQ(vyx_shutdown(h), 0);
  return n;
}

static void configuration_documents(void) {
  const int defaults = init_shards(NULL);
  /* Had the NULL document been refused, defaults would be -1 and every refused document in the
     loop below would compare equal to it. */
  CHECK(defaults > 0);
  /* Empty, empty object and JSON that is not an object all mean the defaults. */
  const char* as_default[] = {"", "{}", "[1,2]", "5", "{\"num_shards\": -1}", "{\"num_shards\": 2.5}",
                              "{\"redis\": null}", "{\"unknown\": true}"};
  for (size_t i = 0; i < sizeof as_default / sizeof *as_default; i++) {
    if (init_shards(as_default[i]) != defaults) {
      fprintf(stderr, "document %s did not give the defaults\n", as_default[i]);
      g_failures++;
    }
  }
  CHECK_EQ(init_shards("{\"num_shards\": 3, \"ring_buffer_capacity\": 1024}"), 3);
  CHECK_EQ(init_shards("{\"num_shards\": 1, \"num_shards\": 2}"), 2); /* the last one wins */

  /* Mode names are taken in both snake_case and CamelCase spelling. The sample rate goes up to
     4294967295, the largest 32-bit unsigned value; the refused list holds the next number. */
  const char* accepted[] = {
      "{\"backpressure_mode\": \"DropNewest\"}",     "{\"backpressure_mode\": \"drop_oldest\"}",
      "{\"backpressure_mode\": \"FailProducer\"}",   "{\"backpressure_mode\": {\"sample\": {\"rate\": 10}}}",
      "{\"backpressure_mode\": {\"Sample\": {\"rate\": 4294967295}}}",
  };
  for (size_t i = 0; i < sizeof accepted / sizeof *accepted; i++) {
    /* Catches a refusal (-1) as well as a bus that reports no shards. */
    if (init_shards(accepted[i]) <= 0) {
      fprintf(stderr, "document %s was refused\n", accepted[i]);
      g_failures++;
    }
  }

  /* A number of the right kind but out of range is refused, while a wrong kind falls back to the
     defaults: num_shards 0 and 65536 fail here, yet -1 and 2.5 passed above. Mode names match
     exactly, so "dropnewest" fails where "DropNewest" is accepted. */
  const char* refused[] = {
      "{\"num_shards\": 65536}",
      "{\"num_shards\": 0}", /* reaches validation */
      "{\"ring_buffer_capacity\": 1000}",
      "{\"backpressure_mode\": null}",
      "{\"backpressure_mode\": {}}",
      "{\"backpressure_mode\": \"drop-newest\"}",
      "{\"backpressure_mode\": \"dropnewest\"}",
      "{\"backpressure_mode\": {\"Sample\": {}, \"sample\": {\"rate\": 10}}}",
      "{\"backpressure_mode\": {\"sample\": {\"rate\": 0}}}",
      "{\"backpressure_mode\": {\"sample\": {\"rate\": 4294967296}}}",
      "{\"redis\": {\"url\": \"redis://127.0.0.1:1\", \"pipeline_size\": 0}}",
      "{\"redis\": {\"url\": \"redis://127.0.0.1:1\", \"max_page_bytes\": 0}}",
      "{\"vyx\": {}}",
      "{\"vyx\": 1}",
      "{\"vyx\": null}",
      "{\"vyx\": {\"bind_addr\": \"127.0.0.1:1\", \"peer_addr\": \"127.0.0.1:2\", \"psk\": "
      "\"0000000000000000000000000000000000000000000000000000000000000000\", \"role\": \"responder\", "
      "\"public_key\": \"0000000000000000000000000000000000000000000000000000000000000000\"}}",
      "{\"vyx\": {\"bind_addr\": \"127.0.0.1:1\", \"peer_addr\": \"127.0.0.1:2\", \"psk\": "
      "\"00000000000000000000000000000000000000000000000000000000000000\"}}", /* 62 digits */
      "{\"vyx\": {\"bind_addr\": \"localhost:1\", \"peer_addr\": \"127.0.0.1:2\", \"psk\": "
      "\"0000000000000000000000000000000000000000000000000000000000000000\", \"peer_public_key\": "
      "\"0000000000000000000000000000000000000000000000000000000000000000\"}}",
      "{\"vyx\": {\"bind_addr\": \"127.0.0.1:1\", \"peer_addr\": \"127.0.0.1:2\", \"psk\": "
      "\"0000000000000000000000000000000000000000000000000000000000000000\", \"peer_public_key\": "
      "\"0000000000000000000000000000000000000000000000000000000000000000\", \"session_timeout_ms\": 0}}",
      "{\"vyx\": {\"bind_addr\": \"127.0.0.1:1\", \"peer_addr\": \"127.0.0.1:2\", \"psk\": "
      "\"0000000000000000000000000000000000000000000000000000000000000000\", \"role\": \"Initiator\", "
      "\"peer_public_key\": \"0000000000000000000000000000000000000000000000000000000000000000\"}}",
"{\"num_shards\": 2",        /* syntax error */
      "{\"num_shards\": 2} x",     /* trailing text */
      "{\"a\": \"\xff\"}",         /* not UTF-8 */
  };
  for (size_t i = 0; i < sizeof refused / sizeof *refused; i++) {
    VyxBusHandle* h = vyx_init(refused[i]);
    if (h != NULL) {
      fprintf(stderr, "document %s was accepted\n", refused[i]);
      g_failures++;
      /* A bus built against expectation is still shut down, so it does not keep running beside the
         later ones. */
      vyx_shutdown(h);
    }
    /* Only the presence of a reason is checked here; exact wording is compared in the next table. */
    CHECK(strlen(vyx_last_error()) > 0);
  }

  /* A "redis" member that names no server is refused, never a bus that drops every event;
   * the last error says what was wrong. */
  const struct {
    const char* doc;
    /* The whole text, compared byte for byte. Its start tells the stage that refused: "invalid
       configuration" for the document's own checks, "fatal error: invalid config" for limits that
       the adapter checks. */
    const char* error;
  } named_backends[] = {
      {"{\"redis\": {}}", "invalid configuration: \"redis\" has no \"url\" (member names are case-sensitive)"},
      {"{\"redis\": {\"URL\": \"redis://127.0.0.1:1\"}}",
       "invalid configuration: \"redis\" has no \"url\" (member names are case-sensitive)"},
      {"{\"redis\": {\"url\": 5}}", "invalid configuration: \"redis\".\"url\" must be a text"},
      {"{\"redis\": \"redis://127.0.0.1:1\"}", "invalid configuration: \"redis\" must be an object with a text \"url\""},
      {"{\"ring_buffer_capacity\": 1099511627776}",
       "invalid configuration: ring_buffer_capacity must be <= 67108864 (2^26 slots per shard)"},
      {"{\"flush_timeout_ms\": 0}", "invalid configuration: flush_timeout must be > 0"},
      {"{\"max_dispatch_retries\": 4294967296}", "invalid configuration: \"max_dispatch_retries\" must be at most 4294967295"},
      /* The point-to-point hold limit reaches the adapter, which checks it before any handshake. */
      {"{\"vyx\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:2\", \"psk\": "
       "\"0000000000000000000000000000000000000000000000000000000000000000\", \"peer_public_key\": "
       "\"0000000000000000000000000000000000000000000000000000000000000000\", \"max_inbound_bytes\": 8191}}",
       "fatal error: invalid config: max_inbound_bytes 8191 is below the 8192 bytes of one packet"},
      {"{\"vyx\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:2\", \"psk\": "
       "\"0000000000000000000000000000000000000000000000000000000000000000\", \"peer_public_key\": "
       "\"0000000000000000000000000000000000000000000000000000000000000000\", \"path_mtu\": 1279}}",
       "fatal error: invalid config: path_mtu must be 0 or 1280 to 65535"},
  };
  for (size_t i = 0; i < sizeof named_backends / sizeof *named_backends; i++) {
    VyxBusHandle* h = vyx_init(named_backends[i].doc);
    if (h != NULL) {
      fprintf(stderr, "document %s was accepted\n", named_backends[i].doc);
      g_failures++;
      vyx_shutdown(h);
      /* A successful vyx_init leaves no reason to compare, so the text check is skipped. */
      continue;
    }
    if (strcmp(vyx_last_error(), named_backends[i].error) != 0) {
      fprintf(stderr, "document %s: last error \"%s\", expected \"%s\"\n", named_backends[i].doc, vyx_last_error(),
              named_backends[i].error);
      g_failures++;
    }
  }
  CHECK(init_shards("{\"num_shards\": 1, \"flush_timeout_ms\": 5000}") == 1);
  /* The largest accepted value; the table above refuses 4294967296, one more. */
  CHECK(init_shards("{\"num_shards\": 1, \"max_dispatch_retries\": 4294967295}") == 1);
}

/* Expects a handle that vyx_shutdown has already closed. The other arguments are valid in the -8
   calls, so the closed state alone explains that code. */
static void closed_handle_answers(VyxBusHandle* h) {
  char buf[512];
  VyxPollResult pr = {0};
  VyxStats st;
  VyxIngestResult ir;
  const uint8_t* datas[1] = {kEvent};
  size_t lens[1] = {EVENT_LEN};
  CHECK_EQ(vyx_ingest(h, kEvent, EVENT_LEN), -8);
  CHECK_EQ(vyx_ingest_raw(h, kEvent, EVENT_LEN), -8);
  CHECK_EQ(vyx_ingest_raw_ex(h, kEvent, EVENT_LEN, &ir), -8);
  CHECK_EQ(vyx_ingest_batch(h, "[1]"), -8);
  CHECK_EQ(vyx_ingest_raw_batch(h, datas, lens, 1), -8);
  CHECK_EQ(vyx_ingest_raw_batch(h, datas, lens, 0), 0); /* before the handle rule */
  CHECK_EQ(vyx_poll(h, NULL, buf, sizeof buf), -8);
  CHECK_EQ(vyx_poll_ex(h, 10, NULL, &pr), -8);
  CHECK_EQ(vyx_flush(h), -8);
  CHECK_EQ(vyx_stats(h, buf, sizeof buf), -8);
  CHECK_EQ(vyx_stats_ex(h, &st), -8);
  /* This function returns a count and not a code, so a closed bus shows as 0 instead of -8. */
  CHECK_EQ(vyx_num_shards(h), 0);
  /* The plain argument checks still come first. */
  CHECK_EQ(vyx_ingest(h, NULL, 0), -1);
  CHECK_EQ(vyx_poll(h, NULL, NULL, 0), -1);
}

/* A pointer into the middle of a handle must be turned away with -1. main calls this both while
   the bus runs and after its shutdown, which shows that the pointer check comes before the closed
   check and its -8. */
static void misaligned_handle(VyxBusHandle* h) {
  /* The cast to char* makes the offset 8 bytes rather than 8 handles. */
  VyxBusHandle* bad = (VyxBusHandle*)((char*)h + 8);
  char buf[512];
  VyxPollResult pr = {0};
  VyxStats st;
  const uint8_t* datas[1] = {kEvent};
  size_t lens[1] = {EVENT_LEN};
  CHECK_EQ(vyx_ingest(bad, kEvent, EVENT_LEN), -1);
  CHECK_EQ(vyx_ingest_raw(bad, kEvent, EVENT_LEN), -1);
  /* A NULL result is allowed on a good handle, so this -1 comes from the handle. The "[]" batch
     below works the same way: it would otherwise give 0. */
  CHECK_EQ(vyx_ingest_raw_ex(bad, kEvent, EVENT_LEN, NULL), -1);
  CHECK_EQ(vyx_ingest_batch(bad, "[]"), -1);
  CHECK_EQ(vyx_ingest_raw_batch(bad, datas, lens, 1), -1);
  CHECK_EQ(vyx_poll(bad, NULL, buf, sizeof buf), -1);
  CHECK_EQ(vyx_poll_ex(bad, 1, NULL, &pr), -1);
  CHECK_EQ(vyx_flush(bad), -1);
  CHECK_EQ(vyx_stats(bad, buf, sizeof buf), -1);
  CHECK_EQ(vyx_stats_ex(bad, &st), -1);
  CHECK_EQ(vyx_num_shards(bad), 0);
  /* Must leave the real bus running, since main goes on using h after the first call of this
     function. */
  CHECK_EQ(vyx_shutdown(bad), -1);
  CHECK_EQ(vyx_shutdown(NULL), -1);
  CHECK_EQ(vyx_num_shards(NULL), 0);
}

/* Codes seen here: -1 for a NULL argument, -2 for bytes that are not UTF-8, -3 for text that is
   not the expected JSON. The single calls return 0 on success, the batch calls the number of
   events taken. */
static void ingest_codes(VyxBusHandle* h) {
  VyxIngestResult ir = {0, 0};
  CHECK_EQ(vyx_ingest(h, kEvent, EVENT_LEN), 0);
  CHECK_EQ(vyx_ingest(h, NULL, 1), -1);
  CHECK_EQ(vyx_ingest(h, kEvent, 0), -3);                        /* empty is not JSON */
  /* kEvent has only 12 bytes, so reading up to this length would run far past its end. */
  CHECK_EQ(vyx_ingest(h, kEvent, (size_t)PTRDIFF_MAX + 1), -3);  /* checked before reading */
  CHECK_EQ(vyx_ingest(h, (const uint8_t*)"\xff", 1), -2);
  /* 1 and 2 are each valid JSON, but an event must be exactly one value. */
  CHECK_EQ(vyx_ingest(h, (const uint8_t*)"1 2", 3), -3);
  /* Spaces around the value are allowed, and an array given to vyx_ingest is one event, not two. */
  CHECK_EQ(vyx_ingest(h, (const uint8_t*)" [1, 2] ", 8), 0);

  CHECK_EQ(vyx_ingest_raw(h, kEvent, 0), 0); /* an empty event like any other */
  /* The raw path skips the JSON check but, as the next call shows, still demands UTF-8. */
  CHECK_EQ(vyx_ingest_raw(h, (const uint8_t*)"plain words", 11), 0);
  /* 0xc3 opens a two-byte sequence whose second byte must lie in 0x80 to 0xbf; 0x28 does not. */
  CHECK_EQ(vyx_ingest_raw(h, (const uint8_t*)"\xc3\x28", 2), -2);
  CHECK_EQ(vyx_ingest_raw_ex(h, kEvent, EVENT_LEN, &ir), 0);
  CHECK(ir.shard_id < vyx_num_shards(h));
  CHECK(ir.timestamp > 0);
  /* The sevens are markers: a refused event must leave the caller's result unwritten. */
  VyxIngestResult untouched = {7, 7};
  CHECK_EQ(vyx_ingest_raw_ex(h, (const uint8_t*)"\xff", 1, &untouched), -2);
  CHECK_EQ(untouched.shard_id, 7);
  CHECK_EQ(untouched.timestamp, 7);
  CHECK_EQ(vyx_ingest_raw_ex(h, kEvent, EVENT_LEN, NULL), 0);

  CHECK_EQ(vyx_ingest_batch(h, "[]"), 0);
  /* Each array element becomes an event of its own, whatever its JSON type, hence 3. */
  CHECK_EQ(vyx_ingest_batch(h, " [1, \"text\", {\"a\": 1}] "), 3);
  CHECK_EQ(vyx_ingest_batch(h, "{}"), -3);
  CHECK_EQ(vyx_ingest_batch(h, "[1] 2"), -3);
  CHECK_EQ(vyx_ingest_batch(h, "[\"\xff\"]"), -2);
  CHECK_EQ(vyx_ingest_batch(h, NULL), -1);

  /* One good event, a NULL pointer with a non-zero length, and a byte that is not UTF-8. Bad
     entries are passed over instead of failing the batch, so the call below returns 1. */
  const uint8_t* datas[3] = {kEvent, NULL, (const uint8_t*)"\xff"};
  size_t lens[3] = {EVENT_LEN, 4, 1};
  CHECK_EQ(vyx_ingest_raw_batch(h, datas, lens, 3), 1);
  CHECK_EQ(vyx_ingest_raw_batch(h, datas, lens, 0), 0);
  CHECK_EQ(vyx_ingest_raw_batch(h, NULL, lens, 1), -1);
  CHECK_EQ(vyx_ingest_raw_batch(h, datas, NULL, 1), -1);
}

/* Each refused text says why in vyx_last_error, a nesting past the reader's limit included, and
 * none repeats the reason of an earlier failure. */
static void refused_texts_say_why(VyxBusHandle* h) {
  /* Static storage keeps the 20001 bytes off the stack and starts them at zero, so the last byte
     stays a NUL. */
  static char deep[20001];
  memset(deep, '[', 10000);
  /* The brackets balance, so the text is well-formed and only its depth can be the reason for
     refusal. The reader gives up at the 128th opening bracket, hence column 128. */
  memset(deep + 10000, ']', 10000);
  CHECK_EQ(vyx_ingest(h, (const uint8_t*)deep, 20000), VYX_ERR_INVALID);
  CHECK_STR(vyx_last_error(), "the event is not JSON: recursion limit exceeded at line 1 column 128");
  CHECK_EQ(vyx_ingest(h, (const uint8_t*)"\xff", 1), VYX_ERR_NOT_UTF8);
  CHECK_STR(vyx_last_error(), "the event text is not UTF-8");
  CHECK_EQ(vyx_ingest_batch(h, "[1] 2"), VYX_ERR_INVALID);
  /* In "[1] 2" the stray 2 is the fifth character, after the bracket, 1, bracket and space. */
  CHECK_STR(vyx_last_error(), "the batch is not JSON: trailing characters at line 1 column 5");
  CHECK_EQ(vyx_ingest_batch(h, "{}"), VYX_ERR_INVALID);
  CHECK_STR(vyx_last_error(), "the batch is not a JSON array");
  CHECK_EQ(vyx_ingest_raw(h, (const uint8_t*)"\xc3\x28", 2), VYX_ERR_NOT_UTF8);
  CHECK_STR(vyx_last_error(), "the event text is not UTF-8");
  char buf[512];
  CHECK_EQ(vyx_poll(h, "{\"limit\": -1}", buf, sizeof buf), VYX_ERR_INVALID);
  /* Only the first 27 characters are fixed; what follows depends on the request. */
  CHECK(strncmp(vyx_last_error(), "the poll request is refused", 27) == 0);
  CHECK_EQ(vyx_poll(h, "\xff", buf, sizeof buf), VYX_ERR_NOT_UTF8);
  CHECK_STR(vyx_last_error(), "the poll request is not UTF-8");
}

static void poll_codes(VyxBusHandle* h) {
  char buf[1024];
  /* 256 is the smallest capacity taken, even though the empty answer below is only 72 characters
     long. */
  CHECK_EQ(vyx_poll(h, NULL, buf, 255), -7);
  int n = vyx_poll(h, NULL, buf, 256);
  CHECK(n > 0);
  /* The no-op back end keeps nothing. */
  CHECK_STR(buf, "{\"events\":[],\"next_id\":null,\"has_more\":false,\"count\":0,\"parse_errors\":0}");
  CHECK_EQ(n, (int)strlen(buf));

  /* A null member counts as absent, and a shard number the bus does not have, such as 65535 with
     two shards, is no error. */
  const char* valid[] = {
      "{}", "{\"limit\": 5, \"ordering\": \"insertion_ts\"}", "{\"limit\": null, \"cursor\": null}",
      "{\"shards\": [0, 65535]}", "{\"filter\": {\"path\": \"kind\", \"value\": \"a\"}}",
      "{\"filter\": {\"$and\": [{\"$eq\": [\"kind\", \"a\"]}]}}",
  };
  for (size_t i = 0; i < sizeof valid / sizeof *valid; i++) {
    if (vyx_poll(h, valid[i], buf, sizeof buf) <= 0) {
      fprintf(stderr, "request %s was refused\n", valid[i]);
      g_failures++;
    }
  }
  /* Requests are read more strictly than configuration documents: an unknown or repeated member is
     refused here, while vyx_init ignores the first and takes the last of the second. */
  const char* invalid[] = {
      "[]", "5", "{\"limit\": 1, \"other\": 2}", "{\"limit\": -1}", "{\"limit\": 1.5}", "{\"cursor\": 5}",
      "{\"ordering\": \"Insertion_ts\"}", "{\"shards\": [70000]}", "{\"shards\": 1}", "{\"filter\": {}}",
      "{\"filter\": 3}", "{\"limit\": 1, \"limit\": 2}", "{", "{} x",
  };
  for (size_t i = 0; i < sizeof invalid / sizeof *invalid; i++) {
    int rc = vyx_poll(h, invalid[i], buf, sizeof buf);
    if (rc != -3) {
      fprintf(stderr, "request %s gave %d, expected -3\n", invalid[i], rc);
      g_failures++;
    }
  }
  /* A bad request is reported before a small buffer; a good one with a small buffer is -7. */
  CHECK_EQ(vyx_poll(h, "[]", buf, 10), -3);
  CHECK_EQ(vyx_poll(h, "{}", buf, 10), -7);
  /* The encoding is checked before the cursor is decoded, so this is -2 and not the -6 of an
     undecodable cursor. */
  CHECK_EQ(vyx_poll(h, "{\"cursor\": \"\xff\"}", buf, sizeof buf), -2);
  CHECK_EQ(vyx_poll(h, NULL, NULL, sizeof buf), -1);
  /* A cursor that does not decode fails the poll. */
  CHECK_EQ(vyx_poll(h, "{\"cursor\": \"not base64!\"}", buf, sizeof buf), -6);

  VyxPollResult pr = {0};
  CHECK_EQ(vyx_poll_ex(h, 10, NULL, &pr), 0);
  /* An empty page has no array at all, so callers must go by count before touching events. */
  CHECK(pr.events == NULL);
  CHECK_EQ(pr.count, 0);
  vyx_free_poll_result(&pr);
  /* Differs from vyx_poll, which fails with -6 on a cursor it cannot decode. */
  CHECK_EQ(vyx_poll_ex(h, 10, "\xff\xfe", &pr), 0); /* an unusable cursor polls from the start */
  vyx_free_poll_result(&pr);
  CHECK_EQ(vyx_poll_ex(h, SIZE_MAX / 2, NULL, &pr), -9);
  CHECK_EQ(vyx_poll_ex(h, 10, NULL, NULL), -1);
  /* Releasing must do no harm after a failed poll, when repeated, and on NULL. */
  vyx_free_poll_result(&pr);
  vyx_free_poll_result(&pr);
  vyx_free_poll_result(NULL);
}

/* Needs ingest_codes to have run on the same handle, because the lower bound on events_ingested
   relies on its events. */
static void stats_codes(VyxBusHandle* h) {
  char buf[512];
  int n = vyx_stats(h, buf, sizeof buf);
  CHECK(n > 0);
  CHECK_EQ(n, (int)strlen(buf));
  CHECK(strncmp(buf, "{\"batches_dispatched\":", 22) == 0);
  CHECK(strstr(buf, ",\"events_dropped\":") != NULL);
  CHECK(strstr(buf, ",\"shard_events_ingested\":") != NULL);
  /* The closing brace in the pattern pins this member as the last of the document. */
  CHECK(strstr(buf, ",\"events_unconfirmed\":0}") != NULL);
  char small[512];
  /* The filler shows whether a call that reports a small buffer wrote into it all the same. */
  memset(small, 'x', sizeof small);
  CHECK_EQ(vyx_stats(h, small, (size_t)n), -7); /* the NUL needs one more byte */
  CHECK_EQ(small[0], 'x');
  /* Exact fit: n characters and the NUL. The returned length leaves the NUL out. */
  CHECK_EQ(vyx_stats(h, small, (size_t)n + 1), n);
  CHECK_EQ(vyx_stats(h, NULL, 10), -1);

  VyxStats st;
  CHECK_EQ(vyx_stats_ex(h, &st), 0);
  /* ingest_codes had ten events accepted: two by vyx_ingest, four raw, three from the JSON batch
     and one from the raw batch. */
  CHECK(st.events_ingested >= 8);
  CHECK_EQ(vyx_stats_ex(h, NULL), -1);
}

/* A ring that stays full refuses single events with -5 under the refusing modes. */
static void refused_events(void) {
  /* With one shard the burst and the single event after it meet in the same ring. */
  VyxBusHandle* h = vyx_init("{\"num_shards\": 1, \"ring_buffer_capacity\": 1024, \"backpressure_mode\": \"fail_producer\"}");
  CHECK(h != NULL);
  if (h == NULL) return;
  /* Four times the ring's 1024 slots. An enum constant, unlike a const int, can size the static
     arrays in C. */
  enum { kBurst = 4096 };
  static const uint8_t* datas[kBurst];
  static size_t lens[kBurst];
  for (int i = 0; i < kBurst; i++) {
    datas[i] = kEvent;
    lens[i] = EVENT_LEN;
  }
  int refused = 0;
  /* The drain may empty the ring between two calls; fill it at once and try right after. */
  for (int attempt = 0; attempt < 200 && !refused; attempt++) {
    int accepted = vyx_ingest_raw_batch(h, datas, lens, kBurst);
    CHECK(accepted >= 0 && accepted <= kBurst);
    VyxIngestResult untouched = {9, 9};
    int rc = vyx_ingest_raw_ex(h, kEvent, EVENT_LEN, &untouched);
    /* Either answer is right on a given attempt, as the drain runs alongside; only the whole loop
       must see a -5. */
    CHECK(rc == 0 || rc == -5);
    if (rc == -5) {
      refused = 1;
      CHECK_EQ(untouched.shard_id, 9);
      const int again = vyx_ingest(h, kEvent, EVENT_LEN); /* the JSON path refuses alike */
      /* A slot may have come free since the refusal, so 0 is accepted too. */
      CHECK(again == 0 || again == -5);
    }
  }
  CHECK(refused);
  VyxStats st;
  CHECK_EQ(vyx_stats_ex(h, &st), 0);
  /* A refused event counts as dropped even though its caller was told. */
  CHECK(st.events_dropped > 0);
  CHECK_EQ(vyx_shutdown(h), 0);
}

int main(void) {
  CHECK(vyx_version() == vyx_version());
  vyx_free_string(NULL);
  /* NULL is accepted whatever length comes with it. */
  vyx_free_bytes(NULL, 5);

  configuration_documents();
  refused_events();

  VyxBusHandle* h = vyx_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
  CHECK(h != NULL);
  if (h == NULL) return finish("c_bus");
  CHECK_EQ(vyx_num_shards(h), 2);
  misaligned_handle(h);
  ingest_codes(h);
  refused_texts_say_why(h);
  poll_codes(h);
  /* Flushed first, so the statistics are read after the ingested events have been handed on. */
  CHECK_EQ(vyx_flush(h), 0);
  stats_codes(h);

  VyxStats st;
  /* Taken while the bus is open; after the shutdown the same call gives -8. */
  CHECK_EQ(vyx_stats_ex(h, &st), 0);
  CHECK_EQ(vyx_shutdown(h), 0);
  closed_handle_answers(h);
  CHECK_EQ(vyx_shutdown(h), 0); /* a second shutdown finds the bus down */
  misaligned_handle(h);
  return finish("c_bus");
}
