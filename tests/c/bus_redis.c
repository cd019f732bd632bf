/* The bus functions on a back end that keeps events (a private redis-server): what vyx_poll and
 * vyx_poll_ex deliver, the buffer-too-small document, cursors, filters and ordering. */
#include "c_support.h"

#include <sys/resource.h>

#include "vyx/vyx.h"

static VyxBusHandle* open_bus(const RedisServer* s, const char* prefix, int shards) {
  char config[512];
  snprintf(config, sizeof config, "{\"num_shards\": %d, \"redis\": {\"url\": \"%s\", \"prefix\": \"%s\"}}", shards,
           s->url, prefix);
  return vyx_init(config);
}

static int ingest_text(VyxBusHandle* h, const char* text) {
  return vyx_ingest_raw(h, (const uint8_t*)text, strlen(text));
}

/* Flushes, then polls with `request` until the response holds `count` events. */
static int flush_and_poll(VyxBusHandle* h, const char* request, char* buf, size_t capacity, int count) {
  CHECK_EQ(vyx_flush(h), 0);
  char wanted[32];
  snprintf(wanted, sizeof wanted, "\"count\":%d,", count);
  int n = 0;
  for (int i = 0; i < 500; i++) {
    n = vyx_poll(h, request, buf, capacity);
    if (n > 0 && strstr(buf, wanted) != NULL) return n;
    sleep_ms(10);
  }
  fprintf(stderr, "never polled %d events: %s\n", count, n > 0 ? buf : "(no response)");
  g_failures++;
  return n;
}

/* One shard, so the poll returns the events in ingest order. */
static void poll_documents(const RedisServer* s) {
  VyxBusHandle* h = open_bus(s, "docs", 1);
  CHECK(h != NULL);
  if (h == NULL) return;
  const char* spaced = "{ \"b\": 1,  \"a\": [2, 3] }";
  CHECK_EQ(vyx_ingest(h, (const uint8_t*)spaced, strlen(spaced)), 0); /* stored re-serialised */
  CHECK_EQ(ingest_text(h, spaced), 0);                                 /* stored as given */
  CHECK_EQ(ingest_text(h, "plain words"), 0);
  CHECK_EQ(ingest_text(h, "{\"x\":1} trailing"), 0);
  CHECK_EQ(ingest_text(h, "  7  "), 0);

  char buf[4096];
  int n = flush_and_poll(h, NULL, buf, sizeof buf, 5);
  const char* events =
      "{\"events\":[{\"a\":[2,3],\"b\":1},{ \"b\": 1,  \"a\": [2, 3] },\"plain words\","
      "\"{\\\"x\\\":1} trailing\",7],\"next_id\":\"";
  CHECK(strncmp(buf, events, strlen(events)) == 0);
  CHECK(strstr(buf, "\",\"has_more\":false,\"count\":5,\"parse_errors\":2}") != NULL);

  /* poll_ex delivers every event byte for byte, with its id. */
  VyxPollResult pr = {0};
  CHECK_EQ(vyx_poll_ex(h, 2, NULL, &pr), 0);
  CHECK_EQ(pr.count, 2);
  CHECK(pr.next_id != NULL);
  CHECK_EQ(pr.has_more, 1);
  if (pr.count == 2) {
    CHECK_EQ(pr.events[1].raw_len, strlen(spaced));
    CHECK(memcmp(pr.events[1].raw, spaced, strlen(spaced)) == 0);
    CHECK(pr.events[0].id_len > 0);
    CHECK(pr.events[0].insertion_ts < pr.events[1].insertion_ts);
    CHECK_EQ(pr.events[0].shard_id, 0);
  }
  VyxPollResult rest = {0};
  CHECK_EQ(vyx_poll_ex(h, 10, pr.next_id, &rest), 0);
  CHECK_EQ(rest.count, 3);
  if (rest.count == 3) {
    CHECK_EQ(rest.events[2].raw_len, 5);
    CHECK(memcmp(rest.events[2].raw, "  7  ", 5) == 0);
  }
  vyx_free_poll_result(&rest);
  vyx_free_poll_result(&pr);
  CHECK(pr.events == NULL && pr.next_id == NULL && pr.count == 0);
  vyx_free_poll_result(&pr);

  /* A filter keeps the matching events only. */
  n = vyx_poll(h, "{\"filter\": {\"path\": \"a.1\", \"value\": 3}}", buf, sizeof buf);
  CHECK(n > 0);
  CHECK(strstr(buf, "\"count\":2,") != NULL);
  CHECK_EQ(vyx_shutdown(h), 0);
}

