/* Handles used from several threads: concurrent ingest, a shutdown or free racing with calls
 * in flight (every call either completes or is refused, none touches released memory), two
 * shutdowns at once, and concurrent test-and-insert. */
#include "c_support.h"

#include <pthread.h>
#include <stdatomic.h>

#include "vyx/vyx.h"

#define THREADS 8

static const uint8_t kEvent[] = "{\"n\":1}";

/* ---- concurrent ingest ---------------------------------------------------------------------- */

#define PER_THREAD 5000

static void* ingest_many(void* arg) {
  VyxBusHandle* h = arg;
  for (int i = 0; i < PER_THREAD; i++) {
    VyxIngestResult r;
    if (vyx_ingest_raw_ex(h, kEvent, sizeof kEvent - 1, &r) != 0) {
      g_failures++;
      break;
    }
  }
  return NULL;
}

static void concurrent_ingest(void) {
  VyxBusHandle* h = vyx_init("{\"num_shards\": 4}");
  CHECK(h != NULL);
  if (h == NULL) return;
  pthread_t t[THREADS];
  for (int i = 0; i < THREADS; i++) pthread_create(&t[i], NULL, ingest_many, h);
  for (int i = 0; i < THREADS; i++) pthread_join(t[i], NULL);
  CHECK_EQ(vyx_flush(h), 0);
  VyxStats st;
  CHECK_EQ(vyx_stats_ex(h, &st), 0);
  CHECK_EQ(st.events_ingested, THREADS * PER_THREAD);
  CHECK_EQ(st.events_dropped, 0);
  CHECK_EQ(vyx_shutdown(h), 0);
}

/* ---- shutdown racing with calls ------------------------------------------------------------ */

typedef struct {
  VyxBusHandle* h;
  int which;
  atomic_int unexpected;
  atomic_int refused;
} RaceState;

typedef struct {
  RaceState* state;
  int which;
} Worker;

/* Calls one bus function over and over until the handle refuses it. */
static void* bus_worker(void* arg) {
  Worker* w = arg;
  VyxBusHandle* h = w->state->h;
  char buf[512];
  for (;;) {
    int rc;
    switch (w->which % 6) {
      case 0: rc = vyx_ingest_raw(h, kEvent, sizeof kEvent - 1); break;
      case 1: rc = vyx_ingest(h, kEvent, sizeof kEvent - 1); break;
      case 2: rc = vyx_stats(h, buf, sizeof buf); break;
      case 3: rc = vyx_poll(h, "{\"limit\": 10}", buf, sizeof buf); break;
      case 4: rc = vyx_flush(h); break;
      default: {
        VyxPollResult pr = {0};
        rc = vyx_poll_ex(h, 10, NULL, &pr);
        vyx_free_poll_result(&pr);
        vyx_num_shards(h);
      }
    }
    if (rc > 0) rc = 0; /* a length written */
    if (rc == -8) {
      atomic_fetch_add(&w->state->refused, 1);
      return NULL;
    }
    if (rc != 0) {
      fprintf(stderr, "worker %d got %d\n", w->which, rc);
      atomic_fetch_add(&w->state->unexpected, 1);
      return NULL;
    }
  }
}

static void* shutdown_worker(void* arg) {
  RaceState* s = arg;
  int rc = vyx_shutdown(s->h);
  if (rc != 0) {
    fprintf(stderr, "vyx_shutdown gave %d\n", rc);
    atomic_fetch_add(&s->unexpected, 1);
  }
  return NULL;
}

static void shutdown_races_calls(int shutdowns) {
  RaceState s;
  s.h = vyx_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
  atomic_init(&s.unexpected, 0);
  atomic_init(&s.refused, 0);
  CHECK(s.h != NULL);
  if (s.h == NULL) return;
  pthread_t workers[THREADS];
  Worker w[THREADS];
  for (int i = 0; i < THREADS; i++) {
    w[i].state = &s;
    w[i].which = i;
    pthread_create(&workers[i], NULL, bus_worker, &w[i]);
  }
  sleep_ms(50);
  pthread_t closers[2];
  for (int i = 0; i < shutdowns; i++) pthread_create(&closers[i], NULL, shutdown_worker, &s);
  for (int i = 0; i < shutdowns; i++) pthread_join(closers[i], NULL);
  for (int i = 0; i < THREADS; i++) pthread_join(workers[i], NULL);
  CHECK_EQ(atomic_load(&s.unexpected), 0);
  CHECK_EQ(atomic_load(&s.refused), THREADS);
  CHECK_EQ(vyx_shutdown(s.h), 0);
  CHECK_EQ(vyx_ingest_raw(s.h, kEvent, sizeof kEvent - 1), -8);
}

