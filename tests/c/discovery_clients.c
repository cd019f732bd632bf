/* The registry and fold-query clients against scripted targets: a caller node in this process
 * and target nodes in processes of their own (the aggregator fixture, named by
 * VYX_AGGREGATOR_FIXTURE), each serving "aggregator.registry" and "fold.query" from a script
 * the test sets. */
#include "mesh_support.h"

#include <stdarg.h>

/* ---- the fixture ---- */

typedef struct {
  pid_t pid;
  FILE* in;
  FILE* out;
  /* The id the target announces in its "ready" line; the calls under test use it to name the node
     they ask. */
  uint64_t node;
} Target;

/* Reads one answer without its newline; 0 at end of file or on a read error, with `line` then left
   as it was at end of file. An answer that does not fit would leave its tail to be taken for the
   next answer. */
static int target_line(Target* t, char* line, size_t size) {
  if (fgets(line, (int)size, t->out) == NULL) return 0;
  line[strcspn(line, "\n")] = 0;
  return 1;
}

/* Starts a target and connects `caller` to it; the caller is started too. */
static int aggregator_start(Target* t, VyxMeshHandle* caller) {
  /* Zeroed before the first return, so that aggregator_stop finds NULL streams and pid 0 and skips
     what was never set up. */
  memset(t, 0, sizeof *t);
  const char* program = getenv("VYX_AGGREGATOR_FIXTURE");
  if (program == NULL || *program == 0) {
    fprintf(stderr, "VYX_AGGREGATOR_FIXTURE is not set (run the test through ctest)\n");
    return 0;
  }
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 0;
  t->pid = fork();
  if (t->pid < 0) return 0;
  if (t->pid == 0) {
    /* The fixture takes its commands on standard input and answers on standard output. The
       original pipe ends are closed once duplicated. */
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    execl(program, program, (char*)NULL);
    /* Reached only when execl failed. _exit leaves the stdio buffers copied from the parent
       unflushed; the parent then reads end of file instead of "ready". */
    _exit(127);
  }
  /* The parent gives up the child's ends. With its own copy of from_child[1] still open, a read
     would never see end of file after the fixture died. */
  close(to_child[0]);
  close(from_child[1]);
  t->in = fdopen(to_child[1], "w");
  t->out = fdopen(from_child[0], "r");
  char line[512], key[80];
  unsigned long long node = 0;
  int port = 0;
  /* The tests run left to right: the streams must exist before a line is read, and the line must
     be there before it is parsed. The width 79 leaves room for the terminator in key[80]. */
  if (t->in == NULL || t->out == NULL || !target_line(t, line, sizeof line) ||
      sscanf(line, "ready node=%llu port=%d key=%79s", &node, &port, key) != 3) {
    return 0;
  }
  t->node = node;
  /* The handshake has a fixed order: the caller's id goes to the fixture, it answers "accepting",
     the caller connects, it answers "serving". The flush is needed because a stream on a pipe is
     fully buffered, and both sides would wait otherwise. */
  fprintf(t->in, "accept %llu\n", (unsigned long long)vyx_mesh_node_id(caller));
  fflush(t->in);
  if (!target_line(t, line, sizeof line) || strcmp(line, "accepting") != 0) return 0;
  /* "accepting" is written before the connection exists, so the fixture gets a moment between its
     answer and the connect. */
  sleep_ms(50);
  char addr[64];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
  int rc = vyx_mesh_connect(caller, addr, key, t->node);
  /* When the connect fails no further line is read, so the message below shows the previous
     answer, "accepting". */
  if (rc != 0 || !target_line(t, line, sizeof line) || strcmp(line, "serving") != 0) {
    fprintf(stderr, "target: connect %d, fixture said \"%s\"\n", rc, line);
    return 0;
  }
  /* main passes the same caller for both targets, so this runs twice on one node and has to return
     0 the second time as well. */
  return vyx_mesh_start(caller) == 0;
}

/* One command; 1 when the fixture answered "ok". */
static int say(Target* t, const char* fmt, ...) {
  /* Each command is one line and takes exactly one line of answer, which keeps the two pipes in
     step. An answer other than "ok", or none, gives 0, so callers wrap this in CHECK. */
  va_list ap;
  va_start(ap, fmt);
  vfprintf(t->in, fmt, ap);
  va_end(ap);
  fputc('\n', t->in);
  fflush(t->in);
  char line[512];
  return target_line(t, line, sizeof line) && strcmp(line, "ok") == 0;
}

typedef struct {
  /* Requests the target has served so far, by service. Tests compare two readings to prove that a
     call did or did not reach the target. */
  unsigned long long registry, fold;
  char last[256];
} Seen;