/* Events from several shards, polled in insertion order across shards. */
static void ordered_poll(const RedisServer* s) {
  VyxBusHandle* h = open_bus(s, "ordered", 4);
  CHECK(h != NULL);
  if (h == NULL) return;
  for (int i = 0; i < 40; i++) {
    char text[32];
    snprintf(text, sizeof text, "{\"i\":%d}", i);
    CHECK_EQ(ingest_text(h, text), 0);
  }
  char buf[8192];
  flush_and_poll(h, "{\"limit\": 100, \"ordering\": \"insertion_ts\"}", buf, sizeof buf, 40);

  /* Too small for the response, large enough for the short document: nothing is delivered,
   * and the short document repeats the request's cursor so that a retry loses nothing. */
  char small[512];
  memset(small, 'x', sizeof small);
  CHECK_EQ(vyx_poll(h, NULL, small, 256), -7);
  CHECK_STR(small,
            "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":40,\"has_more\":true,"
            "\"next_id\":null,\"parse_errors\":0}");

  VyxPollResult pr = {0};
  CHECK_EQ(vyx_poll_ex(h, 10, NULL, &pr), 0);
  CHECK_EQ(pr.count, 10);
  CHECK(pr.next_id != NULL);
  char request[512], expected[512];
  snprintf(request, sizeof request, "{\"cursor\": \"%s\", \"limit\": 30}", pr.next_id ? pr.next_id : "");
  snprintf(expected, sizeof expected,
           "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":30,\"has_more\":true,"
           "\"next_id\":\"%s\",\"parse_errors\":0}",
           pr.next_id ? pr.next_id : "");
  const int full = vyx_poll(h, request, buf, sizeof buf);
  CHECK(strstr(buf, "\"count\":30,") != NULL);
  const size_t capacity = strlen(expected) + 1 > 256 ? strlen(expected) + 1 : 256;
  CHECK(capacity >= 256 && (int)capacity <= full);
  CHECK_EQ(vyx_poll(h, request, small, capacity), -7);
  CHECK_STR(small, expected);
  /* Retrying with a large enough buffer returns those same events. */
  CHECK_EQ(vyx_poll(h, request, small, sizeof small), full);
  CHECK(strcmp(small, buf) == 0);
  vyx_free_poll_result(&pr);
  VyxStats st;
  CHECK_EQ(vyx_stats_ex(h, &st), 0);
  CHECK_EQ(st.events_ingested, 40);
  CHECK(st.batches_dispatched >= 1);
  CHECK_EQ(vyx_shutdown(h), 0);
}

/* Bytes that are not UTF-8 (possible in a stream shared with other producers) are left out of
 * the document and counted as a parse error; vyx_poll_ex delivers them as they are. */
static void foreign_bytes(const RedisServer* s) {
  VyxBusHandle* h = open_bus(s, "foreign", 1);
  CHECK(h != NULL);
  if (h == NULL) return;
  const char* xadd[] = {"XADD", "foreign:shard:0", "*", "d", "{\"r\":\"/w==\",\"t\":1,\"s\":0,\"e\":\"base64\"}",
                        "dedup_id", "x:0:0:0"};
  CHECK_EQ(redis_command(s, 7, xadd), '$');
  CHECK_EQ(ingest_text(h, "{\"ok\":1}"), 0);
  char buf[1024];
  flush_and_poll(h, NULL, buf, sizeof buf, 1);
  CHECK(strncmp(buf, "{\"events\":[{\"ok\":1}],", strlen("{\"events\":[{\"ok\":1}],")) == 0);
  CHECK(strstr(buf, ",\"count\":1,\"parse_errors\":1}") != NULL);
  VyxPollResult pr = {0};
  CHECK_EQ(vyx_poll_ex(h, 10, NULL, &pr), 0);
  CHECK_EQ(pr.count, 2);
  if (pr.count == 2) {
    CHECK_EQ(pr.events[0].raw_len, 1);
    CHECK_EQ(pr.events[0].raw[0], 0xff);
  }
  vyx_free_poll_result(&pr);
  CHECK_EQ(vyx_shutdown(h), 0);
}

/* Entries another program wrote without a readable record are reported under "skipped" by the
 * poll that moves past them; a poll that skips nothing writes no such member. */