/* ---- de-duplication ------------------------------------------------------------------------- */

#define IDS 2000

typedef struct {
  VyxRedisDedupHandle* h;
  atomic_int first_seen;
  atomic_int unexpected;
  atomic_int stop;
} DedupState;

static void* dedup_worker(void* arg) {
  DedupState* s = arg;
  char id[32];
  for (int i = 0; i < IDS; i++) {
    snprintf(id, sizeof id, "nonce:0:%d:0", i);
    int rc = vyx_redis_dedup_is_duplicate(s->h, id);
    if (rc == 0) atomic_fetch_add(&s->first_seen, 1);
    if (rc != 0 && rc != 1) atomic_fetch_add(&s->unexpected, 1);
  }
  return NULL;
}

/* Until the free: test-and-insert and the readers, each answer a valid or a closed one. */
static void* dedup_racer(void* arg) {
  DedupState* s = arg;
  for (unsigned i = 0;; i++) {
    char id[32];
    snprintf(id, sizeof id, "r%u", i % 97);
    int rc = vyx_redis_dedup_is_duplicate(s->h, id);
    int empty = vyx_redis_dedup_is_empty(s->h);
    vyx_redis_dedup_len(s->h);
    if (i % 50 == 0) vyx_redis_dedup_clear(s->h);
    if (rc < -1 || rc > 1 || empty < -1 || empty > 1) atomic_fetch_add(&s->unexpected, 1);
    if (rc == -1 && atomic_load(&s->stop)) return NULL;
  }
}

static void dedup_threads(void) {
  DedupState s;
  s.h = vyx_redis_dedup_new(IDS);
  atomic_init(&s.first_seen, 0);
  atomic_init(&s.unexpected, 0);
  atomic_init(&s.stop, 0);
  pthread_t t[THREADS];
  for (int i = 0; i < THREADS; i++) pthread_create(&t[i], NULL, dedup_worker, &s);
  for (int i = 0; i < THREADS; i++) pthread_join(t[i], NULL);
  /* Concurrent callers with the same new id: exactly one of them is told it is new. */
  CHECK_EQ(atomic_load(&s.first_seen), IDS);
  CHECK_EQ(vyx_redis_dedup_len(s.h), IDS);

  for (int i = 0; i < THREADS; i++) pthread_create(&t[i], NULL, dedup_racer, &s);
  sleep_ms(30);
  atomic_store(&s.stop, 1);
  vyx_redis_dedup_free(s.h);
  for (int i = 0; i < THREADS; i++) pthread_join(t[i], NULL);
  CHECK_EQ(atomic_load(&s.unexpected), 0);
  CHECK_EQ(vyx_redis_dedup_capacity(s.h), 0);
}

/* ---- identities ---------------------------------------------------------------------------- */

typedef struct {
  VyxIdentityHandle* h;
  atomic_int unexpected;
} IdentityState;

static void* identity_racer(void* arg) {
  IdentityState* s = arg;
  uint8_t sig[64], subject[32];
  memset(subject, 3, sizeof subject);
  for (;;) {
    int rc = vyx_identity_sign(s->h, kEvent, sizeof kEvent - 1, sig);
    uint8_t* token = NULL;
    size_t len = 0;
    int issued = vyx_identity_issue_token(s->h, subject, 32, "[\"publish\"]", "chat", 60, 0, &token, &len);
    if (issued == 0) {
      int installed = vyx_identity_install_token(s->h, token, len);
      if (installed != 0 && installed != -8) atomic_fetch_add(&s->unexpected, 1);
      vyx_free_bytes(token, len);
    }
    vyx_identity_token_cache_len(s->h);
    if ((rc != 0 && rc != -8) || (issued != 0 && issued != -8)) atomic_fetch_add(&s->unexpected, 1);
    if (rc == -8) return NULL;
  }
}