/* Asks the fixture for its counters and the last request it saw. All fields stay zero or empty
   when no answer comes. */
static Seen seen(Target* t) {
  Seen s;
  memset(&s, 0, sizeof s);
  char line[512];
  fputs("count\n", t->in);
  fflush(t->in);
  if (target_line(t, line, sizeof line)) {
    /* The last request may contain spaces, where a %s in sscanf would stop. Everything after the
       five characters of "last=" is taken instead, so "last=spawn tmpl grp 255" gives "spawn tmpl
       grp 255". */
    const char* last = strstr(line, "last=");
    sscanf(line, "ok registry=%llu fold=%llu", &s.registry, &s.fold);
    if (last != NULL) snprintf(s.last, sizeof s.last, "%s", last + 5);
  }
  return s;
}

/* Can be called twice for one target: test_cache stops the second target early and main stops it
   again. Closed streams become NULL and the pid becomes 0, so the second call does nothing. */
static void aggregator_stop(Target* t) {
  if (t->in != NULL) {
    fputs("quit\n", t->in);
    fclose(t->in);
    t->in = NULL;
  }
  if (t->out != NULL) {
    fclose(t->out);
    t->out = NULL;
  }
  /* The guard matters after a first stop: waitpid with pid 0 would wait for any child in the
     process group, such as the other target. */
  if (t->pid > 0) waitpid(t->pid, NULL, 0);
  t->pid = 0;
}

/* Monotonic, so that a change of the wall clock cannot distort a measured duration. */
static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Checks a returned text against `expected` and releases it. */
#define CHECK_TEXT(call, expected)    \
  do {                                \
    char* text_ = (call);             \
    CHECK_STR(text_, expected);       \
    vyx_free_string(text_);           \
  } while (0)

/* The exact text expected for one group, compared byte for byte, so key order and spacing count.
   It covers escaped quotes, UTF-8 passed through unescaped, and null for an absent diagnostic or
   placement. */
#define GROUP_ALPHA                                                                            \
  "{\"name\":\"alpha\",\"group_seed_fingerprint_hex\":\"0102030405060708\",\"replicas\":["    \
  "{\"generation\":7,\"healthy\":true,\"diagnostic\":\"warm \\\"cache\\\" \xC3\xA9\","         \
  "\"placement_node_id\":42},"                                                                 \
  "{\"generation\":8,\"healthy\":false,\"diagnostic\":null,\"placement_node_id\":null}]}"
#define GROUP_EMPTY "{\"name\":\"empty\",\"group_seed_fingerprint_hex\":\"0000000000000000\",\"replicas\":[]}"

/* The expected text for the "summaries" script; both entries carry the same generation. The count
   18446744073709551615 is the largest 64-bit value and must come out without loss of digits. The
   buffer is static, so the next call overwrites the result. */
static char* summaries(unsigned long long generation) {
  static char buf[512];
  snprintf(buf, sizeof buf,
           "[{\"fold_kind\":1,\"source_subnet\":\"global\",\"generation\":%llu,\"buckets\":["
           "{\"name\":\"gpu\",\"count\":3},{\"name\":\"cpu \xE2\x9C\x93\",\"count\":18446744073709551615}]},"
           "{\"fold_kind\":1,\"source_subnet\":\"10.2\",\"generation\":%llu,\"buckets\":[]}]",
           generation, generation);
  return buf;
}

/* ---- the registry client ---- */

static void test_registry_results(Target* t, VyxMeshHandle* caller) {
  VyxRegistryClientHandle* c = vyx_registry_client_new(caller);
  CHECK(c != NULL);
  int32_t code = -1;

  /* No groups at all is still a success: the text "[]" comes back, where NULL would mean failure. */
  CHECK(say(t, "registry groups0"));
  CHECK_TEXT(vyx_registry_client_list(c, t->node, &code), "[]");
  CHECK_EQ(code, VYX_CLIENT_OK);

  CHECK(say(t, "registry groups"));
  CHECK_TEXT(vyx_registry_client_list(c, t->node, &code), "[" GROUP_ALPHA "," GROUP_EMPTY "]");
  CHECK_EQ(code, VYX_CLIENT_OK);
  CHECK_STR(seen(t).last, "list");

  /* The values go out as given; a replica count of 0 is the target's to judge. */
  CHECK(say(t, "registry spawned"));
  code = -1;
  char* g = vyx_registry_client_spawn(c, t->node, "tmpl", "grp \xC3\xA9", 0, &code);
  /* 52 is the full length of this literal, so the name and the first four hex digits are checked
     and the rest of the text is left open. */
  CHECK(g != NULL && strncmp(g, "{\"name\":\"spawned\",\"group_seed_fingerprint_hex\":\"0102", 52) == 0);
  vyx_free_string(g);
  CHECK_EQ(code, VYX_CLIENT_OK);
  CHECK_STR(seen(t).last, "spawn tmpl grp \xC3\xA9 0");
  /* out_code may be NULL for spawn and unregister. */
  g = vyx_registry_client_spawn(c, t->node, "tmpl", "grp", 255, NULL);
  CHECK(g != NULL);
  vyx_free_string(g);
  CHECK_STR(seen(t).last, "spawn tmpl grp 255");

  /* The script's 1 or 0 says whether the group existed, and the call returns just that. A group
     that was not there is an answer, not an error; failures return -1. */
  CHECK(say(t, "registry unregistered 1"));
  CHECK_EQ(vyx_registry_client_unregister(c, t->node, "grp", &code), 1);
  CHECK_EQ(code, VYX_CLIENT_OK);
  CHECK_STR(seen(t).last, "unregister grp");
  CHECK(say(t, "registry unregistered 0"));
  CHECK_EQ(vyx_registry_client_unregister(c, t->node, "nope", NULL), 0);
  vyx_registry_client_free(c);
}