static void skipped_entries(const RedisServer* s) {
  VyxBusHandle* h = open_bus(s, "skips", 1);
  CHECK(h != NULL);
  if (h == NULL) return;
  const char* no_record[] = {"XADD", "skips:shard:0", "0-1", "kind", "other"};
  const char* not_json[] = {"XADD", "skips:shard:0", "0-2", "d", "{not json"};
  CHECK_EQ(redis_command(s, 5, no_record), '$');
  CHECK_EQ(redis_command(s, 5, not_json), '$');
  CHECK_EQ(ingest_text(h, "{\"ok\":1}"), 0);
  char buf[1024];
  flush_and_poll(h, NULL, buf, sizeof buf, 1);
  const char* tail =
      ",\"count\":1,\"parse_errors\":0,\"skipped\":[{\"shard_id\":0,\"id\":\"0-1\",\"reason\":\"entry has no "
      "record field `d`\"},{\"shard_id\":0,\"id\":\"0-2\",\"reason\":\"unreadable record: ";
  CHECK(strncmp(buf, "{\"events\":[{\"ok\":1}],\"next_id\":\"", strlen("{\"events\":[{\"ok\":1}],\"next_id\":\"")) == 0);
  CHECK(strstr(buf, tail) != NULL);
  CHECK(strlen(buf) > 4 && strcmp(buf + strlen(buf) - 4, "\"}]}") == 0);

  /* The next page goes on from past them: the document it always was. */
  VyxPollResult pr = {0};
  CHECK_EQ(vyx_poll_ex(h, 10, NULL, &pr), 0);
  CHECK_EQ(pr.count, 1);
  char request[256];
  snprintf(request, sizeof request, "{\"cursor\": \"%s\"}", pr.next_id ? pr.next_id : "");
  char expected[256];
  snprintf(expected, sizeof expected, "{\"events\":[],\"next_id\":\"%s\",\"has_more\":false,\"count\":0,\"parse_errors\":0}",
           pr.next_id ? pr.next_id : "");
  CHECK(vyx_poll(h, request, buf, sizeof buf) > 0);
  CHECK_STR(buf, expected);
  vyx_free_poll_result(&pr);

  /* vyx_poll_ex_report reports the same entries in a record of its own, and the page after
   * them none; NULL for that record is vyx_poll_ex. */
  VyxPollReport rep = {0};
  CHECK_EQ(vyx_poll_ex_report(h, 10, NULL, &pr, &rep), 0);
  CHECK_EQ(pr.count, 1);
  CHECK_EQ(rep.failed_count, 0);
  CHECK(rep.failed_shards == NULL);
  CHECK_EQ(rep.skipped_count, 2);
  if (rep.skipped_count == 2) {
    CHECK_STR(rep.skipped[0].id, "0-1");
    CHECK_EQ(rep.skipped[0].id_len, 3);
    CHECK_EQ(rep.skipped[0].shard_id, 0);
    CHECK_STR(rep.skipped[0].reason, "entry has no record field `d`");
    CHECK_EQ(rep.skipped[0].reason_len, strlen("entry has no record field `d`"));
    CHECK_STR(rep.skipped[1].id, "0-2");
    CHECK(strncmp(rep.skipped[1].reason, "unreadable record: ", 19) == 0);
  }
  vyx_free_poll_report(&rep);
  CHECK(rep.skipped == NULL && rep.skipped_count == 0);
  vyx_free_poll_report(&rep);
  vyx_free_poll_report(NULL);
  char cursor[128];
  snprintf(cursor, sizeof cursor, "%s", pr.next_id ? pr.next_id : "");
  vyx_free_poll_result(&pr);
  CHECK_EQ(vyx_poll_ex_report(h, 10, cursor, &pr, &rep), 0);
  CHECK_EQ(pr.count, 0);
  CHECK_EQ(rep.skipped_count, 0);
  CHECK(rep.skipped == NULL);
  vyx_free_poll_result(&pr);
  CHECK_EQ(vyx_poll_ex_report(h, 10, NULL, &pr, NULL), 0);
  CHECK_EQ(pr.count, 1);
  vyx_free_poll_result(&pr);
  CHECK_EQ(vyx_poll_ex_report(h, 10, NULL, NULL, &rep), VYX_ERR_NULL);
  CHECK_EQ(vyx_shutdown(h), 0);
}

/* A shard that cannot be read (its key holds another kind of value here; a server gone away
 * mid-poll does the same) leaves the others' events in the page and is named under
 * "failed_shards" and in the report; its place in the cursor stays, so once it reads again the
 * poll from that cursor brings its events. */