static void identity_threads(void) {
  IdentityState s;
  atomic_init(&s.unexpected, 0);
  CHECK_EQ(vyx_identity_generate(&s.h), 0);
  pthread_t t[THREADS];
  for (int i = 0; i < THREADS; i++) pthread_create(&t[i], NULL, identity_racer, &s);
  sleep_ms(30);
  vyx_identity_free(s.h);
  for (int i = 0; i < THREADS; i++) pthread_join(t[i], NULL);
  CHECK_EQ(atomic_load(&s.unexpected), 0);
  CHECK_EQ(vyx_identity_generation(s.h), 0);
}

/* A release waits for the calls it let in, not for the ones it refuses: threads that keep
 * calling the released handle do not hold it up until the 5-second limit (which would also
 * leave the key pair allocated). More threads than processors, so that some are preempted in
 * the middle of a call, a few rounds of it. */
#define HAMMERS 32
typedef struct {
  VyxIdentityHandle* h;
  atomic_int stop;
} Hammer;

static void* hammer(void* arg) {
  Hammer* s = arg;
  while (!atomic_load(&s->stop)) (void)vyx_identity_generation(s->h);
  return NULL;
}

static void release_beside_refused_calls(void) {
  for (int round = 0; round < 3; round++) {
    Hammer s;
    atomic_init(&s.stop, 0);
    CHECK_EQ(vyx_identity_generate(&s.h), 0);
    pthread_t t[HAMMERS];
    for (int i = 0; i < HAMMERS; i++) pthread_create(&t[i], NULL, hammer, &s);
    sleep_ms(20);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    vyx_identity_free(s.h);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    atomic_store(&s.stop, 1);
    for (int i = 0; i < HAMMERS; i++) pthread_join(t[i], NULL);
    const long ms = (t1.tv_sec - t0.tv_sec) * 1000L + (t1.tv_nsec - t0.tv_nsec) / 1000000L;
    if (ms >= 2000) fprintf(stderr, "the release took %ld ms\n", ms);
    CHECK(ms < 2000);
  }
}

/* ---- the last error is each thread's own ---------------------------------------------------- */

/* Each thread fails with its own text, many times over, while the others fail with theirs:
 * every thread reads back only its own, and the main thread, which fails nothing, keeps "". */
static void* fail_own_way(void* arg) {
  const int i = (int)(intptr_t)arg;
  char config[64], expect[96];
  snprintf(config, sizeof config, "{\"num_shards\": %d}", 65536 + i);
  snprintf(expect, sizeof expect, "invalid configuration: \"num_shards\" must be at most 65535");
  const char* wrong_kind = i % 2 ? "{\"num_shards\": 0}" : config;
  for (int round = 0; round < 200; round++) {
    if (vyx_init(wrong_kind) != NULL) return (void*)1;
    const char* text = vyx_last_error();
    if (i % 2 ? strstr(text, "num_shards must be > 0") == NULL : strcmp(text, expect) != 0) return (void*)1;
  }
  return NULL;
}

static void last_error_per_thread(void) {
  CHECK_STR(vyx_last_error(), "");
  pthread_t t[THREADS];
  for (int i = 0; i < THREADS; i++) pthread_create(&t[i], NULL, fail_own_way, (void*)(intptr_t)i);
  for (int i = 0; i < THREADS; i++) {
    void* r = NULL;
    pthread_join(t[i], &r);
    CHECK(r == NULL);
  }
  CHECK_STR(vyx_last_error(), "");
}

int main(void) {
  last_error_per_thread(); /* first: nothing on this thread has failed yet */
  concurrent_ingest();
  shutdown_races_calls(1);
  shutdown_races_calls(2); /* two shutdowns at once: one tears down, both return 0 */
  dedup_threads();
  identity_threads();
  release_beside_refused_calls();
  return finish("c_threads");
}