static void test_registry_codes(Target* t, VyxMeshHandle* caller) {
  VyxRegistryClientHandle* c = vyx_registry_client_new(caller);
  /* op: 'l' list, 's' spawn, 'u' unregister; every error answers whichever request it meets. */
  static const struct {
    const char* script;
    char op;
    int32_t code;
    const char* detail;
  } cases[] = {
      {"error 0 bad tag", 's', VYX_CLIENT_CODEC, "server decode: bad tag"},
      {"error 1 gpu-fold", 's', VYX_CLIENT_UNKNOWN_TEMPLATE, "unknown template: gpu-fold"},
      {"error 2 g1", 's', VYX_CLIENT_DUPLICATE_GROUP, "duplicate group name: g1"},
      {"error 3 no room", 's', VYX_CLIENT_SPAWN_REJECTED, "spawn rejected: no room"},
      {"error 4", 's', VYX_CLIENT_SPAWN_NOT_SUPPORTED, "daemon is read-only (no spawn handler installed)"},
      {"error 5 g9", 'u', VYX_CLIENT_UNKNOWN_GROUP, "unknown group: g9"},
      {"error 5 g9", 'l', VYX_CLIENT_UNKNOWN_GROUP, "unknown group: g9"},
      {"error 6 too big", 'l', VYX_CLIENT_SCALE_REJECTED, "scale rejected: too big"},
      {"error 7", 'l', VYX_CLIENT_SCALE_NOT_SUPPORTED, "daemon doesn't accept dynamic scale (no scaler installed)"},
      {"error 8", 's', VYX_CLIENT_UNAUTHORIZED,
       "caller is not an operator of the target daemon's aggregator registry"},
      /* A detail that C cannot hold whole. */
      {"error 3 a\\0b", 's', VYX_CLIENT_SPAWN_REJECTED, "invalid utf-8 in error detail"},
      {"mismatch", 'l', VYX_CLIENT_CODEC, "unexpected response for List: Unregistered { existed: true }"},
      {"mismatch", 's', VYX_CLIENT_CODEC, "unexpected response for Spawn: Unregistered { existed: true }"},
      {"groups0", 'u', VYX_CLIENT_CODEC, "unexpected response for Unregister: Groups([])"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    /* The script is set first; the request that follows then meets the scripted reply, whichever
       operation it is. */
    CHECK(say(t, "registry %s", cases[i].script));
    int32_t code = -1;
    if (cases[i].op == 'l') {
      CHECK(vyx_registry_client_list(c, t->node, &code) == NULL);
    } else if (cases[i].op == 's') {
      CHECK(vyx_registry_client_spawn(c, t->node, "t", "g", 1, &code) == NULL);
    } else {
      /* 0 and 1 are both valid answers here, so failure has its own value, where the other two
         calls return NULL. */
      CHECK_EQ(vyx_registry_client_unregister(c, t->node, "g", &code), -1);
    }
    /* CHECK_EQ prints the expression but not the loop index, so the failing case is named
       separately. */
    if (code != cases[i].code) fprintf(stderr, "case %zu (%s)\n", i, cases[i].script);
    CHECK_EQ(code, cases[i].code);
    char* detail = vyx_registry_last_error_detail(c);
    if (strncmp(cases[i].script, "mismatch", 8) == 0 || strcmp(cases[i].script, "groups0") == 0) {
      /* The rendering of the reply is open; its lead-in is fixed. */
      const char* lead = strstr(cases[i].detail, ": ");
      /* The first ": " ends the lead-in, and the 2 includes it in the comparison. For "unexpected
         response for List: ..." it is found at offset 28, so 30 characters are compared. */
      CHECK(detail != NULL && strncmp(detail, cases[i].detail, (size_t)(lead - cases[i].detail) + 2) == 0);
    } else {
      CHECK_STR(detail, cases[i].detail);
    }
    vyx_free_string(detail);
  }

  /* A reply that does not decode. */
  CHECK(say(t, "registry garbage"));
  int32_t code = -1;
  CHECK(vyx_registry_client_list(c, t->node, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_CODEC);

  /* The call itself failing: no route to a node nobody knows. */
  CHECK(vyx_registry_client_list(c, 0x5eedf00dULL, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_CALL_FAILED);
  char* detail = vyx_registry_last_error_detail(c);
  /* This failure arises on the way to the target rather than in its reply, hence the call-failed
     code and a detail from the transport. */
  CHECK(detail != NULL && strncmp(detail, "no route", 8) == 0);
  vyx_free_string(detail);
  vyx_registry_client_free(c);
}

/* ---- the last error detail and bad calls ---- */

static void test_detail_and_bad_calls(Target* t, VyxMeshHandle* caller) {
  VyxRegistryClientHandle* c = vyx_registry_client_new(caller);
  int32_t code = -1;
  /* A client that has not failed yet has no detail, which reads as NULL rather than as an empty
     text. */
  CHECK(vyx_registry_last_error_detail(c) == NULL);

  /* A NULL out_code: NULL back and nothing sent. */
  const Seen before = seen(t);
  CHECK(vyx_registry_client_list(c, t->node, NULL) == NULL);
  VyxFoldQueryClientHandle* f = vyx_fold_query_client_new(caller);
  CHECK(vyx_fold_query_client_query_latest(f, t->node, 1, NULL) == NULL);
  CHECK(vyx_fold_query_client_query_summarize_now(f, t->node, 1, NULL) == NULL);
  const Seen after = seen(t);
  CHECK_EQ(after.registry, before.registry);
  CHECK_EQ(after.fold, before.fold);

  /* A failure is kept through a later success and through bad calls. */
  CHECK(say(t, "registry error 1 nope"));
  /* This failure sets the detail "unknown template: nope", which must still be there after the
     success and the bad calls that follow. */
  CHECK(vyx_registry_client_list(c, t->node, &code) == NULL);
  CHECK(say(t, "registry groups0"));
  CHECK_TEXT(vyx_registry_client_list(c, t->node, &code), "[]");
  /* 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a continuation byte (0x80 to 0xBF), so
     the text is invalid. The casts are for platforms where char is signed. */
  static const char bad_utf8[] = {(char)0xC3, (char)0x28, 0};
  /* The code is reset before such calls so that a value left by an earlier one cannot satisfy the
     check. */
  code = -1;
  CHECK(vyx_registry_client_spawn(c, t->node, bad_utf8, "g", 1, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  code = -1;
  CHECK(vyx_registry_client_spawn(c, t->node, "t", NULL, 1, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  CHECK(vyx_registry_client_spawn(c, t->node, NULL, "g", 1, NULL) == NULL);
  code = -1;
  CHECK_EQ(vyx_registry_client_unregister(c, t->node, bad_utf8, &code), -1);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  CHECK_TEXT(vyx_registry_last_error_detail(c), "unknown template: nope");
  /* The two are the failing list and the successful one above. */
  CHECK_EQ(seen(t).registry, after.registry + 2);  /* the bad calls sent nothing */

  /* NULL handles. */
  code = -1;
  CHECK(vyx_registry_client_list(NULL, t->node, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  code = -1;
  CHECK(vyx_registry_client_spawn(NULL, t->node, "t", "g", 1, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  code = -1;
  CHECK_EQ(vyx_registry_client_unregister(NULL, t->node, "g", &code), -1);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  code = -1;
  CHECK(vyx_fold_query_client_query_latest(NULL, t->node, 1, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  CHECK(vyx_registry_last_error_detail(NULL) == NULL);
  CHECK(vyx_fold_query_last_error_detail(NULL) == NULL);
  CHECK(vyx_registry_client_new(NULL) == NULL);
  CHECK(vyx_fold_query_client_new(NULL) == NULL);
  /* These return nothing to check; getting past them without a crash is the test. */
  vyx_registry_client_set_deadline(NULL, 5);
  vyx_fold_query_client_set_ttl(NULL, 5);
  vyx_fold_query_client_invalidate_cache(NULL);
  vyx_fold_query_client_invalidate_target(NULL, 1);
  vyx_registry_client_free(NULL);
  vyx_fold_query_client_free(NULL);
  /* A handle of the other client is refused like a freed one. */
  code = -1;
  /* The cast silences the compiler, so the library itself has to tell the two kinds of handle
     apart at run time. The fold client must still be alive here, or the call would only repeat the
     freed-handle case. */
  CHECK(vyx_registry_client_list((VyxRegistryClientHandle*)f, t->node, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);

  vyx_fold_query_client_free(f);
  vyx_registry_client_free(c);
}

/* ---- released handles ---- */

static void test_release(Target* t, VyxMeshHandle* caller) {
  VyxRegistryClientHandle* c = vyx_registry_client_new(caller);
  VyxFoldQueryClientHandle* f = vyx_fold_query_client_new(caller);
  int32_t code = -1;
  CHECK(say(t, "registry error 1 kept"));
  /* Gives the registry client a stored detail, and the query below gives the fold client a cached
     answer, so that both hold something that must be out of reach after the release. */
  CHECK(vyx_registry_client_list(c, t->node, &code) == NULL);
  CHECK(say(t, "fold summaries"));
  char* cached = vyx_fold_query_client_query_latest(f, t->node, 1, &code);
  vyx_registry_client_free(c);
  vyx_registry_client_free(c); /* a second release does nothing */
  vyx_fold_query_client_free(f);

  /* Read after the releases, so the comparison below covers just the calls made on dead handles. */
  const Seen before = seen(t);
  code = -1;
  CHECK(vyx_registry_client_list(c, t->node, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  code = -1;
  CHECK_EQ(vyx_registry_client_unregister(c, t->node, "g", &code), -1);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  vyx_registry_client_set_deadline(c, 10);
  CHECK(vyx_registry_last_error_detail(c) == NULL);
  code = -1;
  /* The answer for this target and kind was cached before the release; it must not be served from
     a released client. */
  CHECK(vyx_fold_query_client_query_latest(f, t->node, 1, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  code = -1;
  CHECK(vyx_fold_query_client_query_summarize_now(f, t->node, 1, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  vyx_fold_query_client_set_ttl(f, 0);
  vyx_fold_query_client_invalidate_cache(f);
  vyx_fold_query_client_invalidate_target(f, t->node);
  CHECK(vyx_fold_query_last_error_detail(f) == NULL);
  CHECK_EQ(seen(t).fold, before.fold);
  CHECK_EQ(seen(t).registry, before.registry);

  /* A new client takes over the released one's slot; the old token still names nothing. */
  VyxRegistryClientHandle* next = vyx_registry_client_new(caller);
  /* The two handles must differ even if the storage is reused; otherwise the old one would act on
     the new client. */
  CHECK(next != NULL && next != c);
  CHECK(vyx_registry_last_error_detail(next) == NULL);
  CHECK(say(t, "registry groups0"));
  CHECK_TEXT(vyx_registry_client_list(next, t->node, &code), "[]");
  code = -1;
  CHECK(vyx_registry_client_list(c, t->node, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_BAD_CALL);
  vyx_registry_client_free(c);  /* a stale release leaves the new handle alone */
  CHECK_TEXT(vyx_registry_client_list(next, t->node, &code), "[]");
  vyx_registry_client_free(next);
  /* Returned text belongs to the caller: it is released here, long after the client that produced
     it. */
  vyx_free_string(cached);
}

/* Releases while calls are under way: the release waits for no remote call; a call finishes on
 * its own copy of the client and writes only its code. */
typedef struct {
  VyxRegistryClientHandle* client;
  uint64_t target;
  int32_t code;
  int returned;
} RacingCall;

/* Thread body of one call. In the failing round the text is NULL and goes to vyx_free_string all
   the same. */
static void* racing_list(void* arg) {
  RacingCall* r = arg;
  char* text = vyx_registry_client_list(r->client, r->target, &r->code);
  r->returned = text != NULL;
  vyx_free_string(text);
  return NULL;
}

typedef struct {
  VyxRegistryClientHandle* client;
  uint64_t deadline;
  volatile int stop;
} Hammer;

/* Keeps using the handle from other threads before, during and after its release. It sets the same
   deadline the client already has, so it does not disturb the outcome of the racing calls. */
static void* hammer(void* arg) {
  Hammer* h = arg;
  while (!h->stop) {
    vyx_registry_client_set_deadline(h->client, h->deadline);
    vyx_free_string(vyx_registry_last_error_detail(h->client));
  }
  return NULL;
}

static void test_release_racing_calls(Target* t, VyxMeshHandle* caller) {
  CHECK(say(t, "registry groups0"));
  /* The stall must outlast the 100 ms pause below, so that the calls are still under way at the
     release. It also lies between the two deadlines: 200 ms runs out first, 3000 ms does not. */
  CHECK(say(t, "stall 600"));
  for (int failing = 0; failing < 2; failing++) {
    VyxRegistryClientHandle* c = vyx_registry_client_new(caller);
    /* The failing round's calls run out of deadline while the target stalls. */
    const uint64_t deadline = failing ? 200 : 3000;
    vyx_registry_client_set_deadline(c, deadline);
    RacingCall calls[4];
    pthread_t threads[4], hammers[2];
    Hammer h = {c, deadline, 0};
    for (int i = 0; i < 4; i++) {
      calls[i] = (RacingCall){c, t->node, -1, 0};
      pthread_create(&threads[i], NULL, racing_list, &calls[i]);
    }
    for (int i = 0; i < 2; i++) pthread_create(&hammers[i], NULL, hammer, &h);
    /* Long enough for the calls to have started, short of the 200 ms deadline and the 600 ms
       stall. */
    sleep_ms(100);
    const long long start = now_ms();
    vyx_registry_client_free(c);
    /* In the succeeding round the calls have about 500 ms left, so a release that waited for them
       would go well over 150 ms. */
    CHECK(now_ms() - start < 150);
    /* Stopped only after the release, so that the hammers also run against the dead handle. */
    h.stop = 1;
    for (int i = 0; i < 2; i++) pthread_join(hammers[i], NULL);
    for (int i = 0; i < 4; i++) {
      pthread_join(threads[i], NULL);
      /* The calls still report their real outcome although their handle was released meanwhile. */
      CHECK_EQ(calls[i].code, failing ? VYX_CLIENT_CALL_FAILED : VYX_CLIENT_OK);
      CHECK_EQ(calls[i].returned, !failing);
    }
    /* The failing calls ended after the release; their detail must not be readable through the old
       handle. */
    CHECK(vyx_registry_last_error_detail(c) == NULL);
  }
  /* The target is shared with the tests that follow, so the stall has to be taken off again. */
  CHECK(say(t, "stall 0"));
}

/* ---- deadlines ---- */

/* "timeout after <ms>ms", the time the call waited: about the deadline, well short of the
 * target's stall of 500 ms. Releases the text. */
static void check_timeout(char* detail, long deadline_ms) {
  /* Starts below the accepted range, so a detail that does not parse fails the range check too.
     With a deadline of 150 the accepted values are 130 to 449. */
  long waited = -1;
  CHECK(detail != NULL && sscanf(detail, "timeout after %ldms", &waited) == 1);
  if (waited < deadline_ms - 20 || waited >= 450) fprintf(stderr, "detail \"%s\"\n", detail ? detail : "(null)");
  CHECK(waited >= deadline_ms - 20 && waited < 450);
  vyx_free_string(detail);
}

static void test_deadlines(Target* t, VyxMeshHandle* caller) {
  VyxRegistryClientHandle* c = vyx_registry_client_new(caller);
  int32_t code = -1;
  CHECK(say(t, "registry groups0"));
  /* The stall stays on until the end of this test: each success below has to wait it out, which
     the 150 ms deadline would not allow. */
  CHECK(say(t, "stall 500"));
  vyx_registry_client_set_deadline(c, 150);
  CHECK(vyx_registry_client_list(c, t->node, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_CALL_FAILED);
  check_timeout(vyx_registry_last_error_detail(c), 150);
  /* 0 restores the default of 3 s. */
  vyx_registry_client_set_deadline(c, 0);
  CHECK_TEXT(vyx_registry_client_list(c, t->node, &code), "[]");
  CHECK_EQ(code, VYX_CLIENT_OK);
  /* A count that "now plus the deadline" cannot hold is no limit, not one long past. */
  static const uint64_t huge[] = {UINT64_MAX, UINT64_MAX / 1000, 9223372036855ULL};
  /* The smallest value, 9223372036855 ms, is 9223372036855000000 ns, just above the signed 64-bit
     limit of 9223372036854775807. A wrapped sum would lie in the past and the call would time out
     instead of waiting for the answer. */
  for (size_t i = 0; i < sizeof huge / sizeof huge[0]; i++) {
    vyx_registry_client_set_deadline(c, huge[i]);
    code = -1;
    CHECK_TEXT(vyx_registry_client_list(c, t->node, &code), "[]");
    CHECK_EQ(code, VYX_CLIENT_OK);
  }

  VyxFoldQueryClientHandle* f = vyx_fold_query_client_new(caller);
  CHECK(say(t, "fold empty"));
  vyx_fold_query_client_set_deadline(f, 150);
  /* Summarize-now goes to the target each time, so no cached answer can hide the deadline. */
  CHECK(vyx_fold_query_client_query_summarize_now(f, t->node, 1, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_CALL_FAILED);
  check_timeout(vyx_fold_query_last_error_detail(f), 150);
  vyx_fold_query_client_set_deadline(f, UINT64_MAX);
  CHECK_TEXT(vyx_fold_query_client_query_summarize_now(f, t->node, 1, &code), "[]");
  CHECK_EQ(code, VYX_CLIENT_OK);
  CHECK(say(t, "stall 0"));
  vyx_fold_query_client_free(f);
  vyx_registry_client_free(c);
}

/* ---- the fold-query client ---- */

static void test_fold_results_and_codes(Target* t, VyxMeshHandle* caller) {
  VyxFoldQueryClientHandle* f = vyx_fold_query_client_new(caller);
  /* With the time-to-live at 0 query_latest asks the target each time, so each script is really
     seen. */
  vyx_fold_query_client_set_ttl(f, 0);
  int32_t code = -1;
  CHECK(say(t, "fold empty"));
  CHECK_TEXT(vyx_fold_query_client_query_latest(f, t->node, 1, &code), "[]");
  CHECK_EQ(code, VYX_CLIENT_OK);
  CHECK_STR(seen(t).last, "latest 1");

  CHECK(say(t, "fold summaries"));
  char* text = vyx_fold_query_client_query_summarize_now(f, t->node, 1, &code);
  /* The fixture uses its count of fold requests as the generation, so the count read after the
     query gives the expected number. */
  CHECK_STR(text, summaries(seen(t).fold));
  vyx_free_string(text);
  CHECK_STR(seen(t).last, "summarize_now 1");

  static const struct {
    const char* script;
    int32_t code;
    /* NULL means the wording is open and only some non-empty text is required. */
    const char* detail;
  } cases[] = {
      {"unknown 10", VYX_CLIENT_UNKNOWN_FOLD_KIND, "unknown fold kind: 0x000a"},
      {"unknown 65535", VYX_CLIENT_UNKNOWN_FOLD_KIND, "unknown fold kind: 0xffff"},
      {"decode bad mode", VYX_CLIENT_CODEC, "server decode: bad mode"},
      {"garbage", VYX_CLIENT_CODEC, NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    CHECK(say(t, "fold %s", cases[i].script));
    for (int now = 0; now < 2; now++) {
      code = -1;
      /* Both functions share one signature, so one call covers both. The kind asked for is 10 in
         each case; the script "unknown 65535" must still give 0xffff, so the detail shows the kind
         from the reply, not from the request. */
      CHECK((now ? vyx_fold_query_client_query_summarize_now : vyx_fold_query_client_query_latest)(
                f, t->node, 10, &code) == NULL);
      CHECK_EQ(code, cases[i].code);
      char* detail = vyx_fold_query_last_error_detail(f);
      if (cases[i].detail != NULL) {
        CHECK_STR(detail, cases[i].detail);
      } else {
        CHECK(detail != NULL && *detail != 0);
      }
      vyx_free_string(detail);
    }
  }
  vyx_fold_query_client_free(f);
}

/* The generation of a summaries answer (see the fixture): which call produced it. */
static unsigned long long generation_of(const char* text) {
  const char* g = text ? strstr(text, "\"generation\":") : NULL;
  return g ? strtoull(g + 13, NULL, 10) : 0;
}

/* A successful query reduced to its generation: the same number as before means the cache
   answered, a higher one means the target was asked again. */
static unsigned long long latest(VyxFoldQueryClientHandle* f, Target* t, uint16_t kind) {
  int32_t code = -1;
  char* text = vyx_fold_query_client_query_latest(f, t->node, kind, &code);
  CHECK_EQ(code, VYX_CLIENT_OK);
  const unsigned long long g = generation_of(text);
  vyx_free_string(text);
  return g;
}

static void test_cache(Target* a, Target* b, VyxMeshHandle* caller) {
  CHECK(say(a, "fold summaries"));
  CHECK(say(b, "fold summaries"));
  VyxFoldQueryClientHandle* f = vyx_fold_query_client_new(caller);

  /* A hit within the time-to-live: the same answer, the target not asked. */
  const unsigned long long a1 = latest(f, a, 1);
  const unsigned long long served = seen(a).fold;
  CHECK_EQ(latest(f, a, 1), a1);
  CHECK_EQ(seen(a).fold, served);
  /* Another kind, another target: their own calls. */
  CHECK(latest(f, a, 2) > a1);
  const unsigned long long b1 = latest(f, b, 1);
  /* A target numbers its answers by its own count, so equality shows that b1 is the latest answer
     b has given. */
  CHECK_EQ(seen(b).fold, b1);

  /* Summarize-now asks afresh and leaves the cached answer in place. */
  int32_t code = -1;
  char* fresh = vyx_fold_query_client_query_summarize_now(f, a->node, 1, &code);
  CHECK(generation_of(fresh) > a1);
  vyx_free_string(fresh);
  /* Still a1: the fresher answer was returned to its caller but did not replace the cached one. */
  CHECK_EQ(latest(f, a, 1), a1);

  /* Invalidating one target: it is asked again, the other still served from the cache. */
  vyx_fold_query_client_invalidate_target(f, a->node);
  const unsigned long long a2 = latest(f, a, 1);
  CHECK(a2 > a1);
  CHECK_EQ(latest(f, b, 1), b1);
  CHECK_EQ(seen(b).fold, b1);
  vyx_fold_query_client_invalidate_cache(f);
  CHECK(latest(f, b, 1) > b1);
  /* The query just made is the last one b served, so its count is also the generation now in the
     cache. */
  const unsigned long long b2 = seen(b).fold;

  /* Time-to-live 0: every query asks, nothing is stored, earlier entries stay and come back
   * once the time-to-live covers their age again. */
  vyx_fold_query_client_set_ttl(f, 0);
  const unsigned long long z1 = latest(f, b, 1);
  const unsigned long long z2 = latest(f, b, 1);
  /* If b1 was 1, then b2 is 2, z1 is 3 and z2 is 4. The next query returns 2 again, because
     neither z1 nor z2 was stored. */
  CHECK(z1 > b2 && z2 > z1);
  vyx_fold_query_client_set_ttl(f, 60000);
  CHECK_EQ(latest(f, b, 1), b2);

  /* A miss once the answer is older than the time-to-live. */
  vyx_fold_query_client_set_ttl(f, 200);
  /* Longer than the time-to-live of 200 ms, so the b2 entry is too old when it is asked for next. */
  sleep_ms(300);
  const unsigned long long b3 = latest(f, b, 1);
  CHECK(b3 > z2);
  CHECK_EQ(latest(f, b, 1), b3);

  /* A cached answer outlives its target. */
  vyx_fold_query_client_set_ttl(f, 60000);
  /* From here on only the cache can answer for b, which is why the time-to-live was raised first. */
  aggregator_stop(b);
  CHECK_EQ(latest(f, b, 1), b3);
  /* A failure stores nothing and removes nothing. */
  vyx_fold_query_client_set_deadline(f, 300);
  code = -1;
  /* Kind 7 was never asked of b, so there is no entry and the call must go to the stopped target.
     The short deadline bounds the wait. */
  CHECK(vyx_fold_query_client_query_latest(f, b->node, 7, &code) == NULL);
  CHECK_EQ(code, VYX_CLIENT_CALL_FAILED);
  CHECK_EQ(latest(f, b, 1), b3);
  vyx_fold_query_client_free(f);
}

/* A client keeps its own node reference: it works on after the mesh handle is freed. */
static void test_outlives_mesh_handle(Target* t, VyxMeshHandle* caller) {
  VyxFoldQueryClientHandle* f = vyx_fold_query_client_new(caller);
  /* The caller handle is dead from here on, so this test has to run after those that create
     clients from it. */
  vyx_mesh_free(caller);
  CHECK(vyx_registry_client_new(caller) == NULL);
  CHECK(vyx_fold_query_client_new(caller) == NULL);
  CHECK(say(t, "fold empty"));
  int32_t code = -1;
  /* Summarize-now, so that a real call must cross the node rather than a cached answer come back. */
  CHECK_TEXT(vyx_fold_query_client_query_summarize_now(f, t->node, 3, &code), "[]");
  CHECK_EQ(code, VYX_CLIENT_OK);
  vyx_fold_query_client_free(f);
}

int main(void) {
  /* A write to a fixture that has died would otherwise kill the test by signal; ignored, the
     missing answer shows up as a failed check. */
  signal(SIGPIPE, SIG_IGN);
  VyxMeshHandle* caller = mesh_node(NULL, NULL);
  Target a, b;
  if (caller == NULL || !aggregator_start(&a, caller) || !aggregator_start(&b, caller)) {
    fprintf(stderr, "discovery_clients: the targets did not come up\n");
    return 1;
  }
  test_registry_results(&a, caller);
  test_registry_codes(&a, caller);
  test_detail_and_bad_calls(&a, caller);
  test_release(&a, caller);
  test_release_racing_calls(&a, caller);
  test_deadlines(&a, caller);
  test_fold_results_and_codes(&a, caller);
  /* Stops b on the way, so it comes after the other tests and whatever follows may use only a. */
  test_cache(&a, &b, caller);
  test_outlives_mesh_handle(&a, caller);
  aggregator_stop(&a);
  aggregator_stop(&b);
  return finish("discovery_clients");
}