static void failed_shards_are_reported(const RedisServer* s) {
  VyxBusHandle* h = open_bus(s, "fails", 2);
  CHECK(h != NULL);
  if (h == NULL) return;
  /* One event on each shard. */
  int on[2] = {0, 0};
  for (int i = 0; i < 64 && !(on[0] && on[1]); i++) {
    char text[32];
    snprintf(text, sizeof text, "{\"n\":%d}", i);
    VyxIngestResult r;
    CHECK_EQ(vyx_ingest_raw_ex(h, (const uint8_t*)text, strlen(text), &r), 0);
    on[r.shard_id] = 1;
  }
  CHECK(on[0] && on[1]);
  CHECK_EQ(vyx_flush(h), 0);
  char buf[4096];
  int first = vyx_poll(h, NULL, buf, sizeof buf);
  CHECK(first > 0 && strstr(buf, "failed_shards") == NULL);
  /* Shard 1 turns unreadable. */
  const char* del[] = {"DEL", "fails:shard:1"};
  const char* set[] = {"SET", "fails:shard:1", "x"};
  CHECK_EQ(redis_command(s, 2, del), ':');
  CHECK_EQ(redis_command(s, 3, set), '+');
  CHECK(vyx_poll(h, NULL, buf, sizeof buf) > 0);
  CHECK(strstr(buf, ",\"parse_errors\":0,\"failed_shards\":[1]}") != NULL);
  VyxPollResult pr = {0};
  VyxPollReport rep = {0};
  CHECK_EQ(vyx_poll_ex_report(h, 100, NULL, &pr, &rep), 0);
  CHECK(pr.count > 0);
  for (size_t i = 0; i < pr.count; i++) CHECK_EQ(pr.events[i].shard_id, 0);
  CHECK_EQ(rep.failed_count, 1);
  if (rep.failed_count == 1) CHECK_EQ(rep.failed_shards[0], 1);
  CHECK_EQ(rep.skipped_count, 0);
  vyx_free_poll_report(&rep);
  CHECK(rep.failed_shards == NULL && rep.failed_count == 0);
  /* Readable again: the poll from that cursor reads shard 1's new event and reports nothing. */
  CHECK_EQ(redis_command(s, 2, del), ':');
  const char* add[] = {"XADD", "fails:shard:1", "*", "d", "{\"r\":{\"late\":1},\"t\":1,\"s\":1}"};
  CHECK_EQ(redis_command(s, 5, add), '$');
  char cursor[256];
  snprintf(cursor, sizeof cursor, "%s", pr.next_id ? pr.next_id : "");
  vyx_free_poll_result(&pr);
  CHECK_EQ(vyx_poll_ex_report(h, 100, cursor, &pr, &rep), 0);
  CHECK_EQ(pr.count, 1);
  if (pr.count == 1) CHECK(pr.events[0].raw_len == 10 && memcmp(pr.events[0].raw, "{\"late\":1}", 10) == 0);
  CHECK_EQ(rep.failed_count, 0);
  vyx_free_poll_report(&rep);
  vyx_free_poll_result(&pr);
  CHECK_EQ(vyx_shutdown(h), 0);
}

/* A 50 MB event of 25 million values is delivered by vyx_poll checked in place: a tree of
 * its values took more than 800 MB on top of what the poll holds anyway. */
static void a_large_event_is_polled_within_little_memory(const RedisServer* s) {
#if defined(VYX_SANITIZED)
  (void)s; /* the address sanitizer keeps what is freed: the peak says nothing here */
#else
  VyxBusHandle* h = open_bus(s, "large", 1);
  CHECK(h != NULL);
  if (h == NULL) return;
  const size_t values = 25u * 1000u * 1000u;
  size_t len = 2 * values + 1;
  char* event = malloc(len + 1);
  CHECK(event != NULL);
  if (event != NULL) {
    event[0] = '[';
    for (size_t i = 0; i < values; i++) {
      event[1 + 2 * i] = '1';
      event[2 + 2 * i] = i + 1 < values ? ',' : ']';
    }
    CHECK_EQ(vyx_ingest_raw(h, (const uint8_t*)event, len), 0);
    CHECK_EQ(vyx_flush(h), 0);
    size_t capacity = len + 4096;
    char* out = malloc(capacity);
    CHECK(out != NULL);
    if (out != NULL) {
      struct rusage before, after;
      getrusage(RUSAGE_SELF, &before);
      int n = vyx_poll(h, "{\"limit\": 1}", out, capacity);
      getrusage(RUSAGE_SELF, &after);
      CHECK(n > 0 && (size_t)n > len);
      CHECK(n > 0 && strncmp(out, "{\"events\":[[1,1,", 16) == 0 && strstr(out, "],\"next_id\":") == out + 11 + len);
      long grown_mb = (after.ru_maxrss - before.ru_maxrss) / 1024;
      if (grown_mb >= 400) fprintf(stderr, "vyx_poll of a 50 MB event grew the peak by %ld MB\n", grown_mb);
      CHECK(grown_mb < 400);
      free(out);
    }
    free(event);
  }
  CHECK_EQ(vyx_shutdown(h), 0);
#endif
}

/* A child made by fork() is refused the parent's handle, every call naming the fork, and
 * touches nothing of it: the parent's bus goes on storing what it ingests. */
static void a_forked_child_is_refused_the_parents_handle(const RedisServer* s) {
  VyxBusHandle* h = open_bus(s, "forked", 1);
  CHECK(h != NULL);
  if (h == NULL) return;
  CHECK_EQ(ingest_text(h, "{\"before\":1}"), 0);
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) {
    const char* one = "{\"child\":1}";
    const uint8_t* texts[] = {(const uint8_t*)one};
    size_t lens[] = {strlen(one)};
    char buf[256];
    VyxStats st;
    int refused = ingest_text(h, one) == VYX_ERR_CLOSING && vyx_ingest(h, (const uint8_t*)one, strlen(one)) == VYX_ERR_CLOSING &&
                  vyx_ingest_batch(h, "[1]") == VYX_ERR_CLOSING && vyx_ingest_raw_batch(h, texts, lens, 1) == VYX_ERR_CLOSING &&
                  vyx_flush(h) == VYX_ERR_CLOSING && vyx_poll(h, NULL, buf, sizeof buf) == VYX_ERR_CLOSING &&
                  vyx_stats_ex(h, &st) == VYX_ERR_CLOSING && vyx_num_shards(h) == 0 && vyx_shutdown(h) == VYX_ERR_CLOSING &&
                  strstr(vyx_last_error(), "fork()") != NULL;
    _exit(refused ? 0 : 1);
  }
  int status = -1;
  CHECK_EQ(waitpid(pid, &status, 0), pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK_EQ(ingest_text(h, "{\"after\":1}"), 0);
  char buf[1024];
  flush_and_poll(h, NULL, buf, sizeof buf, 2);
  CHECK(strstr(buf, "{\"events\":[{\"before\":1},{\"after\":1}],") == buf);
  CHECK_EQ(vyx_shutdown(h), 0);
}

/* A paused server: the flush fails, saying the events it sent are unconfirmed, and succeeds
 * once the server is back; a killed server: a poll fails instead of answering an empty page. */
static void failures_reach_the_caller(RedisServer* s) {
  VyxBusHandle* h = open_bus(s, "failing", 2);
  CHECK(h != NULL);
  if (h == NULL) return;
  CHECK_EQ(ingest_text(h, "{\"before\":1}"), 0);
  CHECK_EQ(vyx_flush(h), 0);
  redis_signal(s, SIGSTOP);
  for (int i = 0; i < 100; i++) CHECK_EQ(ingest_text(h, "{\"paused\":1}"), 0);
  CHECK_EQ(vyx_flush(h), -99);
  CHECK(strstr(vyx_last_error(), "flush: ") == vyx_last_error());
  CHECK(strstr(vyx_last_error(), "100 events in ") != NULL);
  CHECK(strstr(vyx_last_error(), "are unconfirmed") != NULL);
  VyxStats st;
  CHECK_EQ(vyx_stats_ex(h, &st), 0);
  CHECK_EQ(st.events_unconfirmed, 100);
  CHECK_EQ(st.events_dropped, 0);
  redis_signal(s, SIGCONT);
  CHECK_EQ(vyx_flush(h), 0);

  redis_signal(s, SIGKILL);
  waitpid(s->pid, NULL, 0);
  s->pid = -1;
  char buf[1024];
  CHECK_EQ(vyx_poll(h, NULL, buf, sizeof buf), -6);
  CHECK(strncmp(vyx_last_error(), "adapter error: ", 15) == 0);
  CHECK_EQ(vyx_shutdown(h), 0);
}

int main(void) {
  RedisServer server;
  if (!redis_start(&server)) {
    redis_stop(&server);
    /* CTest reports 77 as skipped (SKIP_RETURN_CODE), not as passed. */
    printf("c_bus_redis: redis-server not available, skipped\n");
    return 77;
  }
  poll_documents(&server);
  ordered_poll(&server);
  foreign_bytes(&server);
  skipped_entries(&server);
  failed_shards_are_reported(&server);
  a_large_event_is_polled_within_little_memory(&server);
  a_forked_child_is_refused_the_parents_handle(&server);
  failures_reach_the_caller(&server); /* last: it kills the server */
  redis_stop(&server);
  return finish("c_bus_redis");
}
